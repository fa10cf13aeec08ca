// The console's answers to a program's questions about the terminal's
// colours, from the theme the pages draw with.
#include "core/terminal_colours.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pc = pelicorn::console;

// Each row builds the colours from one set of page options, passes in an OSC body without its
// introducer or terminator, and compares the whole reply. Replies are complete sequences, one per
// colour asked and joined in order, while an empty string means no reply.
TEST(TerminalColours, AnswersFromThePagesTheme) {
    pc::page_options light;
    light.theme_name = "light";
    pc::page_options own;
    own.theme_colors = {{"background", "#fff"}, {"red", "#102030"}, {"foreground", "white"}};
    const struct {
        const char *name;
        pc::page_options page;
        std::string osc;
        std::string answer;
    } cases[] = {
        {"dark background", {}, "11;?", "\x1b]11;rgb:1b1b/1d1d/2323\x1b\\"},
        {"dark foreground, then background and cursor", {}, "10;?;?;?",
         "\x1b]10;rgb:d8d8/dede/e9e9\x1b\\\x1b]11;rgb:1b1b/1d1d/2323\x1b\\"
         "\x1b]12;rgb:f0f0/f0f0/f0f0\x1b\\"},
        {"light background", light, "11;?", "\x1b]11;rgb:fafa/fafa/fafa\x1b\\"},
        {"palette entries: xterm.js's, the cube, the greys", {}, "4;1;?;196;?;255;?",
         "\x1b]4;1;rgb:cccc/0000/0000\x1b\\\x1b]4;196;rgb:ffff/0000/0000\x1b\\"
         "\x1b]4;255;rgb:eeee/eeee/eeee\x1b\\"},
        {"the operator's colours over the dark theme", own, "11;?;?",
         "\x1b]11;rgb:ffff/ffff/ffff\x1b\\\x1b]12;rgb:f0f0/f0f0/f0f0\x1b\\"},
        {"a colour in another CSS form keeps the dark one", own, "10;?",
         "\x1b]10;rgb:d8d8/dede/e9e9\x1b\\"},
        {"the operator's palette entry", own, "4;1;?", "\x1b]4;1;rgb:1010/2020/3030\x1b\\"},
        {"setting a colour is no question", {}, "11;#ffffff", ""},
        {"an entry past the palette", {}, "4;256;?", ""},
        {"a title", {}, "2;10;?", ""},
    };
    // Each further ? after 10 or 11 asks for the next code, so 10;?;?;? is answered for 10, 11 and
    // 12. Palette entry 255 is the last grey: 8 + 10 * (255 - 232) = 238, hence eeee.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Channels are compared as four hex digits, the two-digit value doubled: #102030 gives
        // 1010/2020/3030.
        EXPECT_EQ(pc::terminal_colours::of(c.page).answer(c.osc), c.answer);
    }
}
