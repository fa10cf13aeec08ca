// How much output one client may have unacknowledged, sized in time from how
// fast it acknowledges. Pure: no I/O, the time is passed in.
#pragma once

#include <chrono>
#include <cstddef>

namespace pelicorn::console {

/// How many output bytes a client may have unacknowledged: sized to keep
/// about <target> of its output in flight, measured from its acknowledgements.
///
/// A window fixed in bytes is too small for a fast reader and too large for a
/// slow one: what is in flight when the user presses Ctrl-C still has to reach
/// the screen, and takes window / rate to drain. This one measures the rate at
/// which the client acknowledges and keeps window = rate x target, so a fast
/// desktop and a slow phone both see about <target> of output after Ctrl-C.
/// While the window limits the output, the rate it measures is window /
/// (the time a byte takes to be acknowledged): the window grows while that time
/// is under the target and shrinks while it is over, settling where it is met.
///
/// Time alone would give a client reading 100 MB/s on loopback a window of
/// megabytes that it never needs: it acknowledges within a fraction of a
/// millisecond, and a large window would only let output pile up while it is
/// descheduled, to be drained after Ctrl-C. So past `ample`, the window grows
/// only while it holds the client back: it is kept within a few times the
/// least the client left unacknowledged over a period, which is little for a
/// client that catches up and most of the window for one that the window
/// holds back.
class output_window {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::size_t minimum = 16 * 1024;
    static constexpr std::size_t maximum = 1024 * 1024;
    /// Output time kept in flight.
    static constexpr clock::duration target = std::chrono::milliseconds(30);
    /// Acknowledgements are measured over periods at least this long, so that
    /// a batch of them arriving at once does not read as an endless rate.
    static constexpr clock::duration sample_period = std::chrono::milliseconds(20);
    /// A pause in acknowledgements this long is not measured as a rate: the
    /// period after it starts afresh, and the window takes one step down.
    static constexpr clock::duration idle_gap = std::chrono::milliseconds(250);
    /// The most the window changes by per period, up or down.
    static constexpr std::size_t step_factor = 2;
    /// Past `ample`, the window stays within this many times the least the
    /// client left unacknowledged over a period.
    static constexpr std::size_t headroom = 4;
    /// A window that any client fast enough to use it may have: below it, a
    /// native client on a loaded machine lost throughput between its
    /// acknowledgements (bench/README.md).
    static constexpr std::size_t ample = 128 * 1024;

    /// Bytes acknowledged by the client at this time (already bounded by what was sent).
    void on_acknowledged(std::size_t bytes, clock::time_point now);
    /// The same, knowing what the client still has unacknowledged after them.
    void on_acknowledged(std::size_t bytes, clock::time_point now, std::size_t still_unacknowledged);
    /// Unacknowledged bytes at which reading the terminal pauses.
    std::size_t pause_at() const;
    /// Unacknowledged bytes below which it resumes.
    std::size_t resume_below() const;

private:
    void measure(clock::duration elapsed);

    std::size_t window_ = minimum;          ///< current pause threshold
    bool measuring_ = false;                ///< a period has begun
    clock::time_point period_start_{};      ///< when the current period began
    clock::time_point last_acknowledged_{}; ///< the latest acknowledgement
    std::size_t period_bytes_ = 0;          ///< acknowledged in the current period
    std::size_t period_least_unacknowledged_ = 0; ///< the least left unacknowledged in this period
};

} // namespace pelicorn::console
