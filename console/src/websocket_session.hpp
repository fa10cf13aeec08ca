// One WebSocket client: its own process in a pseudo-terminal, the protocol of
// docs/protocol.md, flow control, and at most one write in flight.
#pragma once

#include "net.hpp"
#include "pty_process.hpp"
#include "server.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace pelicorn::console {

/// Serves one WebSocket client until it leaves or its command ends.
class websocket_session : public std::enable_shared_from_this<websocket_session>,
                          public connection,
                          public pty_process::observer {
public:
    /// Time for the opening (and a closing) handshake.
    static constexpr std::chrono::seconds handshake_timeout{10};
    /// A client silent this long (keep-alive pings unanswered) is dropped.
    static constexpr std::chrono::seconds idle_timeout{60};
    /// Input not yet written to the terminal above which reading the client pauses.
    static constexpr std::size_t input_backlog_limit = 256 * 1024;
    /// Reason of the close frame that refuses a second client of a once-console.
    static constexpr std::string_view busy_reason =
        "this console serves a single session, which is in use";

    websocket_session(socket_type socket, server &owner, std::string peer);
    ~websocket_session() override;
    websocket_session(const websocket_session &) = delete;
    websocket_session &operator=(const websocket_session &) = delete;

    /// Accepts the upgrade request already read by the HTTP session.
    void run(request_type request);
    void stop() override;

    void on_output(std::string_view data) override;
    void on_finished(int status) override;
    void on_input_drained() override;

private:
    void on_accept(beast::error_code ec);
    void do_read();
    void on_read(beast::error_code ec, std::size_t bytes);
    void handle_message();
    void send(std::string message);
    void do_write();
    void on_write(beast::error_code ec, std::size_t bytes);
    void close_after_writes(websocket::close_code code, std::string_view reason);
    void do_close();
    void on_close(beast::error_code ec);
    void resume_reading();
    bool output_allowed() const;
    void update_output_gate();
    void on_stop_deadline(beast::error_code ec);

    websocket::stream<stream_type> ws_;          ///< the connection
    server &owner_;                              ///< the console
    std::string peer_;                           ///< the client's address, for the log
    beast::flat_buffer buffer_;                  ///< the message being read
    std::deque<std::string> queue_;              ///< messages to send; front is in flight
    bool writing_ = false;                       ///< an async_write is in flight
    bool reading_ = false;                       ///< an async_read is pending
    bool read_paused_ = false;                   ///< waiting for the input backlog to drain
    std::shared_ptr<websocket_session> paused_hold_; ///< keeps us alive while no read is pending
    std::optional<websocket::close_reason> close_; ///< close once the queue is empty
    bool closing_ = false;                       ///< the close handshake has begun
    bool claimed_ = false;                       ///< this is the session of a once-console
    bool connected_ = false;                     ///< accepted and logged as connected
    std::size_t unacknowledged_ = 0;             ///< output bytes sent and not acknowledged
    bool output_paused_ = false;                 ///< reading the terminal is held back
    std::shared_ptr<pty_process> process_;       ///< this client's command
    net::steady_timer stop_deadline_;            ///< a stop closes the socket by then at the latest
};

} // namespace pelicorn::console
