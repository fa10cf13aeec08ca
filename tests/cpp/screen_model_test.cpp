// The screen model's serialisation against the emulator itself: a screen
// written back out and replayed into a fresh model must show the same cells,
// attributes, cursor, pen, modes, title and scrollback; and output that
// follows must act on both alike (the scroll region, the modes, the pen).
#include "core/screen_model.hpp"
#include "core/screen_snapshot.hpp"
#include "screen_cases.hpp"
#include "screen_difference.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pc = pelicorn::console;
using pc::testing::difference;
using pc::testing::numbered_lines;
using pc::testing::screen_case;

TEST(ScreenModel, ReplayedScreenIsTheSame) {
    for (const screen_case &c : pc::testing::replayed_screens()) {
        SCOPED_TRACE(c.name);
        pc::screen_model original(80, 24, 50);
        original.write(c.output);
        pc::screen_model replayed(80, 24, 50);
        replayed.write(original.serialise());
        EXPECT_EQ(difference(original, replayed), "");
        if (!c.then.empty()) {
            original.write(c.then);
            replayed.write(c.then);
            EXPECT_EQ(difference(original, replayed), "") << "after what followed";
        }
    }
}

TEST(ScreenModel, KeepsTheLatestScrollbackUpToItsLimit) {
    pc::screen_model screen(20, 5, 10);
    screen.write(numbered_lines(30));
    ASSERT_EQ(screen.scrollback().size(), 10u);
    // 30 lines and an empty one below: 26 scrolled off, the last 10 kept.
    EXPECT_NE(screen.scrollback().front().find("line 17"), std::string::npos);
    EXPECT_NE(screen.scrollback().back().find("line 26"), std::string::npos);
}

// libvterm writes past its CSI arguments after the 16th: the model drops the
// rest, however the sequence was opened and whatever the writes cut it into.
TEST(ScreenModel, SurvivesSequencesWithTooManyArguments) {
    const std::string kept = std::string(15, ';') + "m";
    const std::string overrun = std::string(40, ';') + "m";
    for (const std::string opening : {"\x1b[", "\x1b*[", "\x1b (![", "\x1b\a[", "\x1b\n*[",
                                      "\x1b\x7f[", "\x1b\xfb[", "\x1b]0;t\x1b*["}) {
        SCOPED_TRACE(::testing::PrintToString(opening));
        pc::screen_model expected(20, 5, 10);
        expected.write(opening + kept + "after");
        pc::screen_model got(20, 5, 10);
        const std::string output = opening + overrun + "after";
        for (std::size_t at = 0; at < output.size(); at += 7) {
            got.write(output.substr(at, 7));
        }
        EXPECT_EQ(difference(expected, got), "");
    }
}

TEST(ScreenModel, FollowsResizes) {
    pc::screen_model original(80, 24, 100);
    original.write(numbered_lines(30) + "\x1b[2;20r\x1b[24;1H");
    original.resize(40, 10);
    EXPECT_EQ(original.tracked_modes().scroll_top, 1);
    EXPECT_EQ(original.tracked_modes().scroll_bottom, -1) << "the region is cut to the screen";
    original.write("after the resize" + std::string(50, '.'));
    pc::screen_model replayed(40, 10, 100);
    replayed.write(original.serialise());
    EXPECT_EQ(difference(original, replayed), "");
}

// A region whose top a smaller screen lacks would have libvterm scroll a
// negative number of rows.
TEST(ScreenModel, DropsAScrollRegionAResizeLeavesOffTheScreen) {
    pc::screen_model original(20, 10, 10);
    original.write("\x1b[8;10r\x1b[4;3Hx");
    original.resize(20, 5);
    EXPECT_EQ(original.tracked_modes().scroll_top, 0);
    EXPECT_EQ(original.tracked_modes().scroll_bottom, -1);
    original.write("y" + std::string(8, '\n') + "after");
    pc::screen_model expected(20, 5, 10);
    expected.write("\x1b[4;3Hxy" + std::string(8, '\n') + "after");
    EXPECT_EQ(difference(original, expected), "");
}

