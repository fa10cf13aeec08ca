/*
 * Holds weak pointers keyed by raw address, so the registry never keeps a connection alive; a stop
 * locks the entries that still can be locked, then calls each one.
 */
#include "net/connection_registry.hpp"

namespace pelicorn::console {

void connection_registry::join(connection *key, std::weak_ptr<connection> value) {
    connections_[key] = std::move(value);
}

void connection_registry::leave(connection *key) { connections_.erase(key); }

void connection_registry::stop_all() {
    // Set before the loop, so handlers that a stop sets off already see it.
    stopping_ = true;
    for (auto &c : live()) {
        c->stop();
    }
}

void connection_registry::stop_all_now() {
    for (auto &c : live()) {
        c->stop_now();
    }
}

std::vector<std::shared_ptr<connection>> connection_registry::live() {
    // Copied first: stopping may end connections, which leave the map.
    std::vector<std::shared_ptr<connection>> alive;
    for (auto &entry : connections_) {
        if (auto c = entry.second.lock()) {
            alive.push_back(std::move(c));
        }
    }
    return alive;
}

} // namespace pelicorn::console
