// Holds back repeats of a kind of log line (see log_limiter.hpp).
#include "log_limiter.hpp"

namespace pelicorn::console {

log_limiter::log_limiter(clock::duration interval, std::size_t max_keys)
    : interval_(interval), max_keys_(max_keys == 0 ? 1 : max_keys) {}

log_limiter::verdict log_limiter::admit(std::string_view key, clock::time_point now) {
    verdict result;
    const auto found = by_key_.find(key);
    if (found != by_key_.end()) {
        entry &open = *found->second;
        if (now < open.opened + interval_) {
            ++open.held_back;
            return result;
        }
        // Its interval is over and the timer has not come round yet.
        if (open.held_back > 0) {
            result.held = summary{open.key, open.held_back};
        }
        order_.splice(order_.end(), order_, found->second);
        open.opened = now;
        open.held_back = 0;
        result.print = true;
        return result;
    }
    if (order_.size() >= max_keys_) {
        result.held = close_front();
    }
    order_.push_back(entry{std::string(key), now, 0});
    by_key_.emplace(order_.back().key, std::prev(order_.end()));
    result.print = true;
    return result;
}

std::optional<log_limiter::summary> log_limiter::close_front() {
    entry &oldest = order_.front();
    by_key_.erase(oldest.key); // before the key it views moves out
    std::optional<summary> result;
    if (oldest.held_back > 0) {
        result = summary{std::move(oldest.key), oldest.held_back};
    }
    order_.pop_front();
    return result;
}

std::vector<log_limiter::summary> log_limiter::expire(clock::time_point now) {
    std::vector<summary> ended;
    // Intervals end in the order they opened: the list is sorted by start.
    while (!order_.empty() && order_.front().opened + interval_ <= now) {
        if (auto closed = close_front()) {
            ended.push_back(std::move(*closed));
        }
    }
    return ended;
}

std::vector<log_limiter::summary> log_limiter::expire_all() {
    std::vector<summary> ended;
    while (!order_.empty()) {
        if (auto closed = close_front()) {
            ended.push_back(std::move(*closed));
        }
    }
    return ended;
}

std::optional<log_limiter::clock::time_point> log_limiter::next_expiry() const {
    if (order_.empty()) {
        return std::nullopt;
    }
    return order_.front().opened + interval_;
}

std::string format_count(std::uint64_t count) {
    std::string digits = std::to_string(count);
    for (std::size_t at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, ",");
    }
    return digits;
}

std::string describe_summary(const log_limiter::summary &summary,
                             log_limiter::clock::duration interval) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
    return summary.key + ": " + format_count(summary.held_back) + " more in the last " +
           std::to_string(seconds) + " s";
}

} // namespace pelicorn::console
