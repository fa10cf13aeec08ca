// The decisions of one WebSocket session, without I/O: when to read the
// client, when to write to it, when to pause and resume the command's output,
// when to close and when to hang the command up. The network layer feeds it
// events and carries out the actions it asks for, one at a time.
#pragma once

#include "output_window.hpp"
#include "protocol.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace pelicorn::console {

/// Something the session must do, taken from session_machine::next_action().
struct session_action {
    enum kind_type {
        start_command,   ///< the client attached: start or resume its command (report back)
        start_read,      ///< start reading the next client message
        start_write,     ///< write `message` (the queue's front) to the client
        start_ping,      ///< write a ping to the client
        start_close,     ///< the close handshake with `code` and `reason` (reads the reply too;
                         ///< the machine times it: the stream has no timeout of its own)
        write_input,     ///< write `data` to the command's terminal
        resize_terminal, ///< resize the terminal to `columns` x `rows`
        pause_terminal,  ///< stop reading the command's output
        resume_terminal, ///< read the command's output again
        leave_command,   ///< done with the command: it is held for a resume or hung up; at most once
        file_transfer,   ///< the client takes or ends a file transfer: pass `transfer` on
        shut_down,       ///< close the socket at once: every pending operation ends
    };
    explicit session_action(kind_type what) : kind(what) {}

    kind_type kind;
    std::string_view message;   ///< start_write: the bytes to write, valid until written()
    std::string_view data;      ///< write_input: valid until the next event
    std::uint16_t code = 0;     ///< start_close: the close code
    std::string_view reason;    ///< start_close: the reason; shut_down: why, for the log
    std::uint16_t columns = 0;  ///< resize_terminal
    std::uint16_t rows = 0;     ///< resize_terminal
    std::string_view token;     ///< start_command: the token to resume (empty: a new session)
    std::uint64_t offset = 0;   ///< start_command: the output offset the client has processed
    protocol::transfer transfer; ///< file_transfer: its names valid until the next event
};

/// Why a read of a client message ended without a message.
enum class read_failure {
    closed,    ///< the client closed, or the connection is gone
    too_big,   ///< a message over the limit (the stream has closed with 1009)
};

/// One session's state: the handshake, the output queue and its flow
/// control, the input backlog, keep-alive, the close and the hang-up.
///
/// Invariants (checked by tests/cpp/session_machine_test.cpp and
/// fuzz/fuzz_session_machine.cpp): at most one write (message, ping or close)
/// in flight; nothing is read, written or closed before the handshake is
/// done; the output queued but not yet written stays below the window plus
/// one read of the terminal; acknowledgements never count more than was
/// written; one close frame at most; the command is left exactly once; a
/// session whose client is gone ends within the keep-alive limit, and one
/// whose close handshake has started ends within close_limit, whether the
/// client answers or goes silent.
///
/// The client speaks first: after the handshake, the session waits (at most
/// attach_limit) for its attach message before a command is started. A
/// resumed session's held output arrives as output() right after
/// command_started(), all at once: the session's hold bounds it, not the
/// window, which pauses the terminal until the client has caught up.
class session_machine {
public:
    using clock = std::chrono::steady_clock;

    /// A client heard from for this long gets a ping, unless keep_alive()
    /// says otherwise.
    static constexpr std::chrono::seconds ping_after{30};
    /// A client not heard from for this long (pongs included) is dropped:
    /// two pings' time.
    static constexpr std::chrono::seconds idle_limit{2 * ping_after};
    /// Time a client has after the handshake to send its attach message.
    static constexpr std::chrono::seconds attach_limit{10};
    /// Time a stopping session's close may take before its socket is closed.
    static constexpr std::chrono::seconds stop_limit{3};
    /// Time the close handshake has, from the start of its close frame's
    /// write, for the client's reply and the end of the connection: a client
    /// that answers the close and then keeps its end open, or whose network
    /// drops, has its socket closed then.
    static constexpr std::chrono::seconds close_limit{10};
    /// Input not yet written to the terminal above which reading the client pauses.
    static constexpr std::size_t input_backlog_limit = 256 * 1024;
    /// Longest an output message waits to be filled while the client has
    /// plenty of output still to deal with (see front_still_filling()).
    static constexpr std::chrono::milliseconds fill_limit{10};

