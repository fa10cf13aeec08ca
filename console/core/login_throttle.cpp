// Slows down password guessing per client (see login_throttle.hpp).
#include "login_throttle.hpp"

#include <algorithm>

namespace pelicorn::console {

// Keeps a level for each client, raised by a failure and lowered by quiet time, and turns it into
// a wait that doubles per level up to a ceiling. failure() records a wrong credential and sets
// when the wait ends; wait_left() only reads that time, so it is the one to ask before a check.
login_throttle::login_throttle(login_limits limits)
    : limits_(limits), top_level_(1), clients_(limits.max_clients) {
    // With the default limits the delays run 100, 200, 400, 800, 1600, 3200, then 4000 ms, so this
    // stops at 7. The bound of 64 ends the loop when first_delay is zero, which doubling never
    // raises.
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
    record &client_record = clients_.use(client, record{0, now, now});
    // A now earlier than the last failure counts as no quiet time.
    const auto quiet = std::max(now - client_record.last_failure, clock::duration::zero());
    const long long decayed = limits_.decay > clock::duration::zero()
                                  ? static_cast<long long>(quiet / limits_.decay)
                                  : static_cast<long long>(client_record.level);
    // Comparing first keeps the unsigned subtraction from wrapping. At level 4 after 12 s of quiet
    // with a 5 s decay, two levels go, 2 are kept, and this failure makes it 3: a 400 ms wait.
    const unsigned kept = decayed >= static_cast<long long>(client_record.level)
                              ? 0
                              : client_record.level - static_cast<unsigned>(decayed);
    client_record.level = std::min(top_level_, kept + 1);
    client_record.last_failure = std::max(client_record.last_failure, now);
    const clock::duration wait = delay_at(client_record.level);
    // A shorter new wait never brings an earlier, later end forward.
    client_record.wait_end = std::max(client_record.wait_end, now + wait);
    return wait;
}

login_throttle::clock::duration login_throttle::wait_left(std::string_view client,
                                                          clock::time_point now) const {
    const record *client_record = clients_.find(client);
    if (client_record == nullptr || now >= client_record->wait_end) {
        return clock::duration::zero();
    }
    return client_record->wait_end - now;
}

void login_throttle::forget_quiet(clock::time_point now) {
    // A client quiet long enough to have decayed to nothing starts afresh
    // anyway; clients are used in the order they fail, so they come first.
    clients_.forget_oldest_while([&](const record &quiet) {
        // At level 3 with a 5 s decay, a record goes after 15 s.
        return now - quiet.last_failure >= limits_.decay * quiet.level;
    });
}

} // namespace pelicorn::console
