// The table of screens the model's tests replay, written out and drawn again:
// the unit tests compare the model with itself over it, and the page's
// emulator (xterm.js) is compared with the model's serialisation over it in
// tests/browser/screen_oracle.test.mjs.
#pragma once

#include <string>
#include <vector>

namespace pelicorn::console::testing {

/// Lines in colour, each ended by CR LF.
inline std::string numbered_lines(int count) {
    // The result has a line break after its last line too, so text added by a caller starts on a
    // fresh line; a count of 0 gives an empty string.
    std::string text;
    for (int i = 1; i <= count; ++i) {
        text += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\x1b[0m\r\n";
    }
    return text;
}

// A case draws output first and then continues with the text in its last field. That second part
// can bring out state the cells do not show, such as the pen, the cursor position, the scroll
// region or the screen hidden behind the alternate one.
struct screen_case {
    const char *name;
    std::string output;
    std::string then = ""; ///< output that follows, given to both
};

/// Screens of 80x24.
inline std::vector<screen_case> replayed_screens() {
    // Several cases depend on the 80x24 size. Eighty numbered lines and a tail need 81 rows, so 57
    // go to the scrollback; 30 lines push out 7, counting the empty row after them. A hundred w's
    // overrun the width with wrapping off, and 80 e's fill a row exactly. Literals are split after
    // \x1b wherever a hex digit follows, as in "\x1b" "8", since the digit would otherwise become
    // part of the escape. Keep that split when adding a case.
    return {
        {"colours", "\x1b[1;31mred bold\x1b[0m plain \x1b[38;5;200mindexed \x1b[48;2;10;20;30mrgb"
                    "\x1b[0m \x1b[94mbright\x1b[103mon bright",
         "more"},
        {"attributes", "\x1b[3mitalic\x1b[23m \x1b[4msingle\x1b[21mdouble\x1b[4:3mcurly\x1b[24m "
                       "\x1b[5mblink\x1b[25m \x1b[7mreverse\x1b[27m \x1b[9mstrike\x1b[29m "
                       "\x1b[12mfont\x1b[10m"},
        {"wide characters", "日本語 wide ✓ e\u0301 combining 한글\r\n\x1b[78G界", "x"},
        {"alternate screen",
         "primary\r\n\x1b[?1049h\x1b[2J\x1b[Halt screen\x1b[5;3H\x1b[44mhere\x1b[0m",
         "\x1b[2Jredrawn"},
        {"the normal screen behind the alternate one",
         numbered_lines(3) + "$ vim\x1b[?1049h\x1b[H\x1b[2Jvim's screen\x1b[?25l",
         "\x1b[?1049l\x1b[?25hback"},
        {"an alternate screen left and shown again",
         "before\x1b[?1047hfirst\x1b[?1047lafter\x1b[?47h\x1b[2Jsecond", "\x1b[?47lnormal"},
        {"scroll region", numbered_lines(3) + "\x1b[2;5r\x1b[5;1H",
         "\nscrolled\nwithin\nthe\nregion\x1b[r"},
        {"origin mode", "\x1b[3;8r\x1b[?6h\x1b[2;4Hin region", "\x1b[1;1Horigin"},
        {"hidden cursor and its style", "text\x1b[?25l\x1b[5 q"},
        {"steady underline cursor", "\x1b[4 q"},
        {"modes", "\x1b[?1h\x1b=\x1b[?1002h\x1b[?1006h\x1b[?2004h\x1b[?1004h\x1b[4h"},
        {"other mouse modes", "\x1b[?1003h\x1b[?1015h"},
        {"autowrap off", "\x1b[?7l" + std::string(100, 'w'), std::string(10, 'v')},
        {"title", "\x1b]0;icon and title\x07\x1b]2;my title\x07"},
        {"title controls stripped", "\x1b]2;a\x1b" "b\x07"},
        {"scrollback", numbered_lines(80) + "tail", "\r\nnext"},
        {"erased cells keep their pen", "\x1b[41mred\x1b[5X\x1b[0m\r\n\x1b[44m\x1b[2K\x1b[0mafter"},
        {"pen left set", "plain \x1b[1;32;48;5;17mgreen", " still green"},
        {"double-width line", "\x1b#6double\r\nsingle"},
        {"reverse screen", "\x1b[?5hinverted"},
        {"soft reset", "\x1b[?1h\x1b[2;4r\x1b[!p"},
        {"full reset", "\x1b[?2004h\x1b[31mred\x1b" "cfresh"},
        {"cursor at the right edge", std::string(80, 'e')},
        {"hyperlinks, longer than libvterm's strings",
         "a \x1b]8;id=7;https://example.com/" + std::string(100, 'p') + "\x1b\\linked\x1b]8;;\x1b\\ b "
         "\x1b[31m\x1b]8;;http://other.example/\x07red link\x1b[0m\r\n\x1b]8;;mailto:x@example.com\x07open",
         " still in the link"},
        {"a cursor restored with nothing saved, and then saved", "\x1b[5;5Hx\x1b" "8erased\x1b[K"
                                                            "\x1b[3;3H\x1b[44m\x1b" "7\x1b[0m\x1b[H\x1b" "8blue",
         "\x1b[K"},
        {"an alternate screen left that was never shown", "\x1b[5;5H\x1b[?1049lerased\x1b[K", "\x1b[K"},
        {"a hyperlink scrolled into the scrollback",
         "\x1b]8;;https://example.com/\x07" + numbered_lines(30) + "\x1b]8;;\x07"},
    };
}

} // namespace pelicorn::console::testing
