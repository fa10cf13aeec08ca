// The time-sized window of unacknowledged output.
#include "output_window.hpp"

#include <algorithm>

namespace pelicorn::console {

void output_window::on_acknowledged(std::size_t bytes, clock::time_point now) {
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
        last_acknowledged_ = now;
        return;
    }
    last_acknowledged_ = now;
    period_bytes_ += bytes;
    if (const auto elapsed = now - period_start_; elapsed >= sample_period) {
        measure(elapsed);
        period_start_ = now;
        period_bytes_ = 0;
    }
}

void output_window::measure(clock::duration elapsed) {
    using seconds = std::chrono::duration<double>;
    const double bytes_per_second = static_cast<double>(period_bytes_) / seconds(elapsed).count();
    const double wanted = bytes_per_second * seconds(target).count();
    const double lowest = static_cast<double>(std::max(minimum, window_ / step_factor));
    const double highest = static_cast<double>(std::min(maximum, window_ * step_factor));
    window_ = static_cast<std::size_t>(std::clamp(wanted, lowest, highest));
}

std::size_t output_window::pause_at() const { return window_; }

std::size_t output_window::resume_below() const { return window_ / 2; }

} // namespace pelicorn::console
