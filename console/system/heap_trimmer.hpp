// Gives the heap's free pages back to the system once a burst of output is
// over. Output passes through the console in pieces of up to 64 KiB (read
// from the terminal, queued as messages, folded into a screen); once they are
// freed, glibc keeps the pages for reuse and returns only those at the top of
// the heap, so a console that served a flood would keep the flood's peak
// for good. One trim, when output has been quiet for a second, returns them.
#pragma once

#include "system/asio.hpp"

#include <chrono>
#include <cstddef>

namespace pelicorn::console {

/// The timer that trims the heap after bursts of output.
class heap_trimmer {
public:
    /// How long output must have been quiet before the heap is trimmed.
    static constexpr std::chrono::seconds quiet{1};
    /// The output since the last trim that makes another worth its cost: a
    /// trim walks the whole heap, and a few echoed keys free nothing.
    static constexpr std::size_t worth_trimming = 256 * 1024;

    explicit heap_trimmer(net::io_context &context);
    heap_trimmer(const heap_trimmer &) = delete;
    heap_trimmer &operator=(const heap_trimmer &) = delete;

    /// This much output has just passed through the console.
    void passed(std::size_t bytes);
    /// No more trims, and no timer left to keep a stopping server running.
    void stop();

private:
    void on_timer(beast::error_code ec);

    net::steady_timer timer_;
    std::size_t since_trim_ = 0; ///< output bytes since the last trim
    std::size_t at_wait_ = 0;    ///< since_trim_ when the pending wait began
    bool armed_ = false;         ///< a wait is pending on timer_
    bool stopped_ = false;
};

} // namespace pelicorn::console
