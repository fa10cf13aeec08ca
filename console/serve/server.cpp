#include "serve/server.hpp"

#include "core/settings_struct.hpp"
#include "net/listener.hpp"
#include "system/host_probe.hpp"
#include "term/console_observer.hpp"
#include "system/log.hpp"

#include <pelicorn/console.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace pelicorn::console {

namespace {

/// Descriptors kept for the server itself (listener, log, the host's own).
constexpr rlim_t reserved_descriptors = 64;
/// A session holds a socket, a terminal and a pidfd, and briefly more while
/// it starts its command: four descriptors each.
constexpr rlim_t descriptors_per_session = 4;
// The most sessions this process can serve without running out of
// descriptors: a quarter of what is left after the reserve, at most 512.
std::size_t descriptor_session_limit() {
    constexpr auto most = static_cast<std::size_t>(limits::most_sessions);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return most;
    }
    const rlim_t usable = limit.rlim_cur > reserved_descriptors * 2
                              ? limit.rlim_cur - reserved_descriptors
                              : limit.rlim_cur / 2;
    return std::clamp<std::size_t>(usable / descriptors_per_session, 1, most);
}

// The operator's max_sessions, within what the descriptors allow.
std::size_t allowed_sessions(const settings &config) {
    const std::size_t ceiling = descriptor_session_limit();
    if (config.max_sessions == 0) {
        return ceiling;
    }
    const auto asked = static_cast<std::size_t>(config.max_sessions);
    if (asked > ceiling) {
        log_line(config.names("max_sessions") + " is " + std::to_string(asked) + ", but the descriptor limit " +
                 "(ulimit -n) leaves room for " + std::to_string(ceiling) +
                 ": serving at most " + std::to_string(ceiling));
        return ceiling;
    }
    return asked;
}

// The counter of each client's connections. Behind a UNIX socket every
// client is the proxy in front: there is no address to tell them apart by,
// so only the reserve applies.
std::shared_ptr<connection_counter> connection_counter_for(const settings &config) {
    connection_limits limits;
    if (const std::size_t descriptors = descriptor_limit(); descriptors > 0) {
        // A few descriptors serve an address with none open; under a small
        // limit a large reserve would starve everyone.
        limits.reserve = std::min(limits.reserve, descriptors / 8);
    }
    return std::make_shared<connection_counter>(limits,
                                                config.kind != listen_kind::unix_socket);
}

// The CSP frame-ancestors sources: the operator's, or none.
std::string frame_ancestors_sources(const std::vector<std::string> &sources) {
    std::string joined;
    for (const std::string &source : sources) {
        joined += (joined.empty() ? "" : " ") + source;
    }
    return joined.empty() ? "'none'" : joined;
}

const char *signal_name(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
}

// The title of the hello message: the operator's, or the command's name and
// the machine's.
std::string console_title(const settings &config) {
    if (config.page.title) {
        return *config.page.title;
    }
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) {
        host[0] = '\0';
    }
    std::string title = command_name(config);
    if (host[0] != '\0') {
        title += std::string(" on ") + host;
    }
    return title;
}

// A console's name when none is given: the host name and the port it
// listens on ("build-7-1998"), or the host name alone on a UNIX socket.
std::string default_node_name(const std::string &url) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
        std::strcpy(host, "console");
    }
    std::string name;
    for (const char *c = host; *c != '\0'; ++c) {
        const bool safe = std::isalnum(static_cast<unsigned char>(*c)) || *c == '.' || *c == '-' ||
                          *c == '_';
        name += safe ? *c : '-';
    }
    // "http://ADDRESS:PORT/": the port is between the last colon and slash.
    const std::size_t colon = url.rfind(':');
    const std::size_t slash = url.rfind('/');
    if (url.rfind("unix:", 0) != 0 && colon != std::string::npos && slash > colon) {
        name += "-" + url.substr(colon + 1, slash - colon - 1);
    }
    return name;
}

} // namespace

server::server(net::io_context &context, settings config)
    : context_(context), config_(std::move(config)), title_(console_title(config_)),
      frame_ancestors_(frame_ancestors_sources(config_.frame_ancestors)),
      page_(config_.page.empty() ? nullptr
                                 : std::make_unique<page_document>(page::index_html(), config_.page)),
      connections_per_client_(connection_counter_for(config_)), repeated_log_(context),
      heap_(context),
      sessions_(config_.once, allowed_sessions(config_), [this] { stop(); }, repeated_log_,
                heap_),
      parts_{context_, config_, title_, page_ ? page_->asset() : page::index_html(), policy_,
             *connections_per_client_, connections_, sessions_, repeated_log_, logins_,
             handshakes_},
      signals_(context), drain_check_(context) {}

