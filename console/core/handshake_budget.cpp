// The handshakes counted against each client (see handshake_budget.hpp).
#include "handshake_budget.hpp"

#include <algorithm>
#include <iterator>

namespace pelicorn::console {

handshake_budget::handshake_budget(handshake_limits limits) : limits_(limits) {
    limits_.burst = std::max<std::size_t>(1, limits_.burst);
    limits_.max_clients = std::max<std::size_t>(1, limits_.max_clients);
}

bool handshake_budget::begin(std::string_view client, clock::time_point now) {
    const std::string key(client);
    auto found = whole_at_.find(key);
    if (found == whole_at_.end()) {
        make_room(now);
        found = whole_at_.emplace(key, now).first;
    }
    clock::time_point &whole_at = found->second;
    whole_at = std::max(whole_at, now);
    const auto budget = limits_.refill * static_cast<long long>(limits_.burst);
    if (whole_at - now + limits_.refill > budget) {
        return false;
    }
    whole_at += limits_.refill;
    return true;
}

void handshake_budget::succeeded(std::string_view client, clock::time_point now) {
    const auto found = whole_at_.find(std::string(client));
    if (found == whole_at_.end()) {
        return;
    }
    found->second -= limits_.refill;
    if (found->second <= now) {
        whole_at_.erase(found);
    }
}

void handshake_budget::make_room(clock::time_point now) {
    if (whole_at_.size() < limits_.max_clients) {
        return;
    }
    for (auto entry = whole_at_.begin(); entry != whole_at_.end();) {
        entry = entry->second <= now ? whole_at_.erase(entry) : std::next(entry);
    }
    if (whole_at_.size() >= limits_.max_clients) {
        whole_at_.erase(std::min_element(whole_at_.begin(), whole_at_.end(),
                                         [](const auto &a, const auto &b) {
                                             return a.second < b.second;
                                         }));
    }
}

} // namespace pelicorn::console
