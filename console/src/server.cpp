/*
 * Owns the console's life: open() binds the listener, start() arms the signals and announces the
 * address, and stop() winds everything down. A caught signal, the caller or the end of a
 * once-session all lead to the same stop(). Connections are held weakly, so they control their own
 * lifetime and the server merely asks them to end.
 */
#include "server.hpp"

#include "listener.hpp"
#include "log.hpp"

#include <unistd.h>

namespace pelicorn::console {

server::server(net::io_context &context, settings config)
    : context_(context), config_(std::move(config)), signals_(context), repeated_log_(context) {
    char host[256] = {};
    // The last byte is kept out of the call and stays zero, so a truncated name is still
    // terminated.
    if (::gethostname(host, sizeof host - 1) != 0) {
        host[0] = '\0';
    }
    // argv must not be empty here. "/usr/bin/top" on host "box" gives the title "top on box".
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
}

void server::wait_signal() {
    // The handler holds a bare this, so the server must outlive the wait.
    signals_.async_wait(beast::bind_front_handler(&server::on_signal, this));
}

void server::on_signal(beast::error_code ec, int signal) {
    // stop() cancels the wait, which arrives here as an error and must not count as a signal.
    if (ec) {
        return;
    }
    caught_signal_ = signal;
    log_line(std::string("stopping on ") + (signal == SIGINT    ? "SIGINT"
                                            : signal == SIGTERM ? "SIGTERM"
                                                                : "SIGHUP"));
    stop();
}

void server::stop() {
    if (stopping_) {
        return;
    }
    // Set before anything is stopped, so a nested call through session_ended() returns at once.
    stopping_ = true;
    beast::error_code ignored;
    signals_.cancel(ignored);
    if (listener_) {
        listener_->stop();
    }
    // Copy first: stopping may end connections, which leave the map.
    std::vector<std::shared_ptr<connection>> live;
    for (auto &entry : connections_) {
        // lock() fails for a connection already being destroyed, which is skipped.
        if (auto c = entry.second.lock()) {
            live.push_back(std::move(c));
        }
    }
    for (auto &c : live) {
        c->stop();
    }
    repeated_log_.stop();
}

void server::join(connection *key, std::weak_ptr<connection> value) {
    connections_[key] = std::move(value);
}

void server::leave(connection *key) { connections_.erase(key); }

bool server::claim_session() {
    if (session_busy()) {
        return false;
    }
    session_claimed_ = true;
    return true;
}

void server::session_ended() {
    if (config_.once) {
        log_line("the single session has ended: stopping");
        stop();
    }
}

} // namespace pelicorn::console
