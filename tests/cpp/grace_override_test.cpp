// The test suite's grace period override: digits only, never past the minute.
#include "core/grace_override.hpp"

#include <gtest/gtest.h>

namespace pc = pelicorn::console;
using namespace std::chrono_literals;

TEST(GraceOverride, TakesWholeMillisecondsUpToTheStandardGrace) {
    const struct {
        const char *text;
        std::chrono::milliseconds grace;
    } rows[] = {
        {nullptr, 60s},  {"", 60s},        {"1500", 1500ms},   {"1", 1ms},
        {"60000", 60s},  {"999999999", 60s}, {"99999999999999999999999", 60s},
        {"0", 60s},      {"-5", 60s},      {"1e3", 60s},       {" 9", 60s},
        {"9ms", 60s},    {"+9", 60s},      {"1.5", 60s},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(pc::grace_override(row.text, 60s), row.grace) << (row.text ? row.text : "null");
    }
}
