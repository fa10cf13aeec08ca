// One session: a command on its terminal, its output history and its resume
// token. It outlives the connections that show it: a page that loses its
// connection or reloads attaches to it again within the grace period. What
// it does is decided by a terminal_machine; this class carries it out.
#pragma once

#include "core/settings.hpp"
#include "core/terminal_machine.hpp"
#include "system/asio.hpp"
#include "term/pty_process.hpp"
#include "term/session_recorder.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <unordered_map>

namespace pelicorn::console {

class console_observer;
class heap_trimmer;
class limited_log;
class terminal_session;

/// What a session needs of the registry that holds it (session_registry,
/// which sees the sessions; they see only this of it): its command kept
/// within a stop's reach, whether the console stops, the log and the heap,
/// and word of its end.
class session_home {
public:
    virtual ~session_home() = default;
    /// Keeps a command within reach of a stop until it has been reaped.
    virtual void track(std::weak_ptr<pty_process> process) = 0;
    /// True once the console stops: a session left by its page is hung up.
    virtual bool stopping() const = 0;
    /// The console's log for the lines a client can repeat.
    virtual limited_log &repeated_log() const = 0;
    /// What trims the heap after the sessions' bursts of output.
    virtual heap_trimmer &heap() const = 0;
    /// The session has ended: its slot is free.
    virtual void forget(const terminal_session *session) = 0;
    /// The program holding the console, which hears of the pages that join
    /// and leave; null when none.
    virtual console_observer *observer() const = 0;
};

/// Who a session is for, as the connection that starts it learned it.
struct client_identity {
    std::string user;    ///< from a trusted proxy's header, a client certificate or the credential; may be empty
    std::string address; ///< the client's address (a trusted proxy's X-Forwarded-For first)
    bool writer = true;  ///< may type and resize (false: a viewer, by its login)
};

/// A command and everything needed to resume it, owned by the session
/// registry; one connection (its viewer) attached at a time, or, in a shared
/// console, every page that joins.
class terminal_session : public std::enable_shared_from_this<terminal_session>,
                         public pty_process::observer {
public:
    /// The connection a session's events go to while it is attached.
    class viewer {
    public:
        virtual ~viewer() = default;
        /// Bytes the command wrote to its terminal.
        virtual void on_output(std::string_view data) = 0;
        /// This page missed output: `data` draws the screen as it is, and the
        /// output that follows starts at `offset`.
        virtual void on_screen(std::uint64_t offset, std::string_view data) = 0;
        /// A shared session's terminal now has this size.
        virtual void on_size(std::uint16_t columns, std::uint16_t rows) = 0;
        /// A shared session's pages changed: the presence message for this page.
        virtual void on_presence(std::string message) = 0;
        /// The command's output is complete and it ended with this status.
        virtual void on_finished(int status) = 0;
        /// The input given to the terminal has all been written.
        virtual void on_input_drained() = 0;
        /// Another connection took the session over: this one is detached.
        virtual void on_taken_over() = 0;
        /// A limit of the console ends the session: say why; this one is detached.
        virtual void on_hung_up(std::uint16_t code, std::string_view reason) = 0;
        /// A job other than the command started or stopped holding the
        /// terminal's foreground (pty_process::foreground_job).
        virtual void on_foreground_job(bool running) = 0;
        /// The terminal's output during the file transfer this page owns.
        /// (A page that never takes a transfer, as a program's, gets none.)
        virtual void on_transfer_data(std::string_view) {}
        /// What becomes of this page's file transfer, or that another took it.
        virtual void on_transfer_state(protocol::transfer_answer) {}
    };

    /// How often an attached session looks at its terminal's foreground job.
    static constexpr std::chrono::milliseconds job_poll{300};
    /// The looks taken after each input or output: a job starts or ends
    /// around them, and a session at rest is not looked at.
    static constexpr int job_polls_after_activity = 4;
    /// Input waiting unwritten beyond which the terminal's answers to the
    /// program's queries are dropped: a program that asks and never reads
    /// its input cannot grow the backlog for good.
    static constexpr std::size_t unread_answers_limit = 64 * 1024;

    using attachment = terminal_machine::attachment;

    /// Starts the console's command in a new session for this client, with
    /// PELICORN_USER and PELICORN_REMOTE_ADDR in its environment, tracked by
    /// `registry`. Throws boost::system::system_error when it cannot.
    static std::shared_ptr<terminal_session> start(net::io_context &context,
                                                   const settings &config,
                                                   session_home &registry,
                                                   const client_identity &client);

    terminal_session(const terminal_session &) = delete;
    terminal_session &operator=(const terminal_session &) = delete;
    ~terminal_session() override;

    /// The session's number in this process, never 0 and never used again.
    std::uint64_t id() const { return id_; }
    /// The command's process id.
    int pid() const;
    /// The terminal's size.
    std::uint16_t columns() const { return machine_.columns(); }
    std::uint16_t rows() const { return machine_.rows(); }
    /// The command's exit status, once it has ended.
    std::optional<int> exit_status() const { return exit_status_; }
    /// Who each attached page is, in the order they attached.
    std::vector<std::pair<const viewer *, client_identity>> page_identities() const;
    /// The secret that resumes this session (token_size random bytes).
    const std::string &token() const { return token_; }
    /// The user the session was started for: only this user may resume it.
    const std::string &user() const { return user_; }
    /// "NAME (pid N)": how the log names the command.
    std::string description() const { return process_->description(); }
    /// How long the session is held for a page that leaves.
    std::chrono::milliseconds grace_period() const;
    /// Whether a job other than the command held the terminal's foreground
    /// when last looked at (at the latest attach, then every job_poll).
    bool foreground_job() const { return foreground_job_; }

    /// Attaches a connection for `client` (taking the session over from
    /// another, or joining a shared one), which has processed the output up
    /// to `offset` (none: it holds none of this session's); the first
    /// connection starts the session, from offset 0. What the attach sets
    /// going for the other pages and for this one after its hello (presence,
    /// a takeover) waits for settle().
    attachment attach(const std::shared_ptr<viewer> &who, std::optional<std::uint64_t> offset,
                      const client_identity &client);
    /// Carries out what the latest attach set going, once its page has its hello.
    void settle() { perform(); }
    /// The pages attached now.
    std::size_t pages() const { return machine_.pages().size(); }
    /// The pages attached now that may not type.
    std::size_t viewers() const { return machine_.viewers(); }
    /// Whether the command has ended (the session ends once its pages have left).
    bool finished() const { return machine_.finished(); }
    /// The connection `who` leaves: the session is held for the grace period,
    /// or ends when its command has ended or the console stops.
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
    /// The page takes the file transfer the command offers, or ends its own
    /// (terminal_machine::transfer).
    void transfer(const viewer *who, const protocol::transfer &message);
    /// The console stops at once: kill the command.
    void kill_now() { process_->kill_now(); }
    /// The console stops: hang the command up and end the session.
    void stop();
    /// The program holding the console ends the session as a limit would:
    /// its pages are told `why`, the command is hung up.
    void hang_up_for(std::string why);
    /// Records the session from now on into the new file `path`, from the
    /// screen as it is, as a `record` setting would have from its start,
    /// beside any recording that goes on already. Throws
    /// boost::system::system_error when the file cannot be made.
    void record_to(const std::string &path);

    void on_output(std::string_view data) override;
    void on_finished(int status) override;
    void on_input_drained() override;

private:
    terminal_session(net::io_context &context, const settings &config,
                     session_home &registry, std::string token);
    void perform();
    void carry_out(const terminal_action &action);
    void hold(std::uint64_t grace);
    void log_transfer(const terminal_action &action);
    std::shared_ptr<viewer> page_for(const void *id) const;
    std::vector<std::shared_ptr<viewer>> every_page() const;
    void tell_presence();
    void start_limits();
    void watch_limits();
    void watch_foreground_job();
    void poll_foreground_job();
    void on_job_poll(beast::error_code ec);
    void forget_page(const void *who);
    void start_recording();
    session_recorder::options recording_options(std::string directory) const;
    std::string name_of(const void *id) const;

    std::uint64_t id_;                     ///< the session's number
    std::optional<int> exit_status_;       ///< the command's, once it ended
    std::string hang_up_reason_;           ///< why the program hung the session up
    const settings &config_;               ///< the console's settings
    session_home &registry_;               ///< the console's sessions
    std::string token_;                    ///< the resume token
    std::string user_;                     ///< whom the session belongs to
    std::string address_;                  ///< the address of the client that started it
    std::shared_ptr<pty_process> process_; ///< the command
    terminal_machine machine_;             ///< every decision of this session
    /// A connection attached, as the session knows it.
    struct attached_page {
        std::weak_ptr<viewer> page;  ///< the connection
        client_identity client;      ///< who it is: its user (for presence), address, role
    };
    /// The machine's pages, by what the machine calls them (each output goes
    /// to one: found at once however many watch), and one taken over until told.
    std::unordered_map<const void *, attached_page> attached_;
    net::steady_timer grace_;              ///< the end of the hold
    net::steady_timer limits_;             ///< the next look at the idle timeout and session time
    net::steady_timer job_timer_;          ///< the next look at the foreground job
    bool job_polling_ = false;             ///< job_timer_ is armed
    int job_polls_left_ = 0;               ///< looks still to take since the latest input or output
    bool foreground_job_ = false;          ///< what the pages were last told
    std::vector<std::unique_ptr<session_recorder>> recorders_; ///< the recordings, while there are
    std::string transfer_by_;              ///< who the log says owns the transfer under way
    const void *acting_ = nullptr;         ///< the page whose input or size the machine is
                                           ///< acting on, to whom a resize is owed
};

} // namespace pelicorn::console