// The model answers as a terminal would, for the shared session whose pages
// leave that to it; a program that asks without end gets a bounded answer.
TEST(ScreenModel, AnswersTheProgramsQueries) {
    const struct {
        const char *name;
        std::string output;
        std::string answer;
    } cases[] = {
        {"device attributes", "\x1b[c", "\x1b[?1;2c"},
        {"secondary device attributes", "\x1b[>c", "\x1b[>0;100;0c"},
        {"status", "\x1b[5n", "\x1b[0n"},
        {"the cursor's position", "abc\r\n\x1b[5;10Hxy\x1b[6n", "\x1b[5;12R"},
        {"a query split across writes", "\x1b[2;3H\x1b", "\x1b[2;3R"},
        {"a mode", "\x1b[?25l\x1b[?25$p", "\x1b[?25;2$y"},
        {"the background colour", "\x1b]11;?\x07", "\x1b]11;rgb:1b1b/1d1d/2323\x1b\\"},
        {"plain output", "no query \x1b[31mhere", ""},
    };
    for (const auto &each : cases) {
        SCOPED_TRACE(each.name);
        pc::screen_model model(80, 24, 10);
        model.write(each.output);
        if (each.output.back() == '\x1b') {
            model.write("[6n");
        }
        EXPECT_EQ(model.take_answers(), each.answer);
        EXPECT_EQ(model.take_answers(), "") << "each answer is taken once";
    }

    pc::screen_model asked(80, 24, 10);
    std::string many;
    for (int i = 0; i < 10000; ++i) {
        many += "\x1b[c";
    }
    asked.write(many);
    const std::string answers = asked.take_answers();
    EXPECT_LE(answers.size(), pc::screen_model::answers_limit);
    EXPECT_EQ(answers.substr(0, 16), "\x1b[?1;2c\x1b[?1;2c\x1b[");
}

TEST(ScreenModel, SeesDifferences) {
    pc::screen_model a(80, 24, 0);
    pc::screen_model b(80, 24, 0);
    a.write("x");
    b.write("y");
    EXPECT_EQ(difference(a, b), "cell 0,0's characters");
    b.write("\bx\x1b[1m");
    a.write("\x1b[?2004h");
    EXPECT_EQ(difference(a, b), "the pen");
    a.write("\x1b[1m");
    EXPECT_EQ(difference(a, b), "a mode");
}

// A joiner is drawn only what the live pages drew: a C1 control runs, as on
// the pages, rather than waiting in a cell; an APC's text is never drawn.
TEST(ScreenModel, KeepsNoControlsOrIgnoredStringsInCells) {
    pc::screen_model model(80, 24, 10);
    model.write("\xc2\x9b?1000hone \x1b_secret\x1b\\two \xc2\x9e" "pm\xc2\x9cthree");
    EXPECT_EQ(model.tracked_modes().mouse_tracking, 1000);
    const std::string screen = model.serialise();
    EXPECT_NE(screen.find("one two three"), std::string::npos);
    EXPECT_EQ(screen.find("secret"), std::string::npos);
    EXPECT_EQ(screen.find("pm"), std::string::npos);
    EXPECT_EQ(screen.find("\xc2\x9b"), std::string::npos);
}

// REP of a wide character as many times as a line allows on the largest
// screen: libvterm was handed it in one write, too long for its stack.
TEST(ScreenModel, RepeatsAWideCharacterOverTheLargestScreenAndOnInPieces) {
    pc::screen_model model(1000, 1000, 10);
    model.write("界\x1b[999999b");
    pc::screen_model expected(1000, 1000, 10);
    std::string filled;
    for (int i = 0; i < 1000 * 1000; ++i) {
        filled += "界";
    }
    expected.write(filled);
    EXPECT_EQ(difference(model, expected), "");
}

