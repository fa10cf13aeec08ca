// Bounds what one client can make the console spend on TLS handshakes that
// never succeed: each handshake a client begins is counted against it until
// it succeeds, and a client with too many counted is closed before its next
// one costs anything.
#pragma once

#include "client_table.hpp"

#include <chrono>
#include <cstddef>
#include <string_view>

namespace pelicorn::console {

/// How many failed or unfinished handshakes a client may have.
struct handshake_limits {
    using duration = std::chrono::steady_clock::duration;
    std::size_t burst = 16; ///< handshakes counted at once (a browser opens a few at a time)
    duration refill = std::chrono::seconds(1); ///< each counted one expires after this
    std::size_t max_clients = 4096;                   ///< clients remembered at once
};

/// The handshakes counted against each client (a client_key): a handshake
/// is counted from its beginning until it succeeds, and every `refill` one
/// counted handshake is forgotten, so a client whose handshakes fail (a junk
/// certificate chain, a wrong certificate, one never finished) gets `burst`
/// of them at once and one per `refill` after that, whatever it sends,
/// while a client whose handshakes succeed is never held back. Pure: the
/// caller passes the time. Memory is bounded: a client with nothing counted
/// is forgotten, and past max_clients the one nearest to that is.
class handshake_budget {
public:
    using clock = std::chrono::steady_clock;

    explicit handshake_budget(handshake_limits limits = {});

    /// A handshake from client at now: true when it may go ahead (it then
    /// counts until it succeeds); false when the connection is to be closed
    /// before it.
    bool begin(std::string_view client, clock::time_point now);
    /// The handshake client began has succeeded: it no longer counts.
    void succeeded(std::string_view client, clock::time_point now);
    /// Clients remembered.
    std::size_t size() const { return whole_at_.size(); }

private:
    void make_room(clock::time_point now);

    handshake_limits limits_; ///< the budget
    /// When each client remembered has nothing counted any more: counted
    /// handshakes are (whole_at - now) / refill, rounded up.
    client_table<clock::time_point> whole_at_;
};

} // namespace pelicorn::console
