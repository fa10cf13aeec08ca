// Slows down password guessing: after each wrong credential, a client waits
// longer than after the last before any credential of its is checked again.
#pragma once

#include "client_table.hpp"

#include <chrono>
#include <cstddef>
#include <string_view>

namespace pelicorn::console {

/// How hard login_throttle slows guessing down.
struct login_limits {
    using duration = std::chrono::steady_clock::duration;
    duration first_delay = std::chrono::milliseconds(100); ///< the wait after the first failure
    duration longest_delay = std::chrono::seconds(4);      ///< no wait is longer
    duration decay = std::chrono::seconds(5);              ///< quiet time that halves the wait
    std::size_t max_clients = 4096;                        ///< clients remembered at once
};

/// The waits after wrong credentials, per client. After a client's first
/// wrong credential it waits first_delay, after each further one twice as
/// long as the last time, up to longest_delay; every `decay` without a
/// failure takes one doubling back. While a client waits, none of its
/// credentials is checked (the server answers 429 at once), so however it
/// times its requests, a client gets at most one check per wait: every
/// answer comes at once, and its timing tells nothing about the credential.
/// Pure: the caller passes the time. Memory is bounded: past max_clients
/// clients the one quiet for longest is forgotten.
class login_throttle {
public:
    using clock = std::chrono::steady_clock;

    explicit login_throttle(login_limits limits = {});

    /// A wrong credential from client (a client_key) at now: how long the
    /// client now waits before a credential of its is checked again.
    clock::duration failure(std::string_view client, clock::time_point now);
    /// How long client still waits at now (zero: its credentials are checked).
    clock::duration wait_left(std::string_view client, clock::time_point now) const;
    /// Clients remembered.
    std::size_t size() const { return clients_.size(); }

private:
    struct record {
        unsigned level;                  ///< doublings earned, 1 after the first failure
        clock::time_point last_failure;  ///< when it last failed
        clock::time_point wait_end;      ///< no credential of its is checked before then
    };

    void forget_quiet(clock::time_point now);
    clock::duration delay_at(unsigned level) const;

    login_limits limits_;            ///< the delays
    unsigned top_level_;             ///< the level whose delay reaches longest_delay
    client_table<record> clients_;   ///< clients, the one quiet for longest first
};

} // namespace pelicorn::console
