// The handshakes counted against each client (see handshake_budget.hpp).
#include "handshake_budget.hpp"

#include <algorithm>
#include <functional>

namespace pelicorn::console {

handshake_budget::handshake_budget(handshake_limits limits)
    : limits_(limits), whole_at_(limits.max_clients) {
    // With a burst of 0 the budget would be 0 and begin() would refuse every handshake.
    limits_.burst = std::max<std::size_t>(1, limits_.burst);
}

bool handshake_budget::begin(std::string_view client, clock::time_point now) {
    if (whole_at_.find(client) == nullptr) {
        // Room is made before use(), which would otherwise push out the client used longest ago,
        // even one with handshakes still counted.
        make_room(now);
    }
    clock::time_point &whole_at = whole_at_.use(client, now);
    whole_at = std::max(whole_at, now);
    const auto budget = limits_.refill * static_cast<long long>(limits_.burst);
    // With a refill of 1 s and a burst of 16, fifteen counted handshakes give 15 + 1 = 16, which
    // passes; with sixteen the sum is 17, and the refusal adds nothing to the count.
    if (whole_at - now + limits_.refill > budget) {
        return false;
    }
    whole_at += limits_.refill;
    return true;
}

void handshake_budget::succeeded(std::string_view client, clock::time_point now) {
    clock::time_point *whole_at = whole_at_.find(client);
    if (whole_at == nullptr) {
        return;
    }
    *whole_at -= limits_.refill;
    if (*whole_at <= now) {
        whole_at_.forget(client);
    }
}

void handshake_budget::make_room(clock::time_point now) {
    if (!whole_at_.full()) {
        return;
    }
    whole_at_.forget_if([now](clock::time_point whole_at) { return whole_at <= now; });
    if (whole_at_.full()) {
        whole_at_.forget_least(std::less<clock::time_point>());
    }
}

} // namespace pelicorn::console
