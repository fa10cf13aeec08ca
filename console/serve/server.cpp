#include "serve/server.hpp"

#include "core/http_checks.hpp"
#include "net/listener.hpp"
#include "system/log.hpp"
#include "term/pty_process.hpp"
#include "term/terminal_session.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace pelicorn::console {

namespace {

/// Descriptors kept for the server itself (listener, log, the host's own).
constexpr rlim_t reserved_descriptors = 64;
/// A session holds a socket, a terminal and a pidfd, and briefly more while
/// it starts its command: four descriptors each.
constexpr rlim_t descriptors_per_session = 4;
/// Whatever the descriptor limit, the system's pseudo-terminals (4,096 by
/// default) and process table are shared with everyone else on the machine.
constexpr std::size_t most_sessions = 512;

// The most sessions this process can serve without running out of
// descriptors: a quarter of what is left after the reserve, at most 512.
std::size_t default_session_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return most_sessions;
    }
    const rlim_t usable = limit.rlim_cur > reserved_descriptors * 2
                              ? limit.rlim_cur - reserved_descriptors
                              : limit.rlim_cur / 2;
    return std::clamp<std::size_t>(usable / descriptors_per_session, 1, most_sessions);
}

const char *signal_name(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
}

} // namespace

server::server(net::io_context &context, settings config)
    : context_(context), config_(std::move(config)), signals_(context), drain_check_(context),
      session_limit_(default_session_limit()), repeated_log_(context) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) {
        host[0] = '\0';
    }
    const std::string &command = config_.argv.front();
    const std::size_t slash = command.rfind('/');
    title_ = (slash == std::string::npos ? command : command.substr(slash + 1));
    if (host[0] != '\0') {
        title_ += std::string(" on ") + host;
    }
}

server::~server() = default;

bool server::open(std::string &error) {
    listener_ = std::make_shared<listener>(*this);
    if (!listener_->open(error)) {
        listener_.reset();
        return false;
    }
    host_check_ = listener_->is_loopback();
    return true;
}

void server::start() {
    // Catch the stop signals before announcing the address: whoever reads the
    // announcement may signal at once, and that signal must stop this server.
    signals_.add(SIGINT);
    signals_.add(SIGTERM);
    signals_.add(SIGHUP);
    wait_signal();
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

namespace {

// The live ones among weakly held objects; forgets the others.
template <class T> std::vector<std::shared_ptr<T>> live(std::vector<std::weak_ptr<T>> &held) {
    std::vector<std::shared_ptr<T>> alive;
    held.erase(std::remove_if(held.begin(), held.end(),
                              [&alive](const std::weak_ptr<T> &weak) {
                                  auto strong = weak.lock();
                                  if (strong) {
                                      alive.push_back(std::move(strong));
                                  }
                                  return !strong;
                              }),
               held.end());
    return alive;
}

} // namespace

std::vector<std::shared_ptr<connection>> server::live_connections() {
    // Copied first: stopping may end connections, which leave the map.
    std::vector<std::shared_ptr<connection>> alive;
    for (auto &entry : connections_) {
        if (auto c = entry.second.lock()) {
            alive.push_back(std::move(c));
        }
    }
    return alive;
}

void server::stop() {
    if (stopping_) {
        return;
    }
    stopping_ = true;
    if (listener_) {
        listener_->stop();
    }
    for (auto &c : live_connections()) {
        c->stop();
    }
    // Copied: each session leaves the registry as it ends.
    for (auto &session : std::vector<std::shared_ptr<terminal_session>>(sessions_)) {
        session->hang_up("");
    }
    repeated_log_.stop();
    wait_until_drained();
}

void server::stop_now() {
    stop();
    for (auto &c : live_connections()) {
        c->stop_now();
    }
    for (auto &process : live(processes_)) {
        process->kill_now();
    }
}

// The signal wait would keep the loop running for ever: once every
// connection and command is gone, it is cancelled and run() returns. Called
// again after each signal, since a signal caught while the wait was being
// cancelled arms it anew.
void server::wait_until_drained() {
    live(processes_);
    if (connections_.empty() && processes_.empty()) {
        beast::error_code ignored;
        signals_.cancel(ignored);
        return;
    }
    drain_check_.expires_after(std::chrono::milliseconds(20));
    drain_check_.async_wait([this](beast::error_code ec) {
        if (!ec) {
            wait_until_drained();
        }
    });
}

void server::track(std::weak_ptr<pty_process> process) {
    live(processes_); // forget the reaped ones now and then
    processes_.push_back(std::move(process));
}

void server::join(connection *key, std::weak_ptr<connection> value) {
    connections_[key] = std::move(value);
}

void server::leave(connection *key) { connections_.erase(key); }

server::claim server::claim_session() {
    if (session_busy()) {
        return claim::busy;
    }
    if (sessions_.size() >= session_limit_) {
        return claim::full;
    }
    session_claimed_ = true;
    return claim::granted;
}

void server::release_claim() {
    // A once-console's slot is taken by its one session: free only while none runs.
    session_claimed_ = !sessions_.empty();
}

void server::add_session(std::shared_ptr<terminal_session> session) {
    sessions_.push_back(std::move(session));
}

// Every token is compared, each in constant time, so that the time taken
// tells nothing about how close a guess came.
std::shared_ptr<terminal_session> server::find_session(std::string_view token) const {
    std::shared_ptr<terminal_session> found;
    for (const auto &session : sessions_) {
        if (http_checks::constant_time_equal(token, session->token())) {
            found = session;
        }
    }
    return found;
}

void server::forget_session(const terminal_session *session) {
    const auto held = std::find_if(sessions_.begin(), sessions_.end(),
                                   [session](const auto &s) { return s.get() == session; });
    if (held == sessions_.end()) {
        return;
    }
    // Kept alive until this call returns: the session may be what called.
    const std::shared_ptr<terminal_session> ending = *held;
    sessions_.erase(held);
    if (config_.once) {
        log_line("the single session has ended: stopping");
        stop();
    }
}

} // namespace pelicorn::console
