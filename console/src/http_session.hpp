// One HTTP connection: reads requests, applies the Host, credential and
// Origin checks, serves the page, and hands a WebSocket upgrade over to a
// websocket_session.
#pragma once

#include "net.hpp"
#include "server.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace pelicorn::console {

/// Serves the requests of one connection until it closes or upgrades.
class http_session : public std::enable_shared_from_this<http_session>, public connection {
public:
    /// The largest request header accepted.
    static constexpr std::uint32_t header_limit = 8 * 1024;
    /// Time allowed for one request header (slow requests are cut off).
    static constexpr std::chrono::seconds request_timeout{15};
    /// Time allowed for writing one response.
    static constexpr std::chrono::seconds response_timeout{30};

    http_session(socket_type socket, server &owner, std::string peer);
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
    void refuse(const request_type &request, http::status status, std::string reason,
                std::string body);
    void serve_page(const request_type &request);
    template <class Body> void send(http::response<Body> &&response);
    void on_write(bool close, beast::error_code ec, std::size_t bytes);
    void shut_down();

    stream_type stream_;                                      ///< the connection
    server &owner_;                                           ///< the console
    std::string peer_;                                        ///< the client's address, for the log
    beast::flat_buffer buffer_;                               ///< bytes read ahead
    std::optional<http::request_parser<http::empty_body>> parser_; ///< the request being read
    std::shared_ptr<void> response_;                          ///< the response being written
};

} // namespace pelicorn::console
