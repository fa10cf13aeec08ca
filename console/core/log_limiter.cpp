// Holds back repeats of a kind of log line (see log_limiter.hpp).
#include "log_limiter.hpp"

namespace pelicorn::console {

log_limiter::log_limiter(clock::duration interval, std::size_t max_keys, std::size_t per_kind)
    : interval_(interval), max_keys_(max_keys < 2 ? 2 : max_keys),
      per_kind_(per_kind == 0 ? 1 : per_kind) {}

log_limiter::verdict log_limiter::admit(std::string_view kind, std::string_view client,
                                        clock::time_point now) {
    verdict result;
    if (client.empty()) {
        const std::string key(kind);
        if (entry *open = find_open(key, now, result)) {
            ++open->held_back;
        } else {
            open_entry(key, now, result);
            result.print = true;
        }
        return result;
    }
    std::string client_key = std::string(kind) + " from " + std::string(client);
    if (entry *open = find_open(client_key, now, result)) {
        ++open->held_back;
        return result;
    }
    // This client's first line of the kind: printed while the kind has room.
    const std::string kind_key = std::string(kind) + " from other clients";
    entry *all = find_open(kind_key, now, result);
    if (all == nullptr) {
        all = &open_entry(kind_key, now, result);
        all->printed = 0;
    }
    if (all->printed >= per_kind_) {
        ++all->held_back;
        return result;
    }
    ++all->printed;
    open_entry(std::move(client_key), now, result);
    result.print = true;
    return result;
}

// The entry of `key` whose interval is still open at now; one whose interval
// is over (and the timer has not come round yet) is closed first.
log_limiter::entry *log_limiter::find_open(const std::string &key, clock::time_point now,
                                           verdict &result) {
    const auto found = by_key_.find(key);
    if (found == by_key_.end()) {
        return nullptr;
    }
    if (now < found->second->opened + interval_) {
        return &*found->second;
    }
    close(found->second, result);
    return nullptr;
}

log_limiter::entry &log_limiter::open_entry(std::string key, clock::time_point now,
                                            verdict &result) {
    if (order_.size() >= max_keys_) {
        close(order_.begin(), result);
    }
    order_.push_back(entry{std::move(key), now, 0});
    by_key_.emplace(order_.back().key, std::prev(order_.end()));
    return order_.back();
}

void log_limiter::close(std::list<entry>::iterator which, verdict &result) {
    by_key_.erase(which->key); // before the key it views moves out
    if (which->held_back > 0) {
        result.held.push_back(summary{std::move(which->key), which->held_back});
    }
    order_.erase(which);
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
