// The time-sized output window: what it settles at for clients of different
// speeds, how fast it moves, and what quiet spells do to it.
#include "core/output_window.hpp"

#include <gtest/gtest.h>

#include <chrono>

using pelicorn::console::output_window;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t ack_batch = 8 * 1024;

/// A client acknowledging `ack_batch` bytes at `bytes_per_second` for
/// `duration`: held back by the window, leaving all of it but what it
/// acknowledges unacknowledged, or keeping up with the command, leaving nothing.
output_window::clock::time_point acknowledge_at(output_window &window, double bytes_per_second,
                                                output_window::clock::duration duration,
                                                output_window::clock::time_point start = {},
                                                bool keeps_up = false) {
    const auto interval = std::chrono::duration_cast<output_window::clock::duration>(
        std::chrono::duration<double>(ack_batch / bytes_per_second));
    auto now = start;
    for (; now - start < duration; now += interval) {
        window.on_acknowledged(ack_batch, now, keeps_up ? 0 : window.pause_at() - ack_batch);
    }
    return now;
}

double target_seconds() { return std::chrono::duration<double>(output_window::target).count(); }

} // namespace

TEST(OutputWindow, StartsAtTheMinimumAndResumesBelowItsPausePoint) {
    const output_window window;
    EXPECT_EQ(window.pause_at(), output_window::minimum);
    EXPECT_GT(window.resume_below(), 0u);
    EXPECT_LT(window.resume_below(), window.pause_at());
}

TEST(OutputWindow, KeepsAboutTheTargetTimeInFlightWithinItsBounds) {
    struct client {
        const char *name;
        double bytes_per_second;
        std::size_t expected;
    };
    const client clients[] = {
        {"a slow phone", 100e3, output_window::minimum},
        {"a page taking 4 MB/s", 4e6, static_cast<std::size_t>(4e6 * target_seconds())},
        {"a page taking 12 MB/s", 12e6, static_cast<std::size_t>(12e6 * target_seconds())},
        {"a native client at 1 GB/s", 1e9, output_window::maximum},
    };
    for (const auto &[name, rate, expected] : clients) {
        output_window window;
        acknowledge_at(window, rate, 1s);
        EXPECT_NEAR(static_cast<double>(window.pause_at()), static_cast<double>(expected), expected * 0.1)
            << name;
        EXPECT_LT(window.resume_below(), window.pause_at()) << name;
    }
}

TEST(OutputWindow, GrowsOnlyWhileItHoldsTheOutputBack) {
    // A client that keeps up with the command never fills the window: past
    // `ample`, a larger one would only let more output pile up when it stalls.
    output_window window;
    auto now = acknowledge_at(window, 1e9, 1s, {}, true);
    EXPECT_EQ(window.pause_at(), output_window::ample);
    // Once the window holds the output back, it grows to what the client takes.
    acknowledge_at(window, 1e9, 1s, now);
    EXPECT_EQ(window.pause_at(), output_window::maximum);
    // Keeping up again at a slower rate: the window follows the rate down.
    acknowledge_at(window, 100e3, 1s, now + 1s, true);
    EXPECT_EQ(window.pause_at(), output_window::minimum);
}

TEST(OutputWindow, MovesAtMostOneStepPerPeriod) {
    output_window window;
    // A burst of acknowledgements within one period reads as no rate at all.
    for (int i = 0; i < 1000; ++i) {
        window.on_acknowledged(ack_batch, output_window::clock::time_point{} + 1us * i);
    }
    EXPECT_EQ(window.pause_at(), output_window::minimum);
    // The fastest client doubles the window per period, no faster.
    window.on_acknowledged(output_window::maximum, output_window::clock::time_point{} + output_window::sample_period);
    EXPECT_EQ(window.pause_at(), output_window::minimum * output_window::step_factor);

    // A client that slows from 1 GB/s to 100 kB/s (an acknowledgement every
    // 82 ms) is followed down a step per period: the first period still holds
    // fast acknowledgements, the next two take a step each.
    output_window fast;
    const auto now = acknowledge_at(fast, 1e9, 1s);
    ASSERT_EQ(fast.pause_at(), output_window::maximum);
    acknowledge_at(fast, 100e3, 250ms, now);
    EXPECT_EQ(fast.pause_at(), output_window::maximum / output_window::step_factor / output_window::step_factor);
}

TEST(OutputWindow, AQuietSpellIsNotMeasuredAsASlowClient) {
    output_window window;
    auto now = acknowledge_at(window, 12e6, 1s);
    const std::size_t settled = window.pause_at();
    // The command went quiet for a minute; a flood starts and is acknowledged
    // as fast as before: the window is back where it was within a few periods.
    now += 60s;
    acknowledge_at(window, 12e6, 200ms, now);
    EXPECT_NEAR(static_cast<double>(window.pause_at()), static_cast<double>(settled), settled * 0.1);
}

TEST(OutputWindow, AClientTooSlowToAcknowledgeWithinTheGapShrinksIt) {
    output_window window;
    auto now = acknowledge_at(window, 1e9, 1s);
    for (int i = 0; i < 10; ++i) {
        now += output_window::idle_gap;
        window.on_acknowledged(ack_batch, now);
    }
    EXPECT_EQ(window.pause_at(), output_window::minimum);
}
