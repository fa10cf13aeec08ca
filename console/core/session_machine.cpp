#include "session_machine.hpp"

#include <algorithm>
#include <limits>

namespace pelicorn::console {

void session_machine::keep_alive(std::chrono::milliseconds ping_interval) {
    ping_interval_ = ping_interval;
    idle_after_ = 2 * ping_interval_;
}

session_machine::session_machine(bool writable, clock::time_point now)
    : writable_(writable), last_heard_(now), last_ping_(now) {}

// -- events -----------------------------------------------------------------

void session_machine::handshake_done(clock::time_point now, bool current_page) {
    if (phase_ != phase::handshake) {
        return;
    }
    last_heard_ = last_ping_ = now;
    if (stopping_) {
        phase_ = phase::closing;
        close_.emplace(protocol::close_code::normal, protocol::close_reason::stopping);
        return;
    }
    if (!current_page) {
        phase_ = phase::closing;
        close_.emplace(protocol::close_code::outdated_page, protocol::close_reason::outdated_page);
        return;
    }
    phase_ = phase::attaching;
    deadline_ = now + attach_limit;
}

void session_machine::handshake_failed() {
    if (phase_ == phase::handshake) {
        phase_ = phase::ended;
    }
}

void session_machine::command_started(std::string hello) {
    has_command_ = true;
    if (phase_ != phase::starting) {
        leave_command_once(); // the connection ended meanwhile
        return;
    }
    phase_ = phase::open;
    send(std::move(hello));
}

void session_machine::foreground_job(bool running) { tell(protocol::encode_job(running)); }

void session_machine::tell(std::string message) {
    if (phase_ != phase::open || message.empty()) {
        return;
    }
    const std::size_t first_waiting = writing_ == writing::message ? 1 : 0;
    const auto stale = std::find_if(queue_.begin() + static_cast<std::ptrdiff_t>(
                                        std::min(first_waiting, queue_.size())),
                                    queue_.end(), [&message](const outgoing &queued) {
                                        return queued.output == 0 &&
                                               queued.bytes.front() == message.front();
                                    });
    if (stale != queue_.end()) {
        queue_.erase(stale);
    }
    send(std::move(message));
}

// A screen larger than a message's limit goes as a screen message with its
// first part, whose offset is where the rest begins, and the rest as output:
// the page reaches the same offset at its end.
void session_machine::screen(std::uint64_t offset, std::string_view screen,
                             clock::time_point now) {
    if (phase_ != phase::open || screen.empty()) {
        return;
    }
    const std::string_view first = screen.substr(0, protocol::max_output);
    const std::string_view rest = screen.substr(first.size());
    send(protocol::encode_screen(offset - rest.size(), first), first.size(), now);
    queued_output_ += first.size();
    output(rest, now);
    screen_end_ = sent_ + queued_output_;
    screen_size_ = screen.size();
}

void session_machine::refuse(std::uint16_t code, std::string_view reason) {
    if (phase_ == phase::starting) {
        close_after_writes(code, reason);
    }
}

void session_machine::taken_over() {
    if (phase_ != phase::open) {
        return;
    }
    drop_waiting_output();
    leave_command_once();
    close_after_writes(protocol::close_code::taken_over,
                       protocol::close_reason::taken_over);
}

void session_machine::hung_up(std::uint16_t code, std::string_view reason) {
    if (phase_ != phase::open) {
        return;
    }
    leave_command_once();
    close_after_writes(code, reason);
}

void session_machine::output(std::string_view data, clock::time_point now) {
    queue_output(protocol::server_type::output, data, now);
}

void session_machine::transfer_data(std::string_view data, clock::time_point now) {
    if (phase_ != phase::open || data.empty()) {
        return;
    }
    const std::uint64_t from = sent_ + queued_output_;
    queue_output(protocol::server_type::transfer_data, data, now);
    transfer_queued_ += data.size();
    if (!transfer_spans_.empty() && transfer_spans_.back().second == from) {
        transfer_spans_.back().second += data.size();
    } else {
        transfer_spans_.emplace_back(from, from + data.size());
    }
}

void session_machine::tell_transfer(protocol::transfer_answer answer) {
    if (phase_ == phase::open) {
        send(protocol::encode_transfer_state(answer));
    }
}

// Terminal bytes, in a message of `type` (output or transfer data): added to
// one of its type still waiting behind the one in flight, else in messages
// within the limit (a screen drawn as output can be larger).
void session_machine::queue_output(protocol::server_type type, std::string_view data,
                                   clock::time_point now) {
    if (phase_ != phase::open || data.empty()) {
        return;
    }
    const std::size_t first_waiting = writing_ == writing::message ? 1 : 0;
    if (queue_.size() > first_waiting && queue_.back().output > 0 &&
        queue_.back().bytes.front() == static_cast<char>(type) &&
        queue_.back().output + data.size() <= protocol::max_output) {
        protocol::append_output(queue_.back().bytes, data);
        queue_.back().output += data.size();
        queued_output_ += data.size();
        return;
    }
    for (std::size_t at = 0; at < data.size(); at += protocol::max_output) {
        const std::string_view piece = data.substr(at, protocol::max_output);
        send(protocol::encode_terminal_bytes(type, piece), piece.size(), now);
        queued_output_ += piece.size();
    }
}

std::uint64_t session_machine::stream_acknowledged() const {
    std::uint64_t transfer = transfer_acknowledged_;
    for (const auto &[from, to] : transfer_spans_) {
        if (from >= acknowledged_) {
            break;
        }
        transfer += std::min(to, acknowledged_) - from;
    }
    return acknowledged_ - transfer;
}

void session_machine::command_finished(std::int32_t status) {
    command_done_ = true;
    if (phase_ == phase::open) {
        send(protocol::encode_exit(status));
        close_after_writes(protocol::close_code::normal, protocol::close_reason::command_exited);
    }
}

void session_machine::input_drained() {
    if (input_paused()) {
        // Nothing could be heard while reading was paused: start counting afresh.
        last_heard_ = std::max(last_heard_, last_ping_);
    }
    input_backlog_ = 0;
}

void session_machine::written(bool ok) {
    const writing finished = writing_;
    writing_ = writing::none;
    if (phase_ == phase::ended) {
        return;
    }
    if (!ok) {
        end("");
        return;
    }
    if (finished == writing::message && !queue_.empty()) {
        sent_ += queue_.front().output;
        queued_output_ -= queue_.front().output;
        queue_.pop_front();
    } else if (finished == writing::close) {
        end(""); // the close handshake is complete
    }
}

void session_machine::message_read(const protocol::client_message &message,
                                   clock::time_point now) {
    read_pending_ = false;
    last_heard_ = now;
    if (phase_ == phase::attaching) {
        attach_read(message);
        return;
    }
    if (phase_ != phase::open) {
        return; // closing: what the client says no longer matters
    }
    if (const auto *input = std::get_if<protocol::input>(&message)) {
        if (writable_ && !command_done_ && !input->data.empty()) {
            input_backlog_ += input->data.size();
            session_action action{session_action::write_input};
            action.data = input->data;
            pending_.push_back(action);
        }
    } else if (const auto *size = std::get_if<protocol::resize>(&message)) {
        session_action action{session_action::resize_terminal};
        action.columns = size->columns;
        action.rows = size->rows;
        pending_.push_back(action);
    } else if (const auto *ack = std::get_if<protocol::ack>(&message)) {
        // A client cannot have processed what was never written to it.
        const std::size_t bytes = std::min<std::uint64_t>(ack->bytes, unacknowledged());
        acknowledged_ += bytes;
        while (!transfer_spans_.empty() && transfer_spans_.front().second <= acknowledged_) {
            transfer_acknowledged_ += transfer_spans_.front().second - transfer_spans_.front().first;
            transfer_spans_.pop_front();
        }
        window_.on_acknowledged(bytes, now, unacknowledged());
    } else if (const auto *transfer = std::get_if<protocol::transfer>(&message)) {
        session_action action{session_action::file_transfer};
        action.transfer = *transfer;
        pending_.push_back(action);
    } else if (const auto *bad = std::get_if<protocol::invalid>(&message)) {
        close_after_writes(bad->code, bad->reason);
    } else if (std::holds_alternative<protocol::attach>(message)) {
        close_after_writes(protocol::close_code::policy, protocol::close_reason::attach_once);
    }
}

void session_machine::attach_read(const protocol::client_message &message) {
    if (const auto *attach = std::get_if<protocol::attach>(&message)) {
        deadline_.reset();
        phase_ = phase::starting;
        session_action action{session_action::start_command};
        action.token = attach->token;
        action.offset = attach->offset;
        pending_.push_back(action);
    } else if (const auto *bad = std::get_if<protocol::invalid>(&message)) {
        close_after_writes(bad->code, bad->reason);
    } else {
        close_after_writes(protocol::close_code::policy, protocol::close_reason::attach_first);
    }
}

void session_machine::text_read(clock::time_point now) {
    read_pending_ = false;
    last_heard_ = now;
    if (phase_ == phase::open || phase_ == phase::attaching) {
        close_after_writes(protocol::close_code::unsupported_data,
                           protocol::close_reason::text_message);
    }
}

void session_machine::read_failed(read_failure why) {
    read_pending_ = false;
    read_done_ = true;
    end(why == read_failure::too_big ? protocol::close_reason::too_big : "");
}

void session_machine::heard(clock::time_point now) { last_heard_ = std::max(last_heard_, now); }

void session_machine::peer_lost() { end("the connection was lost"); }

void session_machine::stop(clock::time_point now) {
    if (phase_ == phase::ended || stopping_) {
        return;
    }
    stopping_ = true;
    // A client that stopped reading can hold a write, and so the close, back
    // for ever: past the deadline the socket is simply closed.
    end_by(now + stop_limit);
    if (phase_ == phase::handshake) {
        return; // the close waits for the handshake's own write to finish
    }
    drop_waiting_output(); // the command's output is moot now
    leave_command_once();
    close_after_writes(protocol::close_code::normal, protocol::close_reason::stopping);
}

void session_machine::stop_now() { end(""); }

void session_machine::tick(clock::time_point now) {
    if (phase_ == phase::ended) {
        return;
    }
    if (!queue_.empty() && now >= queue_.front().queued_at + fill_limit) {
        queue_.front().filled_long_enough = true;
    }
    if (deadline_ && now >= *deadline_) {
        end(phase_ == phase::handshake   ? ""
            : phase_ == phase::attaching ? "no attach message in time"
                                         : "no reply to the close in time");
        return;
    }
    if (phase_ != phase::open && phase_ != phase::closing) {
        return;
    }
    if (input_paused() && phase_ == phase::open) {
        // No read is pending, so pongs cannot be heard; a ping still makes a
        // vanished client's system answer with a reset, and the socket's
        // user timeout ends a silent one.
        if (now - last_ping_ >= ping_interval_) {
            ping_wanted_ = true;
            last_ping_ = now;
        }
        return;
    }
    if (now - last_heard_ >= idle_after_) {
        end("no answer to keep-alive pings");
    } else if (now - std::max(last_heard_, last_ping_) >= ping_interval_) {
        ping_wanted_ = true;
        last_ping_ = now;
    }
}

// -- actions ----------------------------------------------------------------

std::optional<session_action> session_machine::next_action(clock::time_point now) {
    if (!pending_.empty()) {
        session_action action = pending_.front();
        pending_.pop_front();
        return action;
    }
    if (phase_ == phase::ended) {
        return std::nullopt;
    }
    if (has_command_ && !left_ && !command_done_) {
        const bool allowed = output_allowed();
        if (allowed == terminal_paused_) {
            terminal_paused_ = !allowed;
            return session_action{allowed ? session_action::resume_terminal
                                          : session_action::pause_terminal};
        }
    }
    if (can_write() && writing_ == writing::none) {
        if (ping_wanted_) {
            ping_wanted_ = false;
            writing_ = writing::ping;
            return session_action{session_action::start_ping};
        }
        if (!queue_.empty() && !front_still_filling()) {
            writing_ = writing::message;
            session_action action{session_action::start_write};
            action.message = queue_.front().bytes;
            return action;
        }
        if (close_ && !close_started_) {
            close_started_ = true;
            writing_ = writing::close;
            end_by(now + close_limit);
            session_action action{session_action::start_close};
            action.code = close_->first;
            action.reason = close_->second;
            return action;
        }
    }
    if (wants_read()) {
        read_pending_ = true;
        return session_action{session_action::start_read};
    }
    return std::nullopt;
}

std::optional<session_machine::clock::time_point> session_machine::wake_at() const {
    std::optional<clock::time_point> at = deadline_;
    const auto sooner = [&at](clock::time_point t) { at = at ? std::min(*at, t) : t; };
    if (writing_ == writing::none && !queue_.empty() && front_still_filling()) {
        sooner(queue_.front().queued_at + fill_limit);
    }
    if (phase_ == phase::open || phase_ == phase::closing) {
        if (input_paused() && phase_ == phase::open) {
            sooner(last_ping_ + ping_interval_);
        } else {
            sooner(std::max(last_heard_, last_ping_) + ping_interval_);
            sooner(last_heard_ + idle_after_);
        }
    }
    return phase_ == phase::ended ? std::nullopt : at;
}

// -- helpers ----------------------------------------------------------------

void session_machine::send(std::string message, std::size_t output, clock::time_point now) {
    queue_.push_back({std::move(message), output, now});
}

void session_machine::close_after_writes(std::uint16_t code, std::string_view reason) {
    if (phase_ == phase::ended) {
        return;
    }
    phase_ = phase::closing;
    if (!close_) {
        close_.emplace(code, std::string(reason));
    }
}

void session_machine::end(std::string_view why) {
    if (phase_ == phase::ended) {
        return;
    }
    phase_ = phase::ended;
    leave_command_once();
    queue_.clear();
    queued_output_ = 0;
    ping_wanted_ = false;
    session_action action{session_action::shut_down};
    end_reason_ = why;
    action.reason = end_reason_;
    pending_.push_back(action);
}

// A deadline only ever moves closer: a stop during a close handshake leaves
// the handshake's own end in force.
void session_machine::end_by(clock::time_point at) {
    deadline_ = deadline_ ? std::min(*deadline_, at) : at;
}

void session_machine::leave_command_once() {
    if (has_command_ && !left_) {
        left_ = true;
        pending_.emplace_back(session_action::leave_command);
    }
}

void session_machine::drop_waiting_output() {
    const std::size_t keep = writing_ == writing::message ? 1 : 0;
    while (queue_.size() > keep) {
        queued_output_ -= queue_.back().output;
        queue_.pop_back();
    }
}

bool session_machine::front_still_filling() const {
    // Like Nagle's algorithm: while the client still has at least half its
    // window of output to deal with, an output message that is not full waits
    // to be filled, for at most fill_limit, so that a flood reaches the client
    // in a few large messages rather than one per terminal read. Each message
    // costs a page a task, a parse and an acknowledgement of its own. Output
    // after a quiet spell, or that the client is close to running out of,
    // goes at once; the time limit serves clients that acknowledge in batches.
    const outgoing &front = queue_.front();
    return phase_ == phase::open && !command_done_ && !input_paused() && front.output > 0 &&
           front.bytes.front() != static_cast<char>(protocol::server_type::screen) &&
           front.output < protocol::max_output && !front.filled_long_enough &&
           unacknowledged() >= pause_at() / 2;
}

bool session_machine::can_write() const {
    return phase_ == phase::open || phase_ == phase::closing;
}

bool session_machine::wants_read() const {
    // The close handshake reads the client's reply itself; a read started
    // behind it would only wait, and would not survive its timeout.
    if (read_pending_ || read_done_ || writing_ == writing::close) {
        return false;
    }
    return phase_ == phase::closing || phase_ == phase::attaching ||
           (phase_ == phase::open && !input_paused());
}

bool session_machine::output_allowed() const {
    // While reading is paused for the input to drain, acknowledgements cannot
    // arrive; waiting for them would stall a paste whose echo fills the
    // terminal. The socket's own pace bounds the output then: one message in
    // flight and one being filled.
    if (input_paused()) {
        const std::size_t in_flight =
            writing_ == writing::message && !queue_.empty() ? queue_.front().output : 0;
        return queued_output_ == in_flight;
    }
    const std::size_t in_use = unacknowledged() + queued_output_ - screen_allowance();
    return in_use < (terminal_paused_ ? resume_below() : pause_at());
}

std::size_t session_machine::screen_allowance() const {
    // A client that skipped ahead gets the whole screen, which may be larger
    // than its window (a window shrinks while its client is stalled, a screen
    // with scrollback does not). Counted in full, it would pause the client
    // again at once, so that it missed the output after the screen and got
    // another screen instead of live output. So the latest screen is let in
    // beside the window until it is acknowledged.
    if (acknowledged_ >= screen_end_) {
        return 0;
    }
    const std::uint64_t unacknowledged_screen =
        std::min<std::uint64_t>(screen_size_, screen_end_ - acknowledged_);
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(unacknowledged_screen, unacknowledged() + queued_output_));
}

std::size_t session_machine::output_worth_holding() const {
    return input_paused() ? 2 * pause_at() + protocol::max_output
                          : std::numeric_limits<std::size_t>::max();
}

// The flow-control window: output bytes written or queued and not yet
// acknowledged at which reading the terminal pauses, and below which it
// resumes; sized from how fast this client acknowledges.
std::size_t session_machine::pause_at() const { return window_.pause_at(); }
std::size_t session_machine::resume_below() const { return window_.resume_below(); }

} // namespace pelicorn::console
