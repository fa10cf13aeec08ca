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
    void pass_on(int signal) const;

private:
    static constexpr int signals_[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE}; ///< the borrowed signals
    struct sigaction saved_[4] {}; ///< their dispositions on entry
    bool restored_ = false;        ///< restore() has run
};

} // namespace pelicorn::console
