/*
 * Checks that constant_time_equal compares length as well as content, so neither a shared prefix
 * nor a trailing NUL passes for a match.
 */
#include "core/constant_time.hpp"

#include <gtest/gtest.h>

namespace pc = pelicorn::console;

TEST(ConstantTime, Equal) {
    EXPECT_TRUE(pc::constant_time_equal("", ""));
    EXPECT_TRUE(pc::constant_time_equal("abc", "abc"));
    EXPECT_FALSE(pc::constant_time_equal("abc", "abd"));
    EXPECT_FALSE(pc::constant_time_equal("ab", "abc"));
    EXPECT_FALSE(pc::constant_time_equal("abcd", "abc"));
    EXPECT_FALSE(pc::constant_time_equal(std::string_view("a\0", 2), "a"));
}
