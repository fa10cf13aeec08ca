// The signal dispositions a call to start_tty borrows and gives back.
#pragma once

#include <csignal>

namespace pelicorn::console {

/// Saves the dispositions of SIGINT, SIGTERM, SIGHUP and SIGPIPE, ignores
/// SIGPIPE, and puts everything back on restore().
class saved_signals {
public:
    saved_signals();
    ~saved_signals();
    saved_signals(const saved_signals &) = delete;
    saved_signals &operator=(const saved_signals &) = delete;

    /// Puts the saved dispositions back (once).
    void restore();
    /// After restore(): raises signal when its saved disposition was a
    /// handler function, so the caller's handler sees it (Python's SIGINT).
    /// Does nothing for 0.
    void pass_on(int signal) const;

private:
    static constexpr int signals_[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE}; ///< the borrowed signals
    struct sigaction saved_[4] {}; ///< their dispositions on entry
    bool restored_ = false;        ///< restore() has run
};

/// Holds SIGINT, SIGTERM and SIGHUP blocked in this thread across the
/// hand-back of the dispositions, then takes whatever of them came meanwhile.
class stop_signals_blocked {
public:
    stop_signals_blocked() = default;
    ~stop_signals_blocked();
    stop_signals_blocked(const stop_signals_blocked &) = delete;
    stop_signals_blocked &operator=(const stop_signals_blocked &) = delete;

    /// Blocks the three signals (once).
    void block();
    /// Takes the blocked signals that are pending, puts the mask back, and
    /// returns the first taken (0 for none).
    int release();

private:
    sigset_t previous_{}; ///< the mask before block()
    bool blocked_ = false; ///< block() has run and release() has not
};

} // namespace pelicorn::console
