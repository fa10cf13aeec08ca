// What a program reads of a screen: the rows as text (wide characters once,
// combining marks kept, the blanks that end a row left off), the cells with
// their attributes and colours, the cursor and the title.
#include "core/screen_snapshot.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pc = pelicorn::console;

namespace {

struct read_screen {
    pc::screen_snapshot taken;
    explicit read_screen(const std::string &output, std::uint16_t columns = 10,
                         std::uint16_t rows = 3) {
        pc::screen_model model(columns, rows, 10);
        model.write(output);
        pc::take_snapshot(model, taken);
    }
    const pelicorn_cell &cell(int row, int column) const {
        return taken.cells[static_cast<std::size_t>(row) * taken.view.columns + column];
    }
};

TEST(ScreenSnapshot, RowsAsTextTakeEachCharacterOnceAndLeaveTheEndingBlanksOff) {
    // A wide character, a combining mark, spaces written and cells erased.
    const read_screen screen("\xe6\x97\xa5x\r\ne\xcc\x81  \r\n\x1b[2K");
    EXPECT_EQ(screen.taken.text, "\xe6\x97\xa5x\ne\xcc\x81\n\n");
    EXPECT_STREQ(screen.taken.view.text, screen.taken.text.c_str());
    EXPECT_EQ(screen.cell(0, 0).width, 2);
    EXPECT_EQ(screen.cell(0, 1).chars[0], 0xffffffffu); // the right half of 日
    EXPECT_EQ(screen.cell(1, 0).chars[1], 0x301u);
    EXPECT_EQ(screen.cell(2, 0).chars[0], 0u);
}

TEST(ScreenSnapshot, CellsCarryTheirAttributesAndColours) {
    const read_screen screen("\x1b[1;4;31mA\x1b[0;7;38;2;1;2;3;48;5;200mB\x1b[0mC");
    const pelicorn_cell &a = screen.cell(0, 0), &b = screen.cell(0, 1), &c = screen.cell(0, 2);
    EXPECT_TRUE(a.bold && a.underline == 1 && !a.reverse);
    EXPECT_EQ(a.foreground.kind, 1);
    EXPECT_EQ(a.foreground.index, 1);
    EXPECT_TRUE(b.reverse && !b.bold);
    EXPECT_EQ(b.foreground.kind, 2);
    EXPECT_EQ(b.foreground.red + b.foreground.green + b.foreground.blue, 6);
    EXPECT_EQ(b.background.kind, 1);
    EXPECT_EQ(b.background.index, 200);
    EXPECT_EQ(c.foreground.kind, 0);
    EXPECT_EQ(c.background.kind, 0);
}

TEST(ScreenSnapshot, CursorTitleAndAlternateScreen) {
    const read_screen shell("\x1b]2;a title\x07hi\r\n  there");
    EXPECT_EQ(shell.taken.view.cursor_row, 1);
    EXPECT_EQ(shell.taken.view.cursor_column, 7);
    EXPECT_TRUE(shell.taken.view.cursor_visible);
    EXPECT_STREQ(shell.taken.view.title, "a title");
    EXPECT_FALSE(shell.taken.view.alternate);

    // A full-screen program: the alternate screen up, the cursor hidden, and
    // a cursor left past the last column (a pending wrap) read as on it.
    const read_screen full("\x1b[?1049h\x1b[?25l0123456789", 10, 3);
    EXPECT_TRUE(full.taken.view.alternate);
    EXPECT_FALSE(full.taken.view.cursor_visible);
    EXPECT_EQ(full.taken.view.cursor_column, 9);
    EXPECT_EQ(full.taken.text, "0123456789\n\n\n");
}

} // namespace