// REP draws the rows it fills as copies of one, and rolls a region on by
// the rows past its foot: the screen and the scrollback come out as the
// characters written one by one leave them, wherever the cursor starts (at
// the right edge, waiting to wrap after it), in insert mode, without
// wrapping, in a scroll region and below one, with wide characters on a
// screen of an odd width and on one of two columns.
TEST(ScreenModel, RepeatedCharactersLeaveTheScreenAsWrittenOneByOne) {
    struct repeat_case {
        const char *name;
        std::string before;
        std::string character;
        int times;
        int written; ///< how many of them a terminal shows the effect of
        std::uint16_t columns = 31;
    };
    const std::string rows_of_text = [] {
        std::string text;
        for (int row = 0; row < 12; ++row) {
            text += "\x1b[" + std::to_string(row + 1) + ";1Hrow " + std::to_string(row) + " text";
        }
        return text;
    }();
    const int screen = 31 * 12;
    const repeat_case cases[] = {
        {"from the screen's start to its end", "", "a", screen, screen},
        {"from mid-row, part of the last row", "\x1b[3;7H", "b", 200, 200},
        {"full rows and not one more", "\x1b[2;1H", "c", 31 * 4, 31 * 4},
        {"at the right edge, waiting to wrap", "\x1b[4;1H" + std::string(31, 'w'), "d", 70, 70},
        {"one before the edge", "\x1b[4;30H", "e", 100, 100},
        {"in insert mode, over text", rows_of_text + "\x1b[4h\x1b[5;4H", "f", 80, 80},
        {"in insert mode, a part of a row", rows_of_text + "\x1b[4h\x1b[5;4H", "g", 5, 5},
        {"without wrapping", rows_of_text + "\x1b[?7l\x1b[6;20H", "h", 500, 13},
        {"in colour", "\x1b[41;1m\x1b[2;3H", "j", 150, 150},
        {"wide characters on an odd width", "\x1b[2;2H", "界", 100, 100},
        {"past the screen's foot, into the scrollback and past it", rows_of_text + "\x1b[5;9H", "k",
         screen * 3 + 7, screen * 3 + 7},
        {"past the foot a row at a time", rows_of_text + "\x1b[12;1H", "l", 31 * 2, 31 * 2},
        {"in a scroll region, rolling it on", rows_of_text + "\x1b[3;8r\x1b[4;5H", "m", 1000, 1000},
        {"above a scroll region, into it", rows_of_text + "\x1b[4;10r\x1b[2;5H", "n", 500, 500},
        {"below a scroll region, over the last row", rows_of_text + "\x1b[2;5r\x1b[9;5H", "o", 400,
         400},
        {"in insert mode, past the foot", rows_of_text + "\x1b[4h\x1b[7;3H", "p", 600, 600},
        {"wide characters past the foot", rows_of_text + "\x1b[3;3H", "界", 700, 700},
        {"wide characters on two columns", "\x1b[2;1H", "界", 40, 40, 2},
        {"on two columns, after a wrap waits", "xy", "q", 45, 45, 2},
        {"a letter with its combining mark", "\x1b[3;3H", "e\u0301", 50, 50},
        {"a wide character with its combining mark", "\x1b[3;3H", "日\u0301", 50, 50},
    };
    for (const repeat_case &c : cases) {
        SCOPED_TRACE(c.name);
        pc::screen_model repeated(c.columns, 12, 10);
        repeated.write(c.before + c.character + "\x1b[" + std::to_string(c.times - 1) + "b");
        pc::screen_model written(c.columns, 12, 10);
        std::string all = c.before;
        for (int i = 0; i < c.written; ++i) {
            all += c.character;
        }
        written.write(all);
        EXPECT_EQ(difference(repeated, written), "");
    }
}

// As in xterm.js, REP repeats only the character right before it: after a
// control, an escape sequence or another REP it repeats nothing.
TEST(ScreenModel, RepeatsOnlyTheCharacterRightBeforeIt) {
    const struct {
        const char *output;
        const char *shown;
    } cases[] = {
        {"a\x1b[3b", "aaaa"},
        {"a\x1b[31m\x1b[3b", "a"},
        {"a\r\x1b[3b", "a"},
        {"a\x1b]2;t\x07\x1b[3b", "a"},
        {"a\x1b]8;;http://x/\x07\x1b[3b", "a"},
        {"a\x1b[2b\x1b[2b", "aaa"},
        {"\x1b[3b", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output);
        pc::screen_model model(20, 3, 0);
        model.write(c.output);
        pc::screen_snapshot shown;
        pc::take_snapshot(model, shown);
        EXPECT_EQ(shown.text.substr(0, shown.text.find('\n')), c.shown);
    }
}

