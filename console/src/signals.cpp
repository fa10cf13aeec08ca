/*
 * Records four signal dispositions, ignores SIGPIPE so that writing to a closed socket returns an
 * error instead of killing the process, and later reinstates them. restore() acts once, so the
 * destructor may follow an explicit call. pass_on() needs restore() first, or the raised signal
 * would miss the caller's handler.
 */
#include "signals.hpp"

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
    for (int i = 0; i < 4; ++i) {
        if (signals_[i] != signal) {
            continue;
        }
        const struct sigaction &old = saved_[i];
        const bool is_function = (old.sa_flags & SA_SIGINFO) != 0 ||
                                 (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
        if (is_function) {
            ::raise(signal);
        }
    }
}

} // namespace pelicorn::console