    /// A session for a console that accepts input (writable) or not.
    session_machine(bool writable, clock::time_point now);

    /// Pings a quiet client after `ping_interval` instead (a proxy in front
    /// may cut idle WebSockets sooner), and drops one unheard for two of them.
    void keep_alive(std::chrono::milliseconds ping_interval);

    // -- events -----------------------------------------------------------

    /// The opening handshake succeeded; `current_page` is false when the
    /// client did not ask for this protocol's version (a page out of date).
    void handshake_done(clock::time_point now, bool current_page = true);
    /// The opening handshake failed: the session is over.
    void handshake_failed();
    /// The command runs: `hello` is the first message to send.
    void command_started(std::string hello);
    /// A job other than the command started or stopped running in the foreground.
    void foreground_job(bool running);
    /// No command for this client: close with this code and reason.
    void refuse(std::uint16_t code, std::string_view reason);
    /// Another client took the session over: close, sending nothing more.
    void taken_over();
    /// The command is being hung up for one of the console's limits: leave
    /// it, and close with this code and reason after the output queued.
    void hung_up(std::uint16_t code, std::string_view reason);
    /// The command wrote this to its terminal.
    void output(std::string_view data, clock::time_point now);
    /// The client missed output and skips ahead: `screen` draws the screen
    /// as it is, and the output that follows starts at session offset
    /// `offset`. Its bytes count toward flow control as output's do.
    void screen(std::uint64_t offset, std::string_view screen, clock::time_point now);
    /// The terminal wrote this during the file transfer this client owns: sent
    /// as transfer data, counted by flow control as output is, but not part
    /// of the session's output stream (stream_acknowledged()).
    void transfer_data(std::string_view data, clock::time_point now);
    /// Tells the client this about its file transfer, in order with the output.
    void tell_transfer(protocol::transfer_answer answer);
    /// A message that says how things are now (size, presence, job): sent in
    /// order with the output, and one still waiting to be written is
    /// replaced by the next of its type, so a client that does not read
    /// holds one of each at most.
    void tell(std::string message);
    /// The command's output is complete and it ended with this status.
    void command_finished(std::int32_t status);
    /// The input given to the terminal has all been written.
    void input_drained();
    /// The write in flight (message, ping or close) ended.
    void written(bool ok);
    /// A client message arrived.
    void message_read(const protocol::client_message &message, clock::time_point now);
    /// A text message arrived (not part of the protocol).
    void text_read(clock::time_point now);
    /// A read ended without a message.
    void read_failed(read_failure why);
    /// A pong (or any control frame) arrived.
    void heard(clock::time_point now);
    /// The socket reported an error (reset, or unacknowledged data timed out).
    void peer_lost();
    /// The server stops: close soon, dropping queued output.
    void stop(clock::time_point now);
    /// The server stops at once: no goodbye.
    void stop_now();
    /// Time has passed (at or after wake_at()).
    void tick(clock::time_point now);

    // -- actions ----------------------------------------------------------

    /// The next thing to do at `now`, or nothing until the next event. Each
    /// action returned is taken as started.
    std::optional<session_action> next_action(clock::time_point now);
    /// When tick() should be called next, if at all.
    std::optional<clock::time_point> wake_at() const;

    // -- state, for the log and the tests ---------------------------------

    /// True once the session is over: nothing more will be done.
    bool ended() const { return phase_ == phase::ended; }
    /// Output payload bytes written to the client.
    std::uint64_t output_sent() const { return sent_; }
    /// Output payload bytes the client has acknowledged (never above output_sent()).
    std::uint64_t output_acknowledged() const { return acknowledged_; }
    /// Of output_acknowledged(), the bytes of the session's output stream
    /// (transfer data left out): where the client is in the session's offsets.
    std::uint64_t stream_acknowledged() const;
    /// The session stream's bytes written or queued so far (transfer data left out).
    std::uint64_t stream_queued() const { return sent_ + queued_output_ - transfer_queued_; }
    /// Output payload bytes queued and not yet written.
    std::size_t output_queued() const { return queued_output_; }
    /// Whether reading the command's output is held back.
    bool terminal_paused() const { return terminal_paused_; }
    /// Output bytes unacknowledged or queued at which reading pauses now: this
    /// client's window (below three quarters of it, reading resumes).
    std::size_t output_window_bytes() const { return pause_at(); }
    /// Whether reading the client is paused for its input to drain.
    bool input_paused() const { return input_backlog_ > input_backlog_limit; }
    /// The unacknowledged output a resume of this client may need held:
    /// all of it normally, which the window bounds. While reading is paused
    /// for the input to drain, output flows without acknowledgements, and
    /// only about two windows of it are worth holding (a resume from further
    /// back redraws instead).
    std::size_t output_worth_holding() const;

private:
    enum class phase {
        handshake, ///< the opening handshake is running
        attaching, ///< waiting for the client's attach message
        starting,  ///< waiting for command_started() or refuse()
        open,      ///< serving
        closing,   ///< a close is queued or under way
        ended,     ///< over
    };

