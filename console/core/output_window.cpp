// The time-sized window of unacknowledged output.
#include "output_window.hpp"

#include <algorithm>

namespace pelicorn::console {

void output_window::on_acknowledged(std::size_t bytes, clock::time_point now) {
    // Not knowing what is left, assume the window holds the client back.
    on_acknowledged(bytes, now, window_);
}

void output_window::on_acknowledged(std::size_t bytes, clock::time_point now,
                                    std::size_t still_unacknowledged) {
    if (!measuring_ || now - last_acknowledged_ >= idle_gap) {
        // The first acknowledgement after a quiet spell only starts the clock:
        // the spell may be a command gone quiet, no rate worth measuring. But it
        // may be a client too slow to acknowledge more often (a background tab),
        // so the window takes one step down, which a fast client soon regains.
        if (measuring_) {
            window_ = std::max(minimum, window_ / step_factor);
        }
        measuring_ = true;
        period_start_ = now;
        period_bytes_ = 0;
        period_least_unacknowledged_ = still_unacknowledged;
        last_acknowledged_ = now;
        return;
    }
    last_acknowledged_ = now;
    period_bytes_ += bytes;
    period_least_unacknowledged_ = std::min(period_least_unacknowledged_, still_unacknowledged);
    if (const auto elapsed = now - period_start_; elapsed >= sample_period) {
        measure(elapsed);
        period_start_ = now;
        period_bytes_ = 0;
        period_least_unacknowledged_ = still_unacknowledged;
    }
}

void output_window::measure(clock::duration elapsed) {
    using seconds = std::chrono::duration<double>;
    const double bytes_per_second = static_cast<double>(period_bytes_) / seconds(elapsed).count();
    const double wanted =
        std::min(bytes_per_second * seconds(target).count(),
                 static_cast<double>(std::max(ample, headroom * period_least_unacknowledged_)));
    const double lowest = static_cast<double>(std::max(minimum, window_ / step_factor));
    const double highest = static_cast<double>(std::min(maximum, window_ * step_factor));
    window_ = static_cast<std::size_t>(std::clamp(wanted, lowest, highest));
}

std::size_t output_window::pause_at() const { return window_; }

// A quarter of the window below the pause point: enough not to flip at every
// acknowledgement, and close enough that a client acknowledging in batches
// gets more output before it has drained what it holds.
std::size_t output_window::resume_below() const { return window_ - window_ / 4; }

} // namespace pelicorn::console
