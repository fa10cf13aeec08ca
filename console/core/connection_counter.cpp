// Counts open connections per client (see connection_counter.hpp).
#include "connection_counter.hpp"

#include <utility>

namespace pelicorn::console {

// Counts nothing itself: admit() has already added the connection to the client's count, and the
// slot takes over the duty to give it back.
connection_slot::connection_slot(std::shared_ptr<connection_counter> counter, std::string client)
    : counter_(std::move(counter)), client_(std::move(client)) {}

connection_slot &connection_slot::operator=(connection_slot &&other) noexcept {
    if (this != &other) {
        // The connection held until now is given back before its counter pointer is overwritten,
        // or its count would never fall. The move leaves the other slot's pointer null, so its
        // destructor releases nothing.
        release();
        counter_ = std::move(other.counter_);
        client_ = std::move(other.client_);
    }
    return *this;
}

connection_slot::~connection_slot() { release(); }

std::string connection_slot::refusal_to_move(const std::string &client) const {
    // This connection is already in its own client's count, so without this test a client at its
    // cap would be refused over a connection it holds.
    if (!counter_ || client == client_) {
        return {};
    }
    return counter_->reason(counter_->move_refusal(client));
}

void connection_slot::move_to(const std::string &client) {
    if (!counter_ || client == client_) {
        return;
    }
    counter_->move(client_, client);
    client_ = client;
}

void connection_slot::release() {
    if (counter_) {
        counter_->release(client_);
        counter_.reset();
    }
}

connection_counter::connection_counter(connection_limits limits, bool cap_per_client)
    : limits_(limits), cap_per_client_(cap_per_client) {}

connection_counter::refusal connection_counter::admit(const std::string &client,
                                                      std::size_t descriptors_left,
                                                      connection_slot &slot, bool proxy) {
    // `held` leaves out the new connection: with per_client at 256, a client holding 255 is
    // admitted and one holding 256 is refused.
    const std::size_t held = open(client);
    if (cap_per_client_ && !proxy && held >= limits_.per_client) {
        return refusal::client_full;
    }
    // The last descriptors go only to clients that hold none: whoever opens
    // connections by the thousand cannot take the one another client needs.
    if (held > 0 && descriptors_left < limits_.reserve) {
        return refusal::reserve_only;
    }
    // The count goes up first, then the assignment releases whatever `slot` held before.
    // shared_from_this() needs a counter owned by a shared_ptr, and the slot's pointer keeps that
    // counter alive.
    ++open_[client];
    slot = connection_slot(shared_from_this(), client);
    return refusal::none;
}

connection_counter::refusal connection_counter::move_refusal(const std::string &to) const {
    // The reserve plays no part here, as a move takes no new descriptor.
    return cap_per_client_ && open(to) >= limits_.per_client ? refusal::client_full
                                                              : refusal::none;
}

void connection_counter::move(const std::string &from, const std::string &to) {
    release(from);
    ++open_[to];
}

std::string connection_counter::reason(refusal why) const {
    switch (why) {
    case refusal::client_full:
        return std::to_string(limits_.per_client) +
               " connections from its address are open already";
    case refusal::reserve_only:
        return "descriptors are running out, and the last ones are kept for new clients";
    case refusal::none:
        break;
    }
    return {};
}

std::size_t connection_counter::open(std::string_view client) const {
    const auto found = open_.find(std::string(client));
    return found == open_.end() ? 0 : found->second;
}

void connection_counter::release(const std::string &client) {
    const auto found = open_.find(client);
    // An entry goes when it reaches zero, as clients() counts the entries.
    if (found != open_.end() && --found->second == 0) {
        open_.erase(found);
    }
}

} // namespace pelicorn::console
