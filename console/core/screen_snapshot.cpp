// A program's look at a screen_model's cells (see screen_snapshot.hpp).
#include "screen_snapshot.hpp"

#include "screen_cells.hpp"
#include "utf8.hpp"

#include <vterm.h>

#include <algorithm>

namespace pelicorn::console {

namespace {

pelicorn_colour colour_of(const VTermColor &colour, bool foreground) {
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour)) {
        return {0, 0, 0, 0, 0};
    }
    if (VTERM_COLOR_IS_INDEXED(&colour)) {
        return {1, colour.indexed.idx, 0, 0, 0};
    }
    return {2, 0, colour.rgb.red, colour.rgb.green, colour.rgb.blue};
}

// A cell as the program reads it: two columns wide when the next is its
// right half, and in reverse video on a reversed screen (DECSCNM).
pelicorn_cell cell_of(const VTermScreenCell &from, bool right_half_follows, bool reversed) {
    pelicorn_cell cell{};
    std::copy(std::begin(from.chars), std::begin(from.chars) + 6, cell.chars);
    cell.width = right_half_follows ? 2 : 1;
    cell.bold = from.attrs.bold;
    cell.italic = from.attrs.italic;
    cell.blink = from.attrs.blink;
    cell.reverse = from.attrs.reverse != reversed;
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

void take_snapshot(const screen_model &model, screen_snapshot &into) {
    const screen_cells &screen = model.cells();
    const int columns = model.columns();
    const int rows = model.rows();
    const screen_model::properties &shown = model.tracked_properties();
    into.cells.resize(static_cast<std::size_t>(columns) * rows);
    into.text.clear();
    for (int row = 0; row < rows; ++row) {
        pelicorn_cell *cells = into.cells.data() + static_cast<std::size_t>(row) * columns;
        const screen_cells::row &kept = screen.at(row);
        for (int column = 0; column < columns; ++column) {
            const bool right_half_follows =
                column + 1 < columns && kept[column + 1].shown.chars[0] == wide_right_half;
            cells[column] = cell_of(kept[column].shown, right_half_follows, shown.reverse);
        }
        append_row_text(into.text, cells, columns);
    }
    const screen_model::position cursor = model.cursor();
    into.title = shown.title;
    into.view = pelicorn_screen{columns, rows, cursor.row, std::min(cursor.column, columns - 1),
                                shown.cursor_visible ? 1 : 0, shown.alternate ? 1 : 0,
                                into.title.c_str(), into.text.c_str(), into.cells.data()};
}

} // namespace pelicorn::console
