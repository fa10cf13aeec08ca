#include "core/handshake_budget.hpp"

#include <gtest/gtest.h>

namespace pc = pelicorn::console;
using namespace std::chrono_literals;
using clock_type = pc::handshake_budget::clock;

namespace {

const clock_type::time_point start{};

// How many handshakes client may begin at `at`, one after another, none succeeding.
int allowed(pc::handshake_budget &budget, std::string_view client, clock_type::time_point at) {
    int count = 0;
    while (budget.begin(client, at) && count < 1000) {
        ++count;
    }
    return count;
}

} // namespace

TEST(HandshakeBudget, FailuresGetABurstThenOneEachRefill) {
    pc::handshake_budget budget({4, 500ms, 16});
    EXPECT_EQ(allowed(budget, "1.2.3.4", start), 4);
    EXPECT_EQ(allowed(budget, "1.2.3.4", start + 499ms), 0);
    EXPECT_EQ(allowed(budget, "1.2.3.4", start + 500ms), 1);
    EXPECT_EQ(allowed(budget, "1.2.3.4", start + 1600ms), 2);
    // Quiet for the whole budget's time: the burst again, and nothing kept.
    EXPECT_EQ(allowed(budget, "1.2.3.4", start + 10s), 4);
    EXPECT_EQ(allowed(budget, "5.6.7.8", start + 10s), 4); // each client apart
}

TEST(HandshakeBudget, HandshakesThatSucceedNeverHoldAClientBack) {
    pc::handshake_budget budget({4, 500ms, 16});
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(budget.begin("1.2.3.4", start)) << i;
        budget.succeeded("1.2.3.4", start);
    }
    EXPECT_EQ(budget.size(), 0u); // nothing counted: not remembered
    // Unfinished ones count: four in flight at once, and no fifth.
    EXPECT_EQ(allowed(budget, "1.2.3.4", start), 4);
    budget.succeeded("1.2.3.4", start + 100ms);
    EXPECT_EQ(allowed(budget, "1.2.3.4", start + 100ms), 1);
}

TEST(HandshakeBudget, RemembersAtMostItsClients) {
    pc::handshake_budget budget({2, 1s, 3});
    budget.begin("a", start);
    budget.begin("a", start);
    budget.begin("b", start + 100ms);
    budget.begin("c", start + 200ms);
    // A fourth client pushes out the one nearest to having nothing counted.
    budget.begin("d", start + 300ms);
    EXPECT_EQ(budget.size(), 3u);
    EXPECT_EQ(allowed(budget, "a", start + 300ms), 0); // still remembered: held back
    EXPECT_EQ(allowed(budget, "b", start + 300ms), 2); // forgotten: a fresh budget
    // Clients with nothing counted make room first.
    EXPECT_EQ(allowed(budget, "e", start + 10s), 2);
    EXPECT_EQ(budget.size(), 1u);
}