server::~server() = default;

bool server::open(std::string &error) {
    listener_ = std::make_shared<listener>(parts_);
    if (!listener_->open(error)) {
        listener_.reset();
        return false;
    }
    // Fixed from here on: every request is decided by the same policy.
    policy_.loopback_host_only = listener_->is_loopback();
    policy_.allowed_hosts = config_.allowed_hosts;
    policy_.credential = config_.credential;
    policy_.viewer_credential = config_.viewer_credential;
    policy_.viewers = config_.viewers;
    policy_.trusted_proxies = config_.trusted_proxies;
    policy_.frame_ancestors = frame_ancestors_;
    if (config_.auth_header) {
        policy_.auth_header = *config_.auth_header;
    }
    node_cookie_ = node_cookie(config_.node.value_or(default_node_name(listener_->url())),
                               config_.tls.has_value());
    policy_.node_cookie = node_cookie_;
    return true;
}

const std::string &server::url() const { return listener_->url(); }

void server::start(bool catch_signals) {
    // Catch the stop signals before announcing the address: whoever reads the
    // announcement may signal at once, and that signal must stop this server.
    if (catch_signals) {
        signals_.add(SIGINT);
        signals_.add(SIGTERM);
        signals_.add(SIGHUP);
        wait_signal();
    }
    listener_->run();
    log_line("serving on " + listener_->url());
    if (!listener_->is_loopback() && config_.kind != listen_kind::unix_socket &&
        !config_.credential) {
        // Serving as asked (callers may mean it, on a trusted network), but not silently.
        log_line("warning: no credential is set: anyone who can reach " + listener_->url() +
                 " gets a terminal running " + config_.argv.front() + " as this user");
    }
}

void server::wait_signal() {
    signals_.async_wait(beast::bind_front_handler(&server::on_signal, this));
}

// The first signal stops the console gently; one more during that stop (a
// second Ctrl-C) ends it at once. The signals stay caught until everything
// is gone, so none of them reaches the host in the meantime.
void server::on_signal(beast::error_code ec, int signal) {
    if (ec) {
        return;
    }
    if (!stopping_ || caught_signal_ == 0) {
        caught_signal_ = signal;
    }
    wait_signal();
    if (stopping_) {
        log_line(std::string("stopping at once on ") + signal_name(signal));
        stop_now();
    } else {
        log_line(std::string("stopping on ") + signal_name(signal));
        stop();
    }
    wait_until_drained(); // which ends the wait above once all is gone
}

void server::stop() {
    if (stopping_) {
        return;
    }
    stopping_ = true;
    sessions_.stop(); // connections that leave their sessions now hang them up
    if (listener_) {
        listener_->stop();
    }
    connections_.stop_all();
    sessions_.hang_up_all();
    repeated_log_.stop();
    heap_.stop();
    wait_until_drained();
}

void server::stop_now() {
    stop();
    connections_.stop_all_now();
    sessions_.kill_all_now();
}

// The signal wait would keep the loop running for ever: once every
// connection and command is gone, it is cancelled and run() returns. Called
// again after each signal, since a signal caught while the wait was being
// cancelled arms it anew.
void server::wait_until_drained() {
    if (connections_.empty() && sessions_.all_reaped()) {
        beast::error_code ignored;
        signals_.cancel(ignored);
        if (console_observer *program = sessions_.observer()) {
            program->console_drained();
        }
        return;
    }
    drain_check_.expires_after(std::chrono::milliseconds(20));
    drain_check_.async_wait([this](beast::error_code ec) {
        if (!ec) {
            wait_until_drained();
        }
    });
}

std::optional<settings> checked_settings(const pelicorn_settings *given,
                                        pelicorn_settings &copy, std::string &error) {
    error = read_settings_struct(given, copy);
    if (!error.empty()) {
        return std::nullopt;
    }
    const host_probe probe;
    validation checked = validate_settings(copy, probe);
    error = std::move(checked.error);
    return std::move(checked.value);
}

int run_until_drained(net::io_context &context, server &console) {
    int status = PELICORN_OK;
    for (;;) {
        try {
            context.run();
            return status;
        } catch (const std::exception &e) {
            log_line(std::string("internal error: ") + e.what());
            status = PELICORN_INTERNAL_ERROR;
            console.stop();
        }
    }
}

} // namespace pelicorn::console