// DECALN fills every row with E; left and right margins (mode 69) stay off,
// as on the pages, so an insertion moves the whole row.
TEST(ScreenModel, FillsTheScreenAndKeepsNoSideMargins) {
    pc::screen_model model(20, 5, 10);
    model.write("\x1b[41mtext\x1b#8\x1b[?69h\x1b[2;6s\x1b[1;1Habcdefghij\x1b[1;3H\x1b[@");
    pc::screen_snapshot shown;
    pc::take_snapshot(model, shown);
    EXPECT_EQ(shown.text, "ab cdefghijEEEEEEEEE\nEEEEEEEEEEEEEEEEEEEE\nEEEEEEEEEEEEEEEEEEEE\n"
                          "EEEEEEEEEEEEEEEEEEEE\nEEEEEEEEEEEEEEEEEEEE\n");
}

// Inserting and deleting columns on many rows goes cell by cell: it is done
// exactly while the output has earned the work, and left undone past that,
// so a stream of them costs no more than its length allows.
TEST(ScreenModel, InsertsColumnsWhileTheOutputPaysForIt) {
    pc::screen_model model(1000, 1000, 10);
    std::string rows;
    for (int row = 0; row < 1000; ++row) {
        rows += "row\r\n";
    }
    model.write(rows + "\x1b[H\x1b[2'}");
    pc::screen_snapshot shown;
    pc::take_snapshot(model, shown);
    EXPECT_EQ(shown.text.substr(0, 12), "  row\n  row\n");
    EXPECT_EQ(model.cells().undone(), 0u);
    for (int i = 0; i < 100; ++i) {
        model.write("\x1b['}");
    }
    EXPECT_GT(model.cells().undone(), 0u);
}

// Plain lines at the foot of the screen are drawn at once, not a scroll at a
// time: the screen, the cursor and the scrollback come out as libvterm
// leaves them line by line.
TEST(ScreenModel, LinesGatheredAtTheFootLeaveTheScreenAsDrawnOneByOne) {
    const auto lines = [](int count, int length) {
        std::string text;
        for (int i = 1; i <= count; ++i) {
            text += std::to_string(i) + std::string(length, '.') + "\r\n";
        }
        return text;
    };
    const screen_case cases[] = {
        {"short lines, past the scrollback", lines(40, 2)},
        {"stray continuation bytes, which are dropped", lines(8, 1) + "\x80\x81" "ab\xbf\r\n" +
                                                      std::string(45, '\x83') + "\r\n" + lines(8, 1)},
        {"fewer lines than the screen, from its foot", "\x1b[5;1H" + lines(3, 1)},
        {"lines that wrap, fill a row or two exactly", lines(6, 25) + std::string(20, 'x') +
                                                           "\r\n" + std::string(40, 'y') + "\r\n"},
        {"empty lines and bare line feeds", lines(5, 0) + "\n\n\r\n\n"},
        {"an unfinished line", lines(8, 3) + "unfinished", "\r\nthen more"},
        {"an unfinished line and its carriage return", lines(8, 3) + "back\r", "over"},
        {"a line that wraps past the edge, unfinished", lines(8, 3) + std::string(47, 'w'),
         "\x1b[31mred"},
        {"a colour between lines", lines(8, 3) + "\x1b[32mgreen\x1b[0m\r\n" + lines(9, 2)},
        {"text after a carriage return", lines(8, 3) + "abcdef\rxy\r\n" + lines(2, 1)},
        {"a line feed after text", lines(8, 3) + "a\nb\r\n" + lines(2, 1)},
        {"a query between lines", lines(8, 3) + "\x1b[6n" + lines(3, 1)},
        {"after a soft reset, which drops the scroll region and wraps again",
         "\x1b[2;4r\x1b[?7l\x1b[!p" + lines(8, 30)},
        {"wide text between lines", lines(8, 3) + "日本\r\n" + lines(3, 1)},
    };
    for (const screen_case &c : cases) {
        SCOPED_TRACE(c.name);
        pc::screen_model expected(20, 5, 10);
        expected.gather_lines(false);
        expected.write(c.output + c.then);
        pc::screen_model gathered(20, 5, 10);
        for (std::size_t at = 0; at < c.output.size(); at += 5) {
            gathered.write(c.output.substr(at, 5));
        }
        gathered.write(c.then);
        EXPECT_EQ(difference(gathered, expected), "");
        EXPECT_EQ(gathered.take_answers(), expected.take_answers());
    }
}
