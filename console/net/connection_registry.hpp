// The live connections of one console, so that a stop reaches them all (as
// the connection manager of Asio's HTTP server example does).
#pragma once

#include <map>
#include <memory>
#include <vector>

namespace pelicorn::console {

/// Something a stop must reach: an HTTP or WebSocket connection.
class connection {
public:
    virtual ~connection() = default;
    /// Ends the connection soon (a graceful close where the protocol has one).
    virtual void stop() = 0;
    /// Ends the connection at once, without a goodbye.
    virtual void stop_now() = 0;
};

/// The connections alive now; each joins as it starts and leaves as it goes.
class connection_registry {
public:
    /// Registers a live connection so that stop_all() reaches it.
    void join(connection *key, std::weak_ptr<connection> value);
    /// Forgets a connection (called from its destructor).
    void leave(connection *key);
    /// Stops every connection; from now on, stopping() is true.
    void stop_all();
    /// Ends every connection at once.
    void stop_all_now();
    /// True once stop_all() has been called: what is read now is not served.
    bool stopping() const { return stopping_; }
    /// True when no connection is left.
    bool empty() const { return connections_.empty(); }

private:
    std::vector<std::shared_ptr<connection>> live();

    std::map<connection *, std::weak_ptr<connection>> connections_; ///< live connections
    bool stopping_ = false;                                          ///< stop_all() has run
};

} // namespace pelicorn::console
