// The decisions of one terminal session, without I/O: which connections are
// its pages (one, which a new one takes over, or, in a shared session, all who
// join), where a returning page resumes and, after a gap, the screen it is
// shown, who may type and resize and the size they set, when reading the
// terminal pauses for want of a reader and which page skips ahead to the
// screen, whether a session its pages left is held for the grace period,
// hung up or ended, and when its idle timeout or session time ends it. term/terminal_session feeds it events and carries
// out the actions it hands back, as net/websocket_session does for
// session_machine.
#pragma once

#include "output_history.hpp"
#include "output_window.hpp"
#include "protocol.hpp"
#include "screen_keeper.hpp"
#include "transfer_watch.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelicorn::console {

/// Something the terminal session must do, taken from terminal_machine::next_action().
struct terminal_action {
    enum kind_type {
        show_output,        ///< pass `data` on to page `to`
        show_screen,        ///< page `to` skips ahead: `data` draws the screen, and the
                            ///< output that follows starts at `offset`
        show_size,          ///< tell every page the terminal is now `columns` x `rows`
        show_presence,      ///< tell every page which pages are attached (pages())
        show_finished,      ///< tell every page the command ended with `status`
        show_input_drained, ///< tell every page the input has all been written
        tell_taken_over,    ///< tell page `to` another took the session over; it is detached
        tell_hung_up,       ///< tell every page a limit ends the session, and why (`reason`);
                            ///< they are detached
        write_input,        ///< write `data` to the terminal
        write_answers,      ///< write `data`, the terminal's answers to the program's
                            ///< queries, to the terminal, unless much input waits already
        resize_terminal,    ///< set the terminal's size to `columns` x `rows`
        pause_reading,      ///< stop reading the terminal
        resume_reading,     ///< read the terminal again
        start_grace,        ///< hold the session: log it, and arm the grace timer for `grace`
        cancel_grace,       ///< disarm the grace timer
        hang_up,            ///< hang the command up; log `reason` unless empty
        end,                ///< the session is over: forget it
        record_output,      ///< `data`, a note, joins the session's output stream: record it
        show_transfer_data, ///< pass `data`, the terminal's output during a file transfer,
                            ///< to page `to` alone, its owner
        tell_transfer,      ///< tell page `to` `answer` about a file transfer
        write_transfer,     ///< write `data` to the terminal for the transfer: never recorded
        log_transfer,       ///< log `reason` about page `to`'s transfer (`to` null: the
                            ///< transfer logged last)
    };
    explicit terminal_action(kind_type what) : kind(what) {}

    kind_type kind;
    const void *to = nullptr;  ///< show_output, show_screen, tell_taken_over: the page;
                               ///< write_input: the page that typed
    std::string_view data;     ///< show_output, show_screen, write_input, write_answers:
                               ///< valid until the next event
    std::uint64_t offset = 0;  ///< show_screen
    int status = 0;            ///< show_finished
    std::uint16_t columns = 0; ///< resize_terminal, show_size
    std::uint16_t rows = 0;    ///< resize_terminal, show_size
    std::uint64_t grace = 0;   ///< start_grace: pass it back to grace_ended()
    std::string_view reason;   ///< hang_up, tell_hung_up: why (static text, or limit_reached()'s);
                               ///< log_transfer: what the log says
    protocol::transfer_answer answer = protocol::transfer_answer::over; ///< tell_transfer
};

/// The limits a console sets on each of its sessions; none: no such limit.
struct session_limits {
    std::optional<std::chrono::milliseconds> idle_timeout; ///< hang up a session quiet this long
    std::optional<std::chrono::milliseconds> session_time; ///< hang up a session this old
};

/// One session's state across its connections: the pages, the output
/// history, whether reading is paused, the command's end, the hold.
///
/// A session that is not shared has one page at most: a page that attaches
/// takes it over from the one before. A shared session has every page that
/// joins it; each has its role (a writer may type and resize, a viewer
/// neither), the size it last asked for, and its own flow control: reading
/// pauses only when every page has paused it, and a page paused while others
/// read misses that output, to be shown the screen when it resumes.
///
/// Invariants (checked by tests/cpp/terminal_machine_test.cpp and
/// fuzz/fuzz_session_resume.cpp): a client that resumes from the offset it
/// has processed gets every byte after it once, in order, or is told of a gap
/// (only when the history overflowed); only attached pages' events count; a
/// page gets output in order, and after output it missed, a screen first; a
/// session without a page reads its terminal until its unacknowledged
/// output fills the window, then pauses until a page returns; a session
/// without a page ends within the grace period; it ends at most once.
class terminal_machine {
public:
    using clock = std::chrono::steady_clock;
    /// Output after a transfer's start sequence, without another one, after
    /// which the offer lapses: a page that answers later is refused.
    static constexpr std::size_t offer_lapse = 64 * 1024;
    /// Which connection an event comes from (its address; null is nobody).
    using viewer_id = const void *;

