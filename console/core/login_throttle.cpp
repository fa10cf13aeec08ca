// Slows down password guessing per client (see login_throttle.hpp).
#include "login_throttle.hpp"

#include <algorithm>

namespace pelicorn::console {

login_throttle::login_throttle(login_limits limits)
    : limits_(limits), top_level_(1) {
    limits_.max_clients = std::max<std::size_t>(1, limits_.max_clients);
    while (delay_at(top_level_) < limits_.longest_delay && top_level_ < 64) {
        ++top_level_;
    }
}

login_throttle::clock::duration login_throttle::delay_at(unsigned level) const {
    clock::duration delay = limits_.first_delay;
    for (unsigned i = 1; i < level && delay < limits_.longest_delay; ++i) {
        delay *= 2;
    }
    return std::min(delay, limits_.longest_delay);
}

login_throttle::clock::duration login_throttle::failure(std::string_view client,
                                                        clock::time_point now) {
    forget_quiet(now);
    auto found = by_client_.find(client);
    if (found == by_client_.end()) {
        if (order_.size() >= limits_.max_clients) {
            by_client_.erase(order_.front().client);
            order_.pop_front();
        }
        order_.push_back(record{std::string(client), 0, now, now});
        found = by_client_.emplace(order_.back().client, std::prev(order_.end())).first;
    }
    record &client_record = *found->second;
    const auto quiet = std::max(now - client_record.last_failure, clock::duration::zero());
    const long long decayed = limits_.decay > clock::duration::zero()
                                  ? static_cast<long long>(quiet / limits_.decay)
                                  : static_cast<long long>(client_record.level);
    const unsigned kept = decayed >= static_cast<long long>(client_record.level)
                              ? 0
                              : client_record.level - static_cast<unsigned>(decayed);
    client_record.level = std::min(top_level_, kept + 1);
    client_record.last_failure = std::max(client_record.last_failure, now);
    order_.splice(order_.end(), order_, found->second);
    const clock::duration wait = delay_at(client_record.level);
    client_record.wait_end = std::max(client_record.wait_end, now + wait);
    return wait;
}

login_throttle::clock::duration login_throttle::wait_left(std::string_view client,
                                                          clock::time_point now) const {
    const auto found = by_client_.find(client);
    if (found == by_client_.end() || now >= found->second->wait_end) {
        return clock::duration::zero();
    }
    return found->second->wait_end - now;
}

void login_throttle::forget_quiet(clock::time_point now) {
    // A client quiet long enough to have decayed to nothing starts afresh
    // anyway; the list is sorted by last failure, so they are at its front.
    while (!order_.empty() &&
           now - order_.front().last_failure >= limits_.decay * order_.front().level) {
        by_client_.erase(order_.front().client);
        order_.pop_front();
    }
}

} // namespace pelicorn::console
