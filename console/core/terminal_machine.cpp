// The decisions of one terminal session (see terminal_machine.hpp).
#include "terminal_machine.hpp"

#include <algorithm>

namespace pelicorn::console {

terminal_machine::terminal_machine(bool writable, bool once, std::size_t capacity,
                                   std::size_t window, bool resuming, bool shared,
                                   const terminal_colours &colours)
    : writable_(writable), once_(once), resuming_(resuming), shared_(shared), window_(window),
      capacity_(capacity), history_(capacity),
      screen_(shared, screen_keeper::tail_capacity, colours) {}

namespace {

// "2 s", "15 min", "8 h": a limit as the page and the log say it.
std::string spoken(std::chrono::milliseconds limit) {
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    if (seconds % 3600 == 0) {
        return std::to_string(seconds / 3600) + " h";
    }
    if (seconds % 60 == 0) {
        return std::to_string(seconds / 60) + " min";
    }
    return std::to_string(seconds) + " s";
}

} // namespace

// -- events -----------------------------------------------------------------

terminal_machine::attachment terminal_machine::attach(viewer_id who,
                                                      std::optional<std::uint64_t> offset,
                                                      bool writer) {
    const bool running = attached_before_;
    attached_before_ = true;
    if (holding_) {
        holding_ = false;
        act(terminal_action{terminal_action::cancel_grace});
    }
    const viewer_id previous = shared_ || pages_.empty() ? nullptr : pages_.front().who;
    if (!shared_) {
        pages_.clear();
        if (owner_ != nullptr) {
            end_transfer(transfer_end::cut); // into the history the new page resumes from
        }
    }
    page joining;
    joining.who = who;
    joining.writer = writable_ && writer;
    pages_.push_back(joining);
    // The old page is told after the new one is in place: it leaves as it
    // is told, and must find the session no longer its own.
    if (previous != nullptr && previous != who) {
        terminal_action tell{terminal_action::tell_taken_over};
        tell.to = previous;
        act(tell);
    }

    attachment result;
    result.finished = finished_;
    result.columns = columns_;
    result.rows = rows_;
    if (shared_ && running) {
        join(result, offset, who);
        act(terminal_action{terminal_action::show_presence});
    } else {
        // A new session: whatever the client held belongs to another.
        resume_from(result, running ? offset.value_or(0) : 0);
        result.resumed = running;
        if (shared_) {
            act(terminal_action{terminal_action::show_presence});
        }
    }
    result.hello_flags = (joining.writer ? protocol::hello_flag::writable : 0) |
                         (result.resumed ? protocol::hello_flag::resumed : 0) |
                         (result.resumed && result.gap ? protocol::hello_flag::gap : 0) |
                         (shared_ ? protocol::hello_flag::shared : 0);
    if (paused_) {
        resume_reading(); // the connection's flow control decides from here
    }
    return result;
}

// The page takes the held output from where it has processed it, or, when
// that is gone, the screen the missed output left.
void terminal_machine::resume_from(attachment &result, std::uint64_t offset) {
    history_.limit(capacity_); // the page before may have held less
    const output_history::resume_point from = history_.resume(offset);
    result.gap = from.gap;
    result.offset = from.offset;
    result.replay = history_.from(from.offset);
    if (result.gap && !finished_) {
        show_screen(result);
    }
}

// A page joins a shared session that runs: the held output from where it has
// processed it when that is all held (it resumes), all output when all is
// held (a session just started), else the screen as it is now. The history is
// left as it is: it serves the other pages too. The screen goes as output
// ending where the held output does, when there is as much output before it,
// else as a screen message after the hello.
void terminal_machine::join(attachment &result, std::optional<std::uint64_t> offset,
                            viewer_id who) {
    result.resumed = offset.has_value();
    if (offset ? history_.holds(*offset) : history_.start() == 0) {
        result.offset = offset.value_or(0);
        result.replay = history_.from(result.offset);
        return;
    }
    result.gap = result.resumed;
    result.offset = history_.end();
    if (finished_) {
        return;
    }
    const std::string_view screen = screen_.screen();
    if (screen.size() <= result.offset) {
        result.offset -= screen.size();
        result.replay = {screen};
        return;
    }
    terminal_action show{terminal_action::show_screen};
    show.to = who;
    show.data = screen;
    show.offset = result.offset;
    act(show);
}

// Output the page never saw is gone: it gets the screen that output left,
// drawn as output that ends where the held output does (so the offsets it
// counts from the hello stay right). When the screen missed output, or is
// longer than all output so far, a size change also makes full-screen
// programs repaint, and the page's own resize, which follows its attach,
// sets the size back.
void terminal_machine::show_screen(attachment &result) {
    const std::string_view screen = screen_.screen();
    if (screen.size() <= result.offset) {
        result.offset -= screen.size();
        result.replay = {screen};
        if (screen_.complete()) {
            return;
        }
    }
    terminal_action redraw{terminal_action::resize_terminal};
    redraw.columns = columns_;
    redraw.rows = rows_ > 1 ? rows_ - 1 : rows_ + 1;
    act(redraw);
}

void terminal_machine::detach(viewer_id who, bool console_stopping) {
    page *leaving = find(who);
    if (leaving == nullptr) {
        return;
    }
    pages_.erase(pages_.begin() + (leaving - pages_.data()));
    if (who == owner_) {
        end_transfer(transfer_end::cut);
    }
    if (!pages_.empty()) { // a shared session others still watch
        act(terminal_action{terminal_action::show_presence});
        if (every_page_paused() && !paused_) {
            pause_reading();
        }
        return;
    }
    history_.limit(capacity_); // what that page gave up stays given up
    if (console_stopping) {
        hang_up("");
    } else if (finished_ || ended_) {
        end();
    } else if (!resuming_) {
        hang_up("its page left, and resuming is off (grace 0): hanging up");
    } else {
        hold();
    }
}

void terminal_machine::acknowledge_to(viewer_id who, std::uint64_t offset) {
    // In a shared session, the fastest page's acknowledgements bound the
    // history: a slower page that comes back from before them sees the screen.
    if (attached_to(who)) {
        history_.acknowledge_to(offset);
    }
}

void terminal_machine::hold_at_most(viewer_id who, std::size_t bytes) {
    if (attached_to(who)) {
        history_.limit(std::min(bytes, capacity_));
    }
}

void terminal_machine::input(viewer_id who, std::string_view data) {
    const page *typing = find(who);
    if (typing == nullptr || !typing->writer) {
        return;
    }
    if (owner_ != nullptr) {
        // The transfer's own input, unrecorded; any other page's is dropped.
        if (who == owner_) {
            terminal_action write{terminal_action::write_transfer};
            write.data = data;
            act(write);
        }
        return;
    }
    // The writer that typed last sets the size ("latest", as tmux has it).
    if (shared_ && typing->columns != 0 &&
        (typing->columns != columns_ || typing->rows != rows_)) {
        set_size(typing->columns, typing->rows);
    }
    terminal_action write{terminal_action::write_input};
    write.to = who;
    write.data = data;
    act(write);
}

void terminal_machine::resize(viewer_id who, std::uint16_t columns, std::uint16_t rows) {
    page *resizing = find(who);
    if (resizing == nullptr) {
        return;
    }
    if (!shared_) {
        set_size(columns, rows); // the page's own session: whatever its role
        return;
    }
    if (!resizing->writer) {
        return; // a viewer draws the terminal at the writers' size
    }
    resizing->columns = columns;
    resizing->rows = rows;
    if (columns != columns_ || rows != rows_) {
        set_size(columns, rows);
    }
}

void terminal_machine::pause(viewer_id who) {
    page *pausing = find(who);
    if (pausing == nullptr) {
        return;
    }
    pausing->paused = true;
    if (every_page_paused() && !paused_) {
        pause_reading();
    }
}

void terminal_machine::resume(viewer_id who) {
    page *resuming = find(who);
    if (resuming == nullptr) {
        return;
    }
    resuming->paused = false;
    if (resuming->missed) {
        skip_ahead(*resuming);
    }
    if (paused_ && !every_page_paused()) { // during a transfer, only its owner's counts
        resume_reading();
    }
}

void terminal_machine::output_read(std::string_view data) {
    if (owner_ != nullptr) {
        // The transfer's bytes: for its owner alone, never in the session's
        // stream (its offsets, history, screen or recordings).
        terminal_action show{terminal_action::show_transfer_data};
        show.to = owner_;
        show.data = data;
        act(show);
        return;
    }
    // A start sequence offers a transfer to the pages shown it, and each
    // one after it renews the offer; it lapses after offer_lapse bytes
    // without one.
    const bool offer = transfers_allowed_ && writable_ && watch_.saw_start(data);
    if (offer) {
        offer_left_ = offer_lapse;
    } else if (offer_left_ > 0) {
        offer_left_ -= std::min(offer_left_, data.size());
        if (offer_left_ == 0) {
            withdraw_offers();
        }
    }
    stream(data, offer);
}

// Output that joins the session's stream: held for resumes, drawn on the
// screen, and shown to every page that reads; an offer marks the pages shown
// it.
void terminal_machine::stream(std::string_view data, bool offer) {
    history_.append(data);
    if (const std::string_view answers = screen_.output(data); !answers.empty()) {
        terminal_action write{terminal_action::write_answers};
        write.data = answers;
        act(write);
    }
    if (pages_.empty()) {
        pause_when_unread();
        return;
    }
    for (page &each : pages_) {
        // A read that was under way as the last page paused reading goes to
        // all: the window allows for one. Otherwise a paused page misses it.
        if (each.paused && !paused_) {
            each.missed = true;
            continue;
        }
        terminal_action show{terminal_action::show_output};
        show.to = each.who;
        show.data = data;
        act(show);
        each.offered = each.offered || offer;
    }
}

void terminal_machine::command_ended(int status) {
    finished_ = status;
    if (owner_ != nullptr) {
        tell_transfer(owner_, protocol::transfer_answer::over);
        end_transfer(transfer_end::cancelled);
    }
    withdraw_offers();
    if (!pages_.empty()) {
        show_the_end_to_pages_behind();
        terminal_action show{terminal_action::show_finished};
        show.status = status;
        act(show);
    } else if (once_ || shared_) {
        // The once-console's call returns when its command exits; a shared
        // console's next page starts the command anew.
        end();
    }
}

void terminal_machine::transfer(viewer_id who, const protocol::transfer &message,
                                std::string_view user) {
    page *asking = find(who);
    if (asking == nullptr) {
        return;
    }
    if (!message.start) {
        if (who == owner_) {
            end_transfer(transfer_end::done);
        }
        return;
    }
    if (!transfers_allowed_ || !asking->writer || owner_ != nullptr || !asking->offered ||
        finished_) {
        tell_transfer(who, protocol::transfer_answer::over);
        return;
    }
    owner_ = who;
    owner_protocol_ = message.protocol;
    withdraw_offers();
    follow_the_pace();
    tell_transfer(who, protocol::transfer_answer::owned);
    for (const page &each : pages_) {
        if (each.who != who) {
            tell_transfer(each.who, protocol::transfer_answer::taken);
        }
    }
    note_ = transfer_start_note(user, message);
    stream_note();
    transfer_line_ = transfer_words(message) +
                     (message.protocol == protocol::transfer_protocol::zmodem ? " by ZMODEM"
                                                                              : " by trzsz");
    terminal_action log{terminal_action::log_transfer};
    log.to = who;
    log.reason = transfer_line_;
    act(log);
}

// The transfer is over: the terminal's output joins the session's stream
// again, after the closing note; a program whose page left is told to give up.
void terminal_machine::end_transfer(transfer_end how) {
    if (how == transfer_end::cut) {
        terminal_action abort{terminal_action::write_transfer};
        abort.data = transfer_abort(owner_protocol_);
        act(abort);
    }
    owner_ = nullptr;
    watch_.reset();
    follow_the_pace();
    note_ = transfer_end_note(how);
    stream_note();
    transfer_line_ = note_.substr(6, note_.size() - 8); // without the breaks and the arrow
    terminal_action log{terminal_action::log_transfer};
    log.reason = transfer_line_;
    act(log);
}

// A note joins the stream as output would, and the recordings with it (the
// terminal session records the terminal's own output as it reads it).
void terminal_machine::stream_note() {
    terminal_action record{terminal_action::record_output};
    record.data = note_;
    act(record);
    stream(note_);
}

void terminal_machine::tell_transfer(viewer_id to, protocol::transfer_answer answer) {
    terminal_action tell{terminal_action::tell_transfer};
    tell.to = to;
    tell.answer = answer;
    act(tell);
}

// Reading goes at the pace of the pages that set it (the owner alone during
// a transfer, else the fastest page) as that changes. A session its owner
// left reads on as one without a page does (until the output held fills the
// window): a program blocked writing to a full terminal must read its abort.
void terminal_machine::follow_the_pace() {
    const bool pause = pages_.empty() ? history_.size() >= window_ : every_page_paused();
    if (pause != paused_) {
        paused_ ? resume_reading() : pause_reading();
    }
}

void terminal_machine::withdraw_offers() {
    offer_left_ = 0;
    for (page &each : pages_) {
        each.offered = false;
    }
}

void terminal_machine::input_drained() {
    if (!pages_.empty()) {
        act(terminal_action{terminal_action::show_input_drained});
    }
}

void terminal_machine::grace_ended(std::uint64_t grace) {
    // A timer that fired as it was being disarmed, or one a later hold replaced.
    if (!holding_ || grace != grace_ || ended_ || !pages_.empty()) {
        return;
    }
    holding_ = false;
    if (finished_) {
        end();
        return;
    }
    hang_up("no page returned within the grace period: hanging up");
}

void terminal_machine::stop() { hang_up(""); }

void terminal_machine::set_limits(const session_limits &limits, clock::time_point now) {
    limits_ = limits;
    started_ = last_active_ = now;
}

void terminal_machine::active(clock::time_point now) { last_active_ = now; }

std::optional<terminal_machine::clock::time_point> terminal_machine::limit_due() const {
    std::optional<clock::time_point> due;
    if (ended_) {
        return due;
    }
    if (limits_.session_time) {
        due = started_ + *limits_.session_time;
    }
    if (limits_.idle_timeout) {
        const auto idle_end = last_active_ + *limits_.idle_timeout;
        due = due ? std::min(*due, idle_end) : idle_end;
    }
    return due;
}

void terminal_machine::tick(clock::time_point now) {
    if (ended_) {
        return;
    }
    if (limits_.session_time && now >= started_ + *limits_.session_time) {
        limit_reason_ = "the session reached its time limit of " + spoken(*limits_.session_time) +
                        ": the console hung it up";
    } else if (limits_.idle_timeout && now >= last_active_ + *limits_.idle_timeout) {
        limit_reason_ = "the session was idle for " + spoken(*limits_.idle_timeout) +
                        ": the console hung it up";
    } else {
        return;
    }
    limit_reached(limit_reason_);
}

void terminal_machine::limit_reached(std::string_view why) {
    if (ended_) {
        return;
    }
    if (!pages_.empty()) {
        terminal_action tell{terminal_action::tell_hung_up};
        tell.reason = why;
        act(tell);
        pages_.clear();
    }
    owner_ = nullptr; // the command is hung up: its transfer with it
    hang_up(why);
}

// -- actions ----------------------------------------------------------------

std::optional<terminal_action> terminal_machine::next_action() {
    if (pending_.empty()) {
        return std::nullopt;
    }
    terminal_action action = pending_.front();
    pending_.pop_front();
    return action;
}

// -- helpers ----------------------------------------------------------------

terminal_machine::page *terminal_machine::find(viewer_id who) {
    for (page &each : pages_) {
        if (each.who == who && who != nullptr) {
            return &each;
        }
    }
    return nullptr;
}

// The terminal takes this size; in a shared session every page is told.
void terminal_machine::set_size(std::uint16_t columns, std::uint16_t rows) {
    columns_ = columns;
    rows_ = rows;
    screen_.resize(columns, rows);
    terminal_action size{terminal_action::resize_terminal};
    size.columns = columns;
    size.rows = rows;
    act(size);
    if (!shared_) {
        return;
    }
    terminal_action tell{terminal_action::show_size};
    tell.columns = columns;
    tell.rows = rows;
    act(tell);
}

// A page that missed output gets the screen as it is now, with the offset of
// the output that follows, and live output from there.
void terminal_machine::skip_ahead(page &behind) {
    behind.missed = false;
    terminal_action show{terminal_action::show_screen};
    show.to = behind.who;
    show.data = screen_.screen();
    show.offset = history_.end();
    act(show);
}

// The pages that missed output get the screen the command left before they
// are told it ended: else the last they showed would be the screen from
// before they fell behind. (One screen for all: each action's data stays
// valid until the next event.)
void terminal_machine::show_the_end_to_pages_behind() {
    std::string_view screen;
    for (page &each : pages_) {
        if (!each.missed) {
            continue;
        }
        each.missed = false;
        if (screen.empty()) {
            screen = screen_.screen();
        }
        terminal_action show{terminal_action::show_screen};
        show.to = each.who;
        show.data = screen;
        show.offset = history_.end();
        act(show);
    }
}

std::size_t terminal_machine::viewers() const {
    return static_cast<std::size_t>(
        std::count_if(pages_.begin(), pages_.end(), [](const page &each) { return !each.writer; }));
}

bool terminal_machine::every_page_paused() const {
    if (owner_ != nullptr) {
        // The transfer's output goes to its owner alone: its pace is the terminal's.
        return std::any_of(pages_.begin(), pages_.end(),
                           [this](const page &each) { return each.who == owner_ && each.paused; });
    }
    return std::all_of(pages_.begin(), pages_.end(), [](const page &each) { return each.paused; });
}

void terminal_machine::pause_reading() {
    paused_ = true;
    act(terminal_action{terminal_action::pause_reading});
}

void terminal_machine::resume_reading() {
    paused_ = false;
    act(terminal_action{terminal_action::resume_reading});
}

// Nobody reads: once the output nobody has acknowledged fills the window, the
// command blocks until a page returns.
void terminal_machine::pause_when_unread() {
    if (history_.size() >= window_ && !paused_) {
        pause_reading();
    }
}

// No viewer: wait for a page to return.
void terminal_machine::hold() {
    pause_when_unread();
    holding_ = true;
    terminal_action wait{terminal_action::start_grace};
    wait.grace = ++grace_;
    act(wait);
}

void terminal_machine::hang_up(std::string_view why) {
    if (ended_) {
        return;
    }
    terminal_action hang{terminal_action::hang_up};
    hang.reason = why;
    act(hang);
    end();
}

void terminal_machine::end() {
    if (ended_) {
        return;
    }
    ended_ = true;
    if (holding_) {
        holding_ = false;
        act(terminal_action{terminal_action::cancel_grace});
    }
    act(terminal_action{terminal_action::end});
}

} // namespace pelicorn::console
