// The test suite's grace period override: digits only, never past the longest grace.
#include "core/grace_override.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace pc = pelicorn::console;
using namespace std::chrono_literals;

// A count above the longest grace is cut to it, even one too long for a 64-bit integer, so
// 999999999 gives 60s. Null, empty, zero and text with anything but digits give no override,
// rather than an error or a grace of nothing.
TEST(GraceOverride, TakesWholeMillisecondsUpToTheLongestGrace) {
    const struct {
        const char *text;
        std::optional<std::chrono::milliseconds> grace;
    } rows[] = {
        {"1500", 1500ms},   {"1", 1ms},          {"60000", 60s},
        {"999999999", 60s}, {"99999999999999999999999", 60s},
        {nullptr, std::nullopt}, {"", std::nullopt},   {"0", std::nullopt},
        {"-5", std::nullopt},    {"1e3", std::nullopt}, {" 9", std::nullopt},
        {"9ms", std::nullopt},   {"+9", std::nullopt},  {"1.5", std::nullopt},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(pc::grace_override(row.text, 60s), row.grace) << (row.text ? row.text : "null");
    }
}
