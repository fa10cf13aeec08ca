// One session: a command on its terminal, its output history and its resume
// token. It outlives the connections that show it: a page that loses its
// connection or reloads attaches to it again within the grace period.
#pragma once

#include "core/output_history.hpp"
#include "core/output_window.hpp"
#include "core/protocol.hpp"
#include "net/net.hpp"
#include "term/pty_process.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelicorn::console {

class server;

/// A command and everything needed to resume it, owned by the server's
/// registry; at most one connection (its viewer) attached at a time.
class terminal_session : public std::enable_shared_from_this<terminal_session>,
                         public pty_process::observer {
public:
    /// The connection a session's events go to while it is attached.
    class viewer {
    public:
        virtual ~viewer() = default;
        /// Bytes the command wrote to its terminal.
        virtual void on_output(std::string_view data) = 0;
        /// The command's output is complete and it ended with this status.
        virtual void on_finished(int status) = 0;
        /// The input given to the terminal has all been written.
        virtual void on_input_drained() = 0;
        /// Another connection took the session over: this one is detached.
        virtual void on_taken_over() = 0;
    };

    /// How long a session without a connection is held for its page to return.
    static constexpr std::chrono::seconds grace_period{60};
    /// The most output held for a client that does not acknowledge it: far
    /// above any flow-control window, which normally bounds the history.
    static constexpr std::size_t history_capacity = 2 * 1024 * 1024;
    /// Unacknowledged output at which a session without a connection stops
    /// reading its terminal (the command then blocks until a page returns):
    /// the window a client that keeps up gets.
    static constexpr std::size_t detached_window = output_window::ample;

    /// What a connection gets when it attaches.
    struct attachment {
        std::uint64_t offset = 0;           ///< offset of the first output byte it will get
        bool resumed = false;               ///< the session existed already
        bool gap = false;                   ///< resumed, but not from the offset asked
        std::vector<std::string_view> replay; ///< held output from offset, valid until the next event
        std::optional<int> finished;        ///< the command has ended with this status
    };

    /// Starts the console's command in a new session. Throws
    /// boost::system::system_error when it cannot.
    static std::shared_ptr<terminal_session> start(server &owner);

    terminal_session(const terminal_session &) = delete;
    terminal_session &operator=(const terminal_session &) = delete;
    ~terminal_session() override;

    /// The secret that resumes this session (token_size random bytes).
    const std::string &token() const { return token_; }
    /// The command's process id, for the log.
    pid_t pid() const { return process_->pid(); }

    /// Attaches a connection (taking the session over from another), which
    /// has processed the output up to `offset` (a new session: 0).
    attachment attach(const std::shared_ptr<viewer> &who, std::uint64_t offset);
    /// The connection `who` leaves: the session is held for the grace period,
    /// or ends when its command has ended or the server stops.
    void detach(const viewer *who);
    /// The connection `who` has processed the output before `offset`.
    void acknowledge_to(const viewer *who, std::uint64_t offset);
    /// Of the output `who` has not acknowledged, hold at most `bytes` (a
    /// resume from before that redraws); up to history_capacity.
    void hold_at_most(const viewer *who, std::size_t bytes);

    // What the attached connection asks of the terminal; others are ignored.
    void write(const viewer *who, std::string_view data);
    void resize(const viewer *who, std::uint16_t columns, std::uint16_t rows);
    void pause(const viewer *who);
    void resume(const viewer *who);
    /// The server stops at once: kill the command.
    void kill_now() { process_->kill_now(); }
    /// The server stops: hang the command up and end the session.
    void hang_up(std::string_view why);

    void on_output(std::string_view data) override;
    void on_finished(int status) override;
    void on_input_drained() override;

private:
    terminal_session(server &owner, std::string token);
    bool attached_to(const viewer *who) const;
    void hold();
    void on_grace_end(beast::error_code ec);
    void end();

    server &owner_;                         ///< the console
    std::string token_;                     ///< the resume token
    std::shared_ptr<pty_process> process_;  ///< the command
    output_history history_{history_capacity}; ///< output not yet acknowledged
    std::weak_ptr<viewer> viewer_;          ///< the attached connection, if any
    const viewer *viewer_key_ = nullptr;    ///< which connection that is
    net::steady_timer grace_;               ///< the end of the hold
    std::uint16_t columns_ = 80;            ///< the terminal's size, for a redraw
    std::uint16_t rows_ = 24;               ///< the terminal's size, for a redraw
    bool attached_before_ = false;          ///< a connection has attached already
    bool paused_ = false;                   ///< reading the terminal is held back
    std::optional<int> finished_;           ///< the command's status, once ended
    bool ended_ = false;                    ///< the session is over
};

} // namespace pelicorn::console
