/*
 * Checks that repeated log lines are held back and counted rather than printed. admit decides on
 * one line and may also hand back counts whose interval is over or whose key had to go; expire
 * returns the counts of the intervals that have ended by a given time, and next_expiry tells when
 * the next one does. Each test passes its own times in, so nothing sleeps, and calls are made in
 * the order of those times. The last test covers the text made from a count.
 */
#include "core/log_limiter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace pc = pelicorn::console;
using namespace std::chrono_literals;
using limiter = pc::log_limiter;

namespace {

const limiter::clock::time_point start{};

// Looks at the print decision alone and drops any counts handed back with it, so tests that check
// those call admit themselves.
bool printed(limiter &limits, std::string_view key, limiter::clock::duration at) {
    return limits.admit(key, "", start + at).print;
}

} // namespace

TEST(LogLimiter, PrintsTheFirstLineOfAKindPerInterval) {
    limiter limits(10s);
    EXPECT_TRUE(printed(limits, "idle", 0s));
    EXPECT_FALSE(printed(limits, "idle", 1s));
    EXPECT_FALSE(printed(limits, "idle", 9s));
    EXPECT_TRUE(printed(limits, "accept", 9s)); // another kind
    // "idle" opened at 0 s and ends here with two lines held back. "accept" opened at 9 s, so it
    // stays and makes 19 s the next expiry.
    const auto summaries = limits.expire(start + 10s);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].key, "idle");
    EXPECT_EQ(summaries[0].held_back, 2u);
    EXPECT_EQ(limits.next_expiry(), start + 19s);
    EXPECT_TRUE(printed(limits, "idle", 10s));
}

TEST(LogLimiter, ReportsWhatWasHeldBackWithTheNextLineIfTheTimerIsLate) {
    limiter limits(10s);
    limits.admit("idle", "", start);
    limits.admit("idle", "", start + 1s);
    // No expire ran at 10 s, so admit closes the overdue interval itself and returns its one held
    // line with the verdict.
    const auto verdict = limits.admit("idle", "", start + 12s);
    EXPECT_TRUE(verdict.print);
    ASSERT_EQ(verdict.held.size(), 1u);
    EXPECT_EQ(verdict.held[0].held_back, 1u);
    // The new interval starts with the line printed.
    EXPECT_FALSE(limits.admit("idle", "", start + 21s).print);
    // The interval runs from the line printed at 12 s to 22 s. Counted from 10 s instead, it would
    // already be over here.
    EXPECT_TRUE(limits.expire(start + 21s).empty());
    EXPECT_EQ(limits.expire(start + 22s).size(), 1u);
}

TEST(LogLimiter, NothingHeldBackMeansNoSummary) {
    limiter limits(10s);
    limits.admit("idle", "", start);
    EXPECT_TRUE(limits.expire(start + 10s).empty());
    // The key is dropped even though it gave no summary, which leaves no expiry to wait for.
    EXPECT_EQ(limits.size(), 0u);
    EXPECT_FALSE(limits.next_expiry());
}

TEST(LogLimiter, BoundsItsKeysAndLosesNoCount) {
    limiter limits(10s, 2);
    limits.admit("a", "", start);
    limits.admit("a", "", start);
    limits.admit("b", "", start + 1s);
    const auto verdict = limits.admit("c", "", start + 2s); // "a" makes room
    EXPECT_TRUE(verdict.print);
    ASSERT_EQ(verdict.held.size(), 1u);
    // The count of the key that made room comes out with the verdict for "c"; otherwise its held
    // line would go unreported.
    EXPECT_EQ(verdict.held[0].key, "a");
    EXPECT_EQ(verdict.held[0].held_back, 1u);
    EXPECT_EQ(limits.size(), 2u);
    // All of these come at 3 s, before any interval ends, so only making room can keep the size at
    // two.
    for (int i = 0; i < 10000; ++i) {
        limits.admit("client " + std::to_string(i), "", start + 3s);
    }
    EXPECT_EQ(limits.size(), 2u);
}

// Thousands of clients each repeating a kind once cost the log a few lines:
// per_kind printed, the rest counted in one summary for the kind, besides
// the summaries of the clients that were printed.
TEST(LogLimiter, CapsAKindAcrossAllClients) {
    limiter limits(10s, 1024, 3);
    int printed_lines = 0;
    for (int client = 0; client < 8000; ++client) {
        for (int repeat = 0; repeat < 2; ++repeat) {
            // print counts as 0 or 1. Clients 0, 1 and 2 print their first line and have the
            // second held back; from client 3 on, both lines go to the count for the kind.
            printed_lines += limits.admit("wrong credentials", "10.0." + std::to_string(client),
                                          start + 1s)
                                 .print;
        }
    }
    EXPECT_EQ(printed_lines, 3);
    EXPECT_TRUE(limits.admit("refused requests", "10.0.5", start + 1s).print) << "another kind";
    auto summaries = limits.expire(start + 11s);
    // The order of the summaries is not relied on. Digits sort before letters, so "other clients"
    // comes after the three addresses.
    std::sort(summaries.begin(), summaries.end(),
              [](const auto &a, const auto &b) { return a.key < b.key; });
    // Three printed clients and one summary for the rest. "refused requests" held nothing back, so
    // it adds none.
    ASSERT_EQ(summaries.size(), 4u);
    EXPECT_EQ(summaries[0].key, "wrong credentials from 10.0.0");
    EXPECT_EQ(summaries[0].held_back, 1u);
    EXPECT_EQ(summaries[3].key, "wrong credentials from other clients");
    // 8,000 clients less the 3 printed, at two lines each: 15,994.
    EXPECT_EQ(summaries[3].held_back, 2u * 7997u);
    EXPECT_TRUE(limits.admit("wrong credentials", "10.0.7999", start + 11s).print)
        << "a new interval has room again";
}

TEST(LogLimiter, ExpireAllEndsEveryInterval) {
    limiter limits(10s);
    limits.admit("a", "", start);
    limits.admit("a", "", start);
    limits.admit("b", "", start);
    // Takes no time, so the intervals end before they are due. "b" held nothing back and gives no
    // summary.
    const auto summaries = limits.expire_all();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].key, "a");
    EXPECT_EQ(limits.size(), 0u);
}

TEST(LogLimiter, Summaries) {
    EXPECT_EQ(pc::format_count(0), "0");
    // Digits are grouped in threes from the right: three digits need no comma, seven need two.
    EXPECT_EQ(pc::format_count(999), "999");
    EXPECT_EQ(pc::format_count(3512), "3,512");
    EXPECT_EQ(pc::format_count(1234567), "1,234,567");
    EXPECT_EQ(pc::describe_summary({"wrong credentials from 1.2.3.4", 3512}, 10s),
              "wrong credentials from 1.2.3.4: 3,512 more in the last 10 s");
}
