// Counts open connections per client, so that no one client address can hold
// every descriptor the process has and lock everyone else out.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pelicorn::console {

/// How many connections one client may hold open.
struct connection_limits {
    /// Open connections one client (a client_key: an IPv4 address, an IPv6
    /// /64) may hold at once.
    std::size_t per_client = 256;
    /// Descriptors kept back for clients with no connection open: a client
    /// that holds one already is refused once fewer than this are left (the
    /// listener takes an eighth of the descriptor limit when that is fewer).
    std::size_t reserve = 32;
};

class connection_counter;

/// One admitted connection, counted until this is destroyed. Moves with the
/// connection (from its HTTP session to its WebSocket session).
class connection_slot {
public:
    connection_slot() = default;
    connection_slot(std::shared_ptr<connection_counter> counter, std::string client);
    connection_slot(connection_slot &&other) noexcept = default;
    connection_slot &operator=(connection_slot &&other) noexcept;
    connection_slot(const connection_slot &) = delete;
    connection_slot &operator=(const connection_slot &) = delete;
    ~connection_slot();

    /// The client this connection is counted against.
    const std::string &client() const { return client_; }
    /// Why the connection may not be counted against `client` (the client
    /// that a trusted proxy's request names), as connection_counter::reason
    /// says it: that client holds its share already. Empty when it may.
    std::string refusal_to_move(const std::string &client) const;
    /// Counts the connection against `client` from now on, which
    /// refusal_to_move() allowed.
    void move_to(const std::string &client);

private:
    void release();

    std::shared_ptr<connection_counter> counter_; ///< null once released or moved from
    std::string client_;                          ///< the client's key
};

/// The open connections of each client. Pure: the caller says how many
/// descriptors are left. Memory is bounded by the connections open.
class connection_counter : public std::enable_shared_from_this<connection_counter> {
public:
    /// Why a connection was not admitted.
    enum class refusal {
        none,          ///< admitted
        client_full,   ///< the client holds per_client connections already
        reserve_only,  ///< few descriptors are left, and the client holds one already
    };

    explicit connection_counter(connection_limits limits = {}, bool cap_per_client = true);

    /// A new connection from `client`, with `descriptors_left` descriptors
    /// free besides its own. Admitted: counted, and returned in `slot`. A
    /// `proxy` (a trusted one) carries other clients' connections, each
    /// counted against its own client once a request names it
    /// (connection_slot::move_to): it is held to the reserve alone.
    refusal admit(const std::string &client, std::size_t descriptors_left, connection_slot &slot,
                  bool proxy = false);
    /// Why a connection was refused, for the log: "256 connections from its
    /// address are open already".
    std::string reason(refusal why) const;
    /// Connections open from `client`.
    std::size_t open(std::string_view client) const;
    /// Clients with a connection open.
    std::size_t clients() const { return open_.size(); }

private:
    friend class connection_slot;
    void release(const std::string &client);
    refusal move_refusal(const std::string &to) const;
    void move(const std::string &from, const std::string &to);

    connection_limits limits_;                          ///< the caps
    bool cap_per_client_;                               ///< false: one key speaks for everyone (a UNIX socket)
    std::unordered_map<std::string, std::size_t> open_; ///< open connections per client, none zero
};

} // namespace pelicorn::console
