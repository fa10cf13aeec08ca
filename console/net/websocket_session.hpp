// One WebSocket connection: carries out what its session_machine decides
// (reads, writes, the close, its session's terminal) and feeds it what happens.
// The session it attaches to outlives it (terminal_session).
#pragma once

#include "core/admission.hpp"
#include "core/connection_counter.hpp"
#include "core/session_machine.hpp"
#include "net/connection_stream.hpp"
#include "net/net.hpp"
#include "net/serving.hpp"
#include "term/terminal_session.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace pelicorn::console {

/// Serves one WebSocket client until it leaves, its command ends or another
/// page takes its session over.
class websocket_session : public std::enable_shared_from_this<websocket_session>,
                          public connection,
                          public terminal_session::viewer {
public:
    /// Time for the opening handshake (the session machine times the close).
    static constexpr std::chrono::seconds handshake_timeout{10};
    /// Time data written to a client may go unacknowledged by its system
    /// before the connection counts as lost (a client gone without a word).
    static constexpr std::chrono::seconds unacknowledged_limit{30};

    /// peer names the client in the log; slot counts the connection against its client.
    websocket_session(connection_stream stream, const serving &parts, client_identity client,
                      std::string peer, connection_slot slot);
    ~websocket_session() override;
    websocket_session(const websocket_session &) = delete;
    websocket_session &operator=(const websocket_session &) = delete;

    /// Accepts the upgrade request already read by the HTTP session.
    void run(request_type request);
    void stop() override;
    void stop_now() override;

    void on_output(std::string_view data) override;
    void on_screen(std::uint64_t offset, std::string_view data) override;
    void on_size(std::uint16_t columns, std::uint16_t rows) override;
    void on_presence(std::string message) override;
    void on_finished(int status) override;
    void on_input_drained() override;
    void on_taken_over() override;
    void on_foreground_job(bool running) override;
    void on_hung_up(std::uint16_t code, std::string_view reason) override;
    void on_transfer_data(std::string_view data) override;
    void on_transfer_state(protocol::transfer_answer answer) override;

private:
    void limit_unacknowledged();
    void on_accept(beast::error_code ec);
    void attach(std::string_view token, std::uint64_t offset);
    bool start_session();
    void log_attach(const terminal_session::attachment &attached, bool joining);
    void leave_session();
    bool may_type() const;
    std::string role() const;
    void refuse(const attach_decision &refusal);
    void log_repeatable(std::string_view kind, const std::string &line);
    void log_page_line(std::string_view kind, const std::string &line);
    void on_read(beast::error_code ec, std::size_t bytes);
    void on_write(beast::error_code ec, std::size_t bytes = 0);
    void watch_peer();
    void on_peer_event(beast::error_code ec);
    void on_wake(beast::error_code ec);
    void perform();
    void carry_out(const session_action &action);
    void shut_down();
    void schedule_wake();
    socket_type &socket();

    websocket::stream<connection_stream> ws_;    ///< the connection
    const serving &parts_;                       ///< the console
    client_identity client_;                     ///< who the client is, for its sessions
    std::string peer_;                           ///< the client's address and user, for the log
    connection_slot slot_;                       ///< counts it against its client
    std::string page_key_;                       ///< this page alone, for the log's counts
    session_machine machine_;                    ///< every decision of this session
    beast::flat_buffer buffer_;                  ///< the message being read
    std::shared_ptr<terminal_session> session_;  ///< the session attached to, while attached
    std::uint64_t first_offset_ = 0;             ///< session offset of this connection's first output
                                                 ///< byte (its stream since the latest screen maps on)
    std::uint64_t screen_end_ = 0;               ///< this connection's output bytes up to the latest
                                                 ///< screen's end: acknowledgements below map to nothing
    bool current_page_ = false;                  ///< the client asked for this protocol's version
    net::steady_timer wake_;                     ///< keep-alive and stop deadlines
    std::optional<session_machine::clock::time_point> wake_armed_; ///< when wake_ fires
    bool performing_ = false;                    ///< perform() is running: events only queue actions
    bool connected_ = false;                     ///< a session was attached for this client
    bool taken_over_ = false;                    ///< another page took its session over
    bool closed_ = false;                        ///< the socket has been closed
};

} // namespace pelicorn::console
