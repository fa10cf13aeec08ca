// The log for lines that can repeat many times a second (see limited_log.hpp).
#include "system/limited_log.hpp"

#include "system/log.hpp"

namespace pelicorn::console {

limited_log::limited_log(net::io_context &context) : limiter_(interval), timer_(context) {}

// Counts held back from an interval that is over are printed before the new line, which keeps the
// log in order.
void limited_log::log(std::string_view kind, std::string_view client, std::string_view line) {
    if (stopped_) {
        log_line(line);
        return;
    }
    const auto verdict = limiter_.admit(kind, client, log_limiter::clock::now());
    print(verdict.held);
    if (verdict.print) {
        log_line(line);
    }
    schedule();
}

void limited_log::stop() {
    // Set before the cancel, so that a timer handler already on its way does nothing.
    stopped_ = true;
    timer_.cancel();
    print(limiter_.expire_all());
}

void limited_log::schedule() {
    const auto due = limiter_.next_expiry();
    // One wait at a time is enough, since on_timer schedules the next while any interval is open.
    if (timer_armed_ || !due) {
        return;
    }
    timer_armed_ = true;
    timer_.expires_at(*due);
    timer_.async_wait([this](beast::error_code ec) { on_timer(ec); });
}

void limited_log::on_timer(beast::error_code ec) {
    timer_armed_ = false;
    if (ec || stopped_) {
        return;
    }
    // Clears out the finished intervals first, so that schedule sees only those still running.
    print(limiter_.expire(log_limiter::clock::now()));
    schedule();
}

void limited_log::print(const std::vector<log_limiter::summary> &summaries) {
    for (const auto &summary : summaries) {
        log_line(describe_summary(summary, interval));
    }
}

} // namespace pelicorn::console
