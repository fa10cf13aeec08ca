// The one escaper for text from outside in the log and in messages.
#include "core/printable.hpp"

#include <gtest/gtest.h>

namespace pc = pelicorn::console;

// Only the bytes that need it are rewritten, each as \x and two hex digits. The backslash is among
// them, so an escape in the result cannot be confused with the same characters in the input.
TEST(Printable, EscapesWhatCouldActOnATerminalOrEndAQuote) {
    struct escape_case {
        std::string_view text;
        std::string_view shown;
    };
    const escape_case cases[] = {
        {"plain text: 1-2_3/~", "plain text: 1-2_3/~"},
        {"\x1b[2J", "\\x1b[2J"},
        {std::string_view("a\0b", 3), "a\\x00b"},
        {"tab\there\r\n", "tab\\x09here\\x0d\\x0a"},
        {"\x7f", "\\x7f"},
        {"caf\xc3\xa9", "caf\\xc3\\xa9"},
        {"\xc2\x9b" "31m", "\\xc2\\x9b31m"}, // a C1 control sequence introducer
        {"back\\slash", "back\\x5cslash"},
        {"say \"hi\"", "say \\x22hi\\x22"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pc::printable(c.text), c.shown) << c.shown;
    }
    EXPECT_EQ(pc::quoted("a\"b"), "\"a\\x22b\"");
}

TEST(Printable, KeepsAtMostTheBytesAsked) {
    // The limit counts input bytes, not characters written: two of three control bytes are kept,
    // yet they take eight characters.
    EXPECT_EQ(pc::printable(std::string(300, 'x'), 200), std::string(200, 'x'));
    EXPECT_EQ(pc::printable("\x01\x02\x03", 2), "\\x01\\x02");
}