    /// The most output held for a client that does not acknowledge it: far
    /// above any flow-control window, which normally bounds the history.
    static constexpr std::size_t history_capacity = 2 * 1024 * 1024;
    /// Unacknowledged output at which a session without a viewer stops
    /// reading its terminal (the command then blocks until a page returns):
    /// the window a client that keeps up gets.
    static constexpr std::size_t detached_window = output_window::ample;
    /// The terminal's size from its start until a page says.
    static constexpr std::uint16_t initial_columns = 80;
    static constexpr std::uint16_t initial_rows = 24;

    /// A page attached to the session, in the order they attached.
    struct page {
        viewer_id who = nullptr;     ///< its connection
        bool writer = false;         ///< may type and resize
        std::uint16_t columns = 0;   ///< the size it last asked for (0: none yet)
        std::uint16_t rows = 0;
        bool paused = false;         ///< its flow control holds output back
        bool missed = false;         ///< output went by while it was paused
        bool offered = false;        ///< it was shown a transfer's start that nobody took yet
    };

    /// What a connection gets when it attaches.
    struct attachment {
        std::uint64_t offset = 0;             ///< offset of the first output byte it will get
        bool resumed = false;                 ///< the session existed already
        bool gap = false;                     ///< resumed, but not from the offset asked
        std::vector<std::string_view> replay; ///< held output from offset, or after a gap the
                                              ///< screen; valid until the next event
        std::optional<int> finished;          ///< the command has ended with this status
        std::uint8_t hello_flags = 0;         ///< the hello's flags (protocol::hello_flag)
        std::uint16_t columns = initial_columns; ///< the terminal's size now
        std::uint16_t rows = initial_rows;
    };

    /// A session of a console that takes input (writable) or not, serves a
    /// single session (once) or not, holds a session its pages left
    /// (resuming) or hangs it up, and shares it among every page that
    /// attaches (shared) or not, whose pages draw with `colours` (which a
    /// shared session answers the program's questions about); the limits
    /// are the constants above outside tests.
    terminal_machine(bool writable, bool once, std::size_t capacity = history_capacity,
                     std::size_t window = detached_window, bool resuming = true,
                     bool shared = false, const terminal_colours &colours = {});

    // -- events -----------------------------------------------------------

    /// The connection `who` attaches (taking the session over from another,
    /// or joining a shared one), a writer or not by its login, having
    /// processed the output up to `offset` (none: it holds none of this
    /// session's, and joins at the screen as it is); the first to attach to a
    /// session starts it, from offset 0, whatever it asked.
    attachment attach(viewer_id who, std::optional<std::uint64_t> offset, bool writer = true);
    /// The connection `who` leaves. When it was the last page, the session is
    /// hung up when the console is stopping, ends when its command has, and
    /// is held otherwise.
    void detach(viewer_id who, bool console_stopping);
    /// The viewer has processed the output before `offset`.
    void acknowledge_to(viewer_id who, std::uint64_t offset);
    /// The viewer cannot acknowledge for now (its reads wait behind a
    /// paste): of its unacknowledged output, hold at most `bytes` (up to the
    /// capacity), so that a resume from before that redraws. A new viewer,
    /// or none, gets the whole capacity back.
    void hold_at_most(viewer_id who, std::size_t bytes);
    /// The page typed this (dropped unless it is a writer; in a shared
    /// session, its size becomes the terminal's first).
    void input(viewer_id who, std::string_view data);
    /// The page `who` (whose login carries `user`) takes the file transfer
    /// the command offered, or says its transfer is over. A start is taken
    /// only from a writer shown the offer, with transfers allowed, while no
    /// other transfer runs; the page is told either way. From then on the
    /// terminal's output goes to that page alone (show_transfer_data) and
    /// only its input reaches the terminal, until it ends the transfer,
    /// leaves (the program is told to give up) or the command ends; every
    /// page sees a note in the output at the start and at the end.
    void transfer(viewer_id who, const protocol::transfer &message, std::string_view user);
    /// Whether a page may take a transfer at all (the console's file_transfer).
    void allow_transfers(bool allowed) { transfers_allowed_ = allowed; }
    /// The page's terminal has this size (in a shared session, a writer's
    /// sets the terminal's; a viewer's changes nothing).
    void resize(viewer_id who, std::uint16_t columns, std::uint16_t rows);
    /// The page's flow control: hold its output back.
    void pause(viewer_id who);
    /// The page's flow control: its output may flow again.
    void resume(viewer_id who);
    /// The terminal gave this output.
    void output_read(std::string_view data);
    /// The command's output is complete and it ended with this status.
    void command_ended(int status);
    /// The input given to the terminal has all been written.
    void input_drained();
    /// The grace timer armed by the start_grace action numbered `grace` fired.
    void grace_ended(std::uint64_t grace);
    /// The console stops: hang the command up and end.
    void stop();
    /// A limit of the console's (idle timeout, session time) ends the
    /// session: tell the viewer `why` (which must outlive the actions), hang
    /// the command up and end.
    void limit_reached(std::string_view why);
    /// The console's limits on this session, counted from `now`, its start.
    void set_limits(const session_limits &limits, clock::time_point now);
    /// A page typed or the command wrote at `now`: the session is not idle.
    void active(clock::time_point now);
    /// The time is `now`: a limit that has run out ends the session
    /// (limit_reached, saying which limit and how long it was).
    void tick(clock::time_point now);

