// The state shared by one serving console: its settings, the live
// connections and processes (so that a stop reaches them all), the once
// policy, and the stop itself.
#pragma once

#include "core/login_throttle.hpp"
#include "core/settings.hpp"
#include "net/net.hpp"
#include "system/limited_log.hpp"

#include <csignal>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pelicorn::console {

class listener;
class pty_process;
class terminal_session;

/// Something the server can stop: a connection.
class connection {
public:
    virtual ~connection() = default;
    /// Ends the connection soon (a graceful close where the protocol has one).
    virtual void stop() = 0;
    /// Ends the connection at once, without a goodbye.
    virtual void stop_now() = 0;
};

/// One serving console.
class server {
public:
    /// Time a WebSocket close handshake may take when the server stops.
    static constexpr std::chrono::seconds stop_close_timeout{2};

    server(net::io_context &context, settings config);
    ~server();
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    /// Opens the listening socket; false with a message on failure.
    bool open(std::string &error);
    /// Logs the address, starts accepting and watching for signals.
    void start();
    /// Stops accepting, closes every connection, hangs up every process.
    void stop();
    /// Ends every connection and kills every process at once (a second
    /// signal during a stop).
    void stop_now();
    /// True once stop() has been called.
    bool stopping() const { return stopping_; }
    /// The signal that stopped the server, or 0.
    int caught_signal() const { return caught_signal_; }

    /// The validated settings.
    const settings &config() const { return config_; }
    /// The io_context everything runs on.
    net::io_context &context() { return context_; }
    /// Whether Host headers must name loopback (bound to a loopback address).
    bool host_check() const { return host_check_; }
    /// The title sent in the hello message.
    const std::string &title() const { return title_; }
    /// The log for lines a client or a shortage can repeat at will.
    limited_log &repeated_log() { return repeated_log_; }
    /// The delays for wrong credentials, per client.
    login_throttle &logins() { return logins_; }

    /// Registers a live connection so that stop() reaches it.
    void join(connection *key, std::weak_ptr<connection> value);
    /// Forgets a connection (called from its destructor).
    void leave(connection *key);

    /// Keeps a command within reach of stop_now() until it has been reaped.
    void track(std::weak_ptr<pty_process> process);

    /// Whether a once-console's session is taken.
    bool session_busy() const { return config_.once && session_claimed_; }
    /// The answer to a client that wants a session.
    enum class claim {
        granted, ///< go ahead: start a session and add_session() it
        busy,    ///< a once-console's single session is taken
        full,    ///< as many sessions run as the console allows
    };
    /// Claims a session slot.
    claim claim_session();
    /// Gives back a granted claim whose session could not start, so that a
    /// once-console's single session is still to be had.
    void release_claim();
    /// Holds a session started on a granted claim until forget_session().
    void add_session(std::shared_ptr<terminal_session> session);
    /// The session whose resume token this is, if any (compared in constant time).
    std::shared_ptr<terminal_session> find_session(std::string_view token) const;
    /// A session has ended: its slot is free, and a once-console stops.
    void forget_session(const terminal_session *session);
    /// The most sessions that run at once.
    std::size_t session_limit() const { return session_limit_; }

private:
    void wait_signal();
    void on_signal(beast::error_code ec, int signal);
    void wait_until_drained();
    std::vector<std::shared_ptr<connection>> live_connections();

    net::io_context &context_;                                  ///< the calling thread's loop
    settings config_;                                           ///< the validated settings
    std::shared_ptr<listener> listener_;                        ///< the listening socket
    net::signal_set signals_;                                   ///< SIGINT, SIGTERM, SIGHUP
    std::map<connection *, std::weak_ptr<connection>> connections_; ///< live connections
    std::vector<std::weak_ptr<pty_process>> processes_;        ///< commands not yet reaped
    std::vector<std::shared_ptr<terminal_session>> sessions_;   ///< sessions, attached or held
    net::steady_timer drain_check_;                             ///< during a stop: is all gone?
    std::size_t session_limit_;                                 ///< the most sessions at once
    std::string title_;                                         ///< hello title
    limited_log repeated_log_;                                  ///< repeated lines, summarised
    login_throttle logins_;                                     ///< wrong credentials per client
    bool host_check_ = false;                                   ///< loopback Host names only
    bool stopping_ = false;                                     ///< stop() has been called
    bool session_claimed_ = false;                              ///< a session has begun
    int caught_signal_ = 0;                                     ///< what stopped us, if a signal
};

} // namespace pelicorn::console
