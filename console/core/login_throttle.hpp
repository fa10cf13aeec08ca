// Slows down password guessing: each wrong credential from a client waits
// longer than the last before it is answered.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pelicorn::console {

/// How hard login_throttle slows guessing down.
struct login_limits {
    using duration = std::chrono::steady_clock::duration;
    duration first_delay = std::chrono::milliseconds(100); ///< the first failure's wait
    duration longest_delay = std::chrono::seconds(4);      ///< no failure waits longer
    duration decay = std::chrono::seconds(5);              ///< quiet time that halves the wait
    std::size_t max_clients = 4096;                        ///< clients remembered at once
};

/// The delays before answering wrong credentials, per client. A client's
/// first wrong credential waits first_delay, each further one twice as long
/// as the one before, up to longest_delay; every `decay` without a failure
/// takes one doubling back. The right credential is never delayed: only
/// failures are counted, and only their answers wait. Pure: the caller passes
/// the time and runs the timer. Memory is bounded: past max_clients clients
/// the one quiet for longest is forgotten.
class login_throttle {
public:
    using clock = std::chrono::steady_clock;

    explicit login_throttle(login_limits limits = {});

    /// A wrong credential from client (a client_key) at now: how long to
    /// wait before answering it.
    clock::duration failure(std::string_view client, clock::time_point now);
    /// Clients remembered.
    std::size_t size() const { return order_.size(); }

private:
    struct record {
        std::string client;              ///< the client's key
        unsigned level;                  ///< doublings earned, 1 after the first failure
        clock::time_point last_failure;  ///< when it last failed
    };

    void forget_quiet(clock::time_point now);
    clock::duration delay_at(unsigned level) const;

    login_limits limits_;            ///< the delays
    unsigned top_level_;             ///< the level whose delay reaches longest_delay
    std::list<record> order_;        ///< clients, the one quiet for longest first
    std::unordered_map<std::string_view, std::list<record>::iterator> by_client_; ///< into order_
};

} // namespace pelicorn::console
