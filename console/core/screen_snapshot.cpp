// A program's look at a screen_model's cells (see screen_snapshot.hpp).
#include "screen_snapshot.hpp"

#include "utf8.hpp"

#include <vterm.h>

#include <algorithm>

namespace pelicorn::console {

namespace {

constexpr std::uint32_t wide_right_half = 0xffffffff; // libvterm's mark for it

pelicorn_colour colour_of(const VTermColor &colour, bool foreground) {
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour)) {
        return {0, 0, 0, 0, 0};
    }
    if (VTERM_COLOR_IS_INDEXED(&colour)) {
        return {1, colour.indexed.idx, 0, 0, 0};
    }
    return {2, 0, colour.rgb.red, colour.rgb.green, colour.rgb.blue};
}

pelicorn_cell cell_of(const VTermScreenCell &from) {
    pelicorn_cell cell{};
    std::copy(std::begin(from.chars), std::begin(from.chars) + 6, cell.chars);
    cell.width = static_cast<unsigned char>(from.width);
    cell.bold = from.attrs.bold;
    cell.italic = from.attrs.italic;
    cell.blink = from.attrs.blink;
    cell.reverse = from.attrs.reverse;
    cell.strike = from.attrs.strike;
    cell.underline = static_cast<unsigned char>(from.attrs.underline);
    cell.foreground = colour_of(from.fg, true);
    cell.background = colour_of(from.bg, false);
    return cell;
}

// A cell's character as UTF-8; what is no character is drawn as U+FFFD.
void append_character(std::string &out, std::uint32_t code) {
    const bool character = code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);
    utf8::append(out, character ? code : 0xfffd);
}

// A row as text: a blank cell is a space, the right half of a wide
// character nothing, and the blanks that end the row, erased or written as
// spaces (they look alike), are left off.
void append_row_text(std::string &out, const pelicorn_cell *row, int columns) {
    const std::size_t start = out.size();
    std::size_t end = start;
    for (int column = 0; column < columns; ++column) {
        const pelicorn_cell &cell = row[column];
        if (cell.chars[0] == wide_right_half) {
            continue;
        }
        if (cell.chars[0] == 0) {
            out += ' ';
            continue;
        }
        for (int i = 0; i < 6 && cell.chars[i] != 0; ++i) {
            append_character(out, cell.chars[i]);
        }
        if (cell.chars[0] != ' ' || cell.chars[1] != 0) {
            end = out.size();
        }
    }
    out.resize(end);
    out += '\n';
}

} // namespace

/// Reads the model's libvterm screen (a friend of screen_model).
struct screen_reader {
    static void read(const screen_model &model, screen_snapshot &into) {
        const int columns = model.columns();
        const int rows = model.rows();
        into.cells.resize(static_cast<std::size_t>(columns) * rows);
        into.text.clear();
        for (int row = 0; row < rows; ++row) {
            pelicorn_cell *cells = into.cells.data() + static_cast<std::size_t>(row) * columns;
            for (int column = 0; column < columns; ++column) {
                VTermScreenCell cell{};
                vterm_screen_get_cell(model.screen_, VTermPos{row, column}, &cell);
                cells[column] = cell_of(cell);
            }
            append_row_text(into.text, cells, columns);
        }
        VTermPos cursor{};
        vterm_state_get_cursorpos(vterm_obtain_state(model.terminal_.get()), &cursor);
        const screen_model::properties &shown = model.tracked_properties();
        into.title = shown.title;
        into.view = pelicorn_screen{columns, rows, cursor.row, std::min(cursor.col, columns - 1),
                                    shown.cursor_visible ? 1 : 0, shown.alternate ? 1 : 0,
                                    into.title.c_str(), into.text.c_str(), into.cells.data()};
    }
};

void take_snapshot(const screen_model &model, screen_snapshot &into) {
    screen_reader::read(model, into);
}

} // namespace pelicorn::console