    enum class writing { none, message, ping, close };

    struct outgoing {
        std::string bytes;         ///< the whole message
        std::size_t output = 0;    ///< terminal bytes in it (0: not an output message)
        clock::time_point queued_at{}; ///< when it was queued
        bool filled_long_enough = false; ///< waited fill_limit: it goes out now
    };

    void attach_read(const protocol::client_message &message);
    void send(std::string message, std::size_t output = 0, clock::time_point now = {});
    void queue_output(protocol::server_type type, std::string_view data, clock::time_point now);
    void close_after_writes(std::uint16_t code, std::string_view reason);
    void end(std::string_view why);
    void end_by(clock::time_point at);
    void leave_command_once();
    void drop_waiting_output();
    bool front_still_filling() const;
    bool can_write() const;
    bool wants_read() const;
    bool output_allowed() const;
    std::size_t screen_allowance() const;
    std::size_t pause_at() const;
    std::size_t resume_below() const;
    std::size_t unacknowledged() const { return static_cast<std::size_t>(sent_ - acknowledged_); }

    phase phase_ = phase::handshake;              ///< where the session is
    bool writable_;                               ///< input reaches the command
    bool has_command_ = false;                    ///< a command was started for this client
    bool command_done_ = false;                   ///< its output is complete
    bool left_ = false;                           ///< leave_command has been asked for
    bool stopping_ = false;                       ///< the server is stopping
    std::deque<outgoing> queue_;                  ///< messages to send; front may be in flight
    std::deque<session_action> pending_;          ///< one-off actions not yet taken
    writing writing_ = writing::none;             ///< the write of ours that is running
    bool ping_wanted_ = false;                    ///< a ping waits for its turn to be written
    bool read_pending_ = false;                   ///< a read is running
    bool read_done_ = false;                      ///< reading has ended for good
    bool terminal_paused_ = false;                ///< output reading is held back
    output_window window_;                        ///< unacknowledged output allowed
    std::size_t queued_output_ = 0;               ///< output bytes in queue_
    std::uint64_t sent_ = 0;                      ///< output bytes written
    std::uint64_t acknowledged_ = 0;              ///< output bytes acknowledged
    std::uint64_t screen_end_ = 0;                ///< where the latest screen ends, as sent_ counts
    std::size_t screen_size_ = 0;                 ///< the latest screen's bytes
    std::size_t input_backlog_ = 0;               ///< input given and not yet drained
    std::uint64_t transfer_queued_ = 0;           ///< transfer data bytes ever queued
    std::uint64_t transfer_acknowledged_ = 0;     ///< of those, in spans wholly acknowledged
    /// Where transfer data lies in the bytes counted by flow control (sent_
    /// and then queued_output_), from..to, oldest first, until acknowledged.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> transfer_spans_;
    std::optional<std::pair<std::uint16_t, std::string>> close_; ///< the close to send
    bool close_started_ = false;                  ///< the close frame has been written
    clock::time_point last_heard_{};              ///< when the client was last heard from
    clock::time_point last_ping_{};               ///< when we last sent a ping
    clock::duration ping_interval_ = ping_after;  ///< quiet time before a ping
    clock::duration idle_after_ = idle_limit;     ///< unheard time before the client is dropped
    std::optional<clock::time_point> deadline_;   ///< the attach, a stop's close or the close handshake ends by then
    std::string end_reason_;                      ///< why the session ended, for shut_down
};

} // namespace pelicorn::console
