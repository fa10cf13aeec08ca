// A record per client, at most a fixed number of them: what the console
// remembers about each client (its waits after wrong credentials, its failed
// TLS handshakes) must not grow with the addresses an attacker can use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pelicorn::console {

/// Records per client (a client_key), kept in the order they were last
/// used, at most max_clients of them. Each user keeps its own rule for what
/// may be forgotten: a new client past the bound pushes out the one used
/// longest ago, unless the caller made room first (forget_if,
/// forget_oldest_while, forget_least).
template <typename Record>
class client_table {
public:
    explicit client_table(std::size_t max_clients)
        : max_clients_(std::max<std::size_t>(1, max_clients)) {}
    // The index holds views of the records' own strings.
    client_table(const client_table &) = delete;
    client_table &operator=(const client_table &) = delete;

    /// client's record, or null when it has none.
    Record *find(std::string_view client) {
        const auto found = by_client_.find(client);
        return found == by_client_.end() ? nullptr : &found->second->record;
    }
    const Record *find(std::string_view client) const {
        const auto found = by_client_.find(client);
        return found == by_client_.end() ? nullptr : &found->second->record;
    }

    /// client's record, now the one used last; `fresh` when it had none.
    Record &use(std::string_view client, const Record &fresh) {
        const auto found = by_client_.find(client);
        if (found != by_client_.end()) {
            order_.splice(order_.end(), order_, found->second);
            return found->second->record;
        }
        if (full()) {
            forget_entry(order_.begin());
        }
        order_.push_back(entry{std::string(client), fresh});
        by_client_.emplace(order_.back().client, std::prev(order_.end()));
        return order_.back().record;
    }

    /// Forgets client's record, if it has one.
    void forget(std::string_view client) {
        const auto found = by_client_.find(client);
        if (found != by_client_.end()) {
            forget_entry(found->second);
        }
    }
    /// Forgets every record `forgettable` says may go.
    template <typename Predicate>
    void forget_if(Predicate forgettable) {
        for (auto it = order_.begin(); it != order_.end();) {
            it = forgettable(it->record) ? forget_entry(it) : std::next(it);
        }
    }
    /// Forgets records from the one used longest ago while `forgettable`
    /// says it may go.
    template <typename Predicate>
    void forget_oldest_while(Predicate forgettable) {
        while (!order_.empty() && forgettable(order_.front().record)) {
            forget_entry(order_.begin());
        }
    }
    /// Forgets the record that is least by `less`, if there is one.
    template <typename Less>
    void forget_least(Less less) {
        const auto least = std::min_element(order_.begin(), order_.end(),
                                            [&](const entry &a, const entry &b) {
                                                return less(a.record, b.record);
                                            });
        if (least != order_.end()) {
            forget_entry(least);
        }
    }

    /// Whether a new client would push another out.
    bool full() const { return order_.size() >= max_clients_; }
    /// Clients remembered.
    std::size_t size() const { return order_.size(); }

private:
    struct entry {
        std::string client; ///< the client's key
        Record record;      ///< what is remembered of it
    };
    using position = typename std::list<entry>::iterator;

    position forget_entry(position it) {
        by_client_.erase(it->client);
        return order_.erase(it);
    }

    std::size_t max_clients_;                                 ///< clients remembered at once
    std::list<entry> order_;                                  ///< the one used longest ago first
    std::unordered_map<std::string_view, position> by_client_; ///< into order_, keyed by its strings
};

} // namespace pelicorn::console
