// One serving console: owns its parts (settings, the registries of
// connections and sessions, the log limits, the login delays), hands the
// listener the view of them its connections need, and runs the stop.
#pragma once

#include "core/connection_counter.hpp"
#include "core/handshake_budget.hpp"
#include "core/http_policy.hpp"
#include "core/login_throttle.hpp"
#include "core/page_document.hpp"
#include "core/settings.hpp"
#include "net/connection_registry.hpp"
#include "net/net.hpp"
#include "net/serving.hpp"
#include "system/heap_trimmer.hpp"
#include "system/limited_log.hpp"
#include "term/session_registry.hpp"

#include <pelicorn/console.h>

#include <memory>
#include <optional>
#include <string>

namespace pelicorn::console {

class listener;

/// One serving console.
class server {
public:
    server(net::io_context &context, settings config);
    ~server();
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    /// Opens the listening socket; false with a message on failure.
    bool open(std::string &error);
    /// Logs the address, starts accepting and, unless told not to (a program
    /// that holds the console owns its signals), watching for signals.
    void start(bool catch_signals = true);
    /// Stops accepting, closes every connection, hangs up every process.
    void stop();
    /// Ends every connection and kills every process at once (a second
    /// signal during a stop).
    void stop_now();
    /// The signal that stopped the server, or 0.
    int caught_signal() const { return caught_signal_; }
    /// Where the console listens, once open: "http://ADDRESS:PORT/" or "unix:PATH".
    const std::string &url() const;
    /// The parts the connections get, for a program that holds the console.
    const serving &parts() const { return parts_; }

private:
    void wait_signal();
    void on_signal(beast::error_code ec, int signal);
    void wait_until_drained();

    net::io_context &context_;           ///< the calling thread's loop
    settings config_;                    ///< the validated settings
    std::string title_;                  ///< hello title
    std::string frame_ancestors_;        ///< CSP sources that may frame the page
    std::string node_cookie_;            ///< the page's cookie naming this console
    std::unique_ptr<page_document> page_; ///< the page with the operator's options, if any
    request_policy policy_;              ///< built once the listener knows its address
    std::shared_ptr<connection_counter> connections_per_client_; ///< open connections per client
    connection_registry connections_;    ///< live connections
    limited_log repeated_log_;           ///< repeated lines, summarised (the sessions' too)
    heap_trimmer heap_;                  ///< gives memory back after bursts of output
    session_registry sessions_;          ///< sessions and commands not yet reaped
    login_throttle logins_;              ///< wrong credentials per client
    handshake_budget handshakes_;        ///< failed TLS handshakes per client
    serving parts_;                      ///< the view of the above the connections get
    std::shared_ptr<listener> listener_; ///< the listening socket
    net::signal_set signals_;            ///< SIGINT, SIGTERM, SIGHUP
    net::steady_timer drain_check_;      ///< during a stop: is all gone?
    bool stopping_ = false;              ///< stop() has been called
    int caught_signal_ = 0;              ///< what stopped us, if a signal
};

/// The settings of a caller's struct (copied into `copy`), validated, asking
/// the machine too (the command, the directory); none, with `error` saying
/// why, when they are refused.
std::optional<settings> checked_settings(const pelicorn_settings *given,
                                        pelicorn_settings &copy, std::string &error);

/// Runs the console's loop until everything is gone: a handler that throws
/// is logged and stops the console, and the rest drains, so that every child
/// is reaped. Returns PELICORN_OK, or PELICORN_INTERNAL_ERROR after a throw.
int run_until_drained(net::io_context &context, server &console);

} // namespace pelicorn::console
