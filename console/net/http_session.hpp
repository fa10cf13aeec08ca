// One HTTP connection: reads requests, carries out what the request policy
// decides for each (the page or a refusal, always at once), and hands a
// WebSocket upgrade over to a websocket_session.
#pragma once

#include "core/connection_counter.hpp"
#include "core/http_policy.hpp"
#include "net/net.hpp"
#include "net/serving.hpp"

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

    /// peer names the client in the log; slot counts the connection against
    /// its client_key, which wrong credentials are counted by too.
    http_session(socket_type socket, const serving &parts, std::string peer, connection_slot slot);
    ~http_session() override;
    http_session(const http_session &) = delete;
    http_session &operator=(const http_session &) = delete;

    /// Starts reading requests.
    void run();
    void stop() override;
    void stop_now() override { stop(); }

private:
    void do_read();
    void on_read(beast::error_code ec, std::size_t bytes);
    void handle(request_type request);
    void upgrade(request_type request);
    void log_refusal(const request_type &request, const request_decision &decision);
    void send(response_type response);
    void on_write(bool close, beast::error_code ec, std::size_t bytes);
    void shut_down();

    stream_type stream_;                                      ///< the connection
    const serving &parts_;                                    ///< the console
    std::string peer_;                                        ///< the client's address, for the log
    connection_slot slot_;                                    ///< counts it against its client
    beast::flat_buffer buffer_;                               ///< bytes read ahead
    std::optional<http::request_parser<http::empty_body>> parser_; ///< the request being read
    std::unique_ptr<response_type> response_;                 ///< the response being written
};

} // namespace pelicorn::console
