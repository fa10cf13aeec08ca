// One HTTP connection: reads requests, carries out what admission decides
// for each (the page or a refusal, always at once, the client its connection
// counts against, the log line), and hands a WebSocket upgrade over to a
// websocket_session.
#pragma once

#include "core/admission.hpp"
#include "core/connection_counter.hpp"
#include "core/http_policy.hpp"
#include "net/connection_stream.hpp"
#include "net/net.hpp"
#include "net/serving.hpp"
#include "term/terminal_session.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace pelicorn::console {

/// Serves the requests of one connection until it closes or upgrades.
class http_session : public std::enable_shared_from_this<http_session>, public connection {
public:
    /// Time allowed for one request header (slow requests are cut off).
    static constexpr std::chrono::seconds request_timeout{15};
    /// Time allowed for writing one response.
    static constexpr std::chrono::seconds response_timeout{30};

    /// Time allowed for the TLS handshake.
    static constexpr std::chrono::seconds handshake_timeout{15};

    /// slot counts the connection against its client, which wrong credentials
    /// are counted by too; with a tls context the connection speaks TLS.
    http_session(socket_type socket, const serving &parts, peer_info peer, connection_slot slot,
                 std::shared_ptr<net::ssl::context> tls);
    ~http_session() override;
    http_session(const http_session &) = delete;
    http_session &operator=(const http_session &) = delete;

    /// Starts reading requests.
    void run();
    void stop() override;
    void stop_now() override { stop(); }

private:
    void detect_tls();
    void on_detected(beast::error_code ec, bool tls);
    void on_handshake(beast::error_code ec, std::size_t used);
    void do_read();
    void on_read(beast::error_code ec, std::size_t bytes);
    void handle(request_type request);
    void upgrade(request_type request, const peer_info &peer, client_identity client);
    void ask_program(request_type request, const peer_info &peer, client_identity client);
    void log(const std::optional<log_entry> &entry);
    void tell_program_refused(const std::string &refusal, const std::string &address);
    void send(response_type response);
    void on_write(bool close, beast::error_code ec, std::size_t bytes);
    void shut_down();

    connection_stream stream_;                                ///< the connection
    std::shared_ptr<net::ssl::context> tls_;                  ///< set: TLS before HTTP
    const serving &parts_;                                    ///< the console
    peer_info peer_;                                          ///< the connection's other end
    connection_slot slot_;                                    ///< counts it against its client
    std::string certificate_user_;                            ///< a client certificate's name
    beast::flat_buffer buffer_;                               ///< bytes read ahead
    std::optional<http::request_parser<http::empty_body>> parser_; ///< the request being read
    std::unique_ptr<response_type> response_;                 ///< the response being written
};

} // namespace pelicorn::console
