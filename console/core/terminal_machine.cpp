// The decisions of one terminal session (see terminal_machine.hpp).
#include "terminal_machine.hpp"

#include <algorithm>

namespace pelicorn::console {

terminal_machine::terminal_machine(bool writable, bool once, std::size_t capacity,
                                   std::size_t window, bool resuming)
    : writable_(writable), once_(once), resuming_(resuming), window_(window), capacity_(capacity),
      history_(capacity) {}

// -- events -----------------------------------------------------------------

terminal_machine::attachment terminal_machine::attach(viewer_id who, std::uint64_t offset) {
    const bool resumed = attached_before_;
    if (!resumed) {
        offset = 0; // a new session: whatever the client held belongs to another
    }
    attached_before_ = true;
    const viewer_id previous = viewer_;
    viewer_ = who;
    if (holding_) {
        holding_ = false;
        act(terminal_action{terminal_action::cancel_grace});
    }
    // The old viewer is told after the new one is in place: it leaves as it
    // is told, and must find the session no longer its own.
    if (previous != nullptr && previous != who) {
        act(terminal_action{terminal_action::tell_taken_over});
    }

    history_.limit(capacity_); // the viewer before may have held less
    const output_history::resume_point from = history_.resume(offset);
    attachment result;
    result.resumed = resumed;
    result.gap = from.gap;
    result.offset = from.offset;
    result.replay = history_.from(from.offset);
    result.finished = finished_;
    result.hello_flags = (writable_ ? protocol::hello_flag::writable : 0) |
                         (resumed ? protocol::hello_flag::resumed : 0) |
                         (resumed && from.gap ? protocol::hello_flag::gap : 0);
    if (result.gap && !finished_) {
        show_screen(result);
    }
    if (paused_) {
        resume_reading(); // the connection's flow control decides from here
    }
    return result;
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
    if (!attached_to(who)) {
        return;
    }
    viewer_ = nullptr;
    history_.limit(capacity_); // what that viewer gave up stays given up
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
    if (attached_to(who)) {
        terminal_action write{terminal_action::write_input};
        write.data = data;
        act(write);
    }
}

void terminal_machine::resize(viewer_id who, std::uint16_t columns, std::uint16_t rows) {
    if (attached_to(who)) {
        columns_ = columns;
        rows_ = rows;
        screen_.resize(columns, rows);
        terminal_action size{terminal_action::resize_terminal};
        size.columns = columns;
        size.rows = rows;
        act(size);
    }
}

void terminal_machine::pause(viewer_id who) {
    if (attached_to(who)) {
        pause_reading();
    }
}

void terminal_machine::resume(viewer_id who) {
    if (attached_to(who)) {
        resume_reading();
    }
}

void terminal_machine::output_read(std::string_view data) {
    history_.append(data);
    screen_.output(data);
    if (viewer_ != nullptr) {
        terminal_action show{terminal_action::show_output};
        show.data = data;
        act(show);
    } else {
        pause_when_unread();
    }
}

void terminal_machine::command_ended(int status) {
    finished_ = status;
    if (viewer_ != nullptr) {
        terminal_action show{terminal_action::show_finished};
        show.status = status;
        act(show);
    } else if (once_) {
        end(); // the once-console's call returns when its command exits
    }
}

void terminal_machine::input_drained() {
    if (viewer_ != nullptr) {
        act(terminal_action{terminal_action::show_input_drained});
    }
}

void terminal_machine::grace_ended(std::uint64_t grace) {
    // A timer that fired as it was being disarmed, or one a later hold replaced.
    if (!holding_ || grace != grace_ || ended_ || viewer_ != nullptr) {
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

void terminal_machine::limit_reached(std::string_view why) {
    if (ended_) {
        return;
    }
    if (viewer_ != nullptr) {
        terminal_action tell{terminal_action::tell_hung_up};
        tell.reason = why;
        act(tell);
        viewer_ = nullptr;
    }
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
