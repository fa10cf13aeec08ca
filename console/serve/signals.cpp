/*
 * Borrows the process's signal dispositions for one call and hands them back without letting a
 * stop signal slip through in between. A signal arriving between block() and release() stays
 * pending and is consumed there, so it never runs a disposition. pass_on() has to come last, when
 * the caller's handlers and mask are both back.
 */
#include "serve/signals.hpp"

#include <pthread.h>
#include <ctime>

namespace pelicorn::console {

saved_signals::saved_signals() {
    for (int i = 0; i < 4; ++i) {
        ::sigaction(signals_[i], nullptr, &saved_[i]);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

saved_signals::~saved_signals() { restore(); }

void saved_signals::restore() {
    if (restored_) {
        return;
    }
    restored_ = true;
    for (int i = 0; i < 4; ++i) {
        ::sigaction(signals_[i], &saved_[i], nullptr);
    }
}

void saved_signals::pass_on(int signal) const {
    if (signal == 0) {
        return;
    }
    for (int i = 0; i < 4; ++i) {
        if (signals_[i] != signal) {
            continue;
        }
        const struct sigaction &old = saved_[i];
        // SA_SIGINFO is tested first because sa_handler is not the active member when it is set.
        // SIG_DFL is skipped since raising SIGTERM under it would kill the host.
        const bool is_function = (old.sa_flags & SA_SIGINFO) != 0 ||
                                 (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
        if (is_function) {
            ::raise(signal);
        }
    }
}

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

stop_signals_blocked::~stop_signals_blocked() { release(); }

void stop_signals_blocked::block() {
    if (blocked_) {
        return;
    }
    const sigset_t set = stop_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
    blocked_ = true;
}

int stop_signals_blocked::release() {
    if (!blocked_) {
        return 0;
    }
    blocked_ = false;
    const sigset_t set = stop_signals();
    // A zero timeout makes sigtimedwait poll, so it fails once nothing is pending and the loop
    // ends. With SIGINT and SIGTERM both pending, both are consumed and the first taken is
    // returned.
    const timespec no_wait{};
    int first = 0;
    for (;;) {
        const int taken = ::sigtimedwait(&set, nullptr, &no_wait);
        if (taken <= 0) {
            break;
        }
        if (first == 0) {
            first = taken;
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    return first;
}

} // namespace pelicorn::console