    // -- actions ----------------------------------------------------------

    /// The next thing to do, or nothing until the next event.
    std::optional<terminal_action> next_action();

    // -- state, for the log and the tests ---------------------------------

    /// When tick() next has a limit to look at: the end of the session time
    /// or of the idle timeout as the latest activity leaves it. Activity only
    /// moves it later, so a timer armed for it and armed again when it fires
    /// misses nothing. Nullopt: no limit, or the session is over.
    std::optional<clock::time_point> limit_due() const;

    /// The connection attached first of those attached now, or null.
    viewer_id viewer() const { return pages_.empty() ? nullptr : pages_.front().who; }
    /// The pages attached now, in the order they attached.
    const std::vector<page> &pages() const { return pages_; }
    /// The pages attached now that may not type (admission lets a shared
    /// session take at most max_viewers of them, and writers always).
    std::size_t viewers() const;
    /// Whether the command has ended (its session may still be ending).
    bool finished() const { return finished_.has_value(); }
    /// The terminal's size.
    std::uint16_t columns() const { return columns_; }
    std::uint16_t rows() const { return rows_; }
    /// The escape sequences that draw the terminal as the output has left
    /// it, as a page that joins now is given them; valid until the next call.
    std::string_view screen() { return screen_.screen(); }
    /// Whether reading the terminal is held back.
    bool reading_paused() const { return paused_; }
    /// Whether the session is over.
    bool ended() const { return ended_; }
    /// The page that owns the file transfer under way, or null.
    viewer_id transfer_owner() const { return owner_; }
    /// The output not yet acknowledged.
    const output_history &history() const { return history_; }

private:
    page *find(viewer_id who);
    bool attached_to(viewer_id who) { return find(who) != nullptr; }
    void resume_from(attachment &result, std::uint64_t offset);
    void join(attachment &result, std::optional<std::uint64_t> offset, viewer_id who);
    void set_size(std::uint16_t columns, std::uint16_t rows);
    void skip_ahead(page &behind);
    void show_the_end_to_pages_behind();
    bool every_page_paused() const;
    void pause_reading();
    void resume_reading();
    void pause_when_unread();
    void hold();
    void hang_up(std::string_view why);
    void end();
    void act(terminal_action action) { pending_.push_back(action); }
    void show_screen(attachment &result);
    void stream(std::string_view data, bool offer = false);
    void withdraw_offers();
    void follow_the_pace();
    void stream_note();
    void end_transfer(transfer_end how);
    void tell_transfer(viewer_id to, protocol::transfer_answer answer);

    bool writable_;                 ///< input reaches the command
    bool once_;                     ///< the console serves a single session
    bool resuming_;                 ///< a session its pages left is held
    bool shared_;                   ///< every page joins; else one, which the next takes over
    std::size_t window_;            ///< detached_window, but for tests
    std::size_t capacity_;          ///< history_capacity, but for tests
    output_history history_;        ///< output not yet acknowledged
    screen_keeper screen_;          ///< the screen, for a page that resumes with a gap or joins;
                                    ///< a shared session's answers the program's queries
    std::vector<page> pages_;       ///< the attached connections
    std::uint16_t columns_ = initial_columns; ///< the terminal's size, for a redraw
    std::uint16_t rows_ = initial_rows;       ///< the terminal's size, for a redraw
    bool attached_before_ = false;  ///< a connection has attached already
    bool paused_ = false;           ///< reading the terminal is held back
    std::optional<int> finished_;   ///< the command's status, once ended
    bool ended_ = false;            ///< the session is over
    std::uint64_t grace_ = 0;       ///< the number of the latest hold's timer
    bool holding_ = false;          ///< a hold's timer is armed
    std::deque<terminal_action> pending_; ///< actions not yet taken
    session_limits limits_;         ///< the console's limits on the session
    clock::time_point started_{};   ///< when the session began, for the session time
    clock::time_point last_active_{}; ///< the latest input or output, for the idle timeout
    std::string limit_reason_;      ///< why a limit ended the session (actions point into it)
    bool transfers_allowed_ = true; ///< pages may take file transfers
    transfer_watch watch_;          ///< finds the transfers the command offers in its output
    std::size_t offer_left_ = 0;    ///< output until the offer shown lapses (0: none)
    viewer_id owner_ = nullptr;     ///< the page whose file transfer runs, or null
    protocol::transfer_protocol owner_protocol_ = protocol::transfer_protocol::trzsz; ///< its kind
    std::string note_;              ///< the latest transfer note (actions point into it)
    std::string transfer_line_;     ///< what the log says of it (actions point into it)
};

} // namespace pelicorn::console
