// What the network layer's connections use of the console they serve: its
// parts, each owned by the server and handed down by reference, so that a
// connection reaches the registries it needs and nothing above them.
#pragma once

#include "core/connection_counter.hpp"
#include "core/handshake_budget.hpp"
#include "core/http_policy.hpp"
#include "core/login_throttle.hpp"
#include "core/settings.hpp"
#include "net/connection_registry.hpp"
#include "net/net.hpp"
#include "system/limited_log.hpp"
#include "term/session_registry.hpp"

#include <string>

namespace pelicorn::console {

/// The console's parts a listener and its connections work with.
struct serving {
    net::io_context &context;          ///< the loop everything runs on
    const settings &config;            ///< the validated settings
    const std::string &title;          ///< the title sent in the hello message
    const page::asset &page;           ///< the page served at "/"
    const request_policy &policy;      ///< what answering a request depends on
    connection_counter &connections_per_client; ///< open connections per client
    connection_registry &connections;  ///< the live connections
    session_registry &sessions;        ///< the sessions and their commands
    limited_log &repeated_log;         ///< lines a client or a shortage can repeat at will
    login_throttle &logins;            ///< the delays for wrong credentials, per client
    handshake_budget &handshakes;      ///< the TLS handshakes that may fail, per client
};

} // namespace pelicorn::console
