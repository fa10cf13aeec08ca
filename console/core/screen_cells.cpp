// A screen's cells as rows that share what they can (see screen_cells.hpp).
#include "screen_cells.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace pelicorn::console {

namespace {

VTermRect clamped(VTermRect rect, int rows, int columns) {
    rect.start_row = std::clamp(rect.start_row, 0, rows);
    rect.end_row = std::clamp(rect.end_row, rect.start_row, rows);
    rect.start_col = std::clamp(rect.start_col, 0, columns);
    rect.end_col = std::clamp(rect.end_col, rect.start_col, columns);
    return rect;
}

// A cell erased in the pen: its attributes and colours, no character, no link.
screen_cell erased_in(const screen_cell &pen) {
    screen_cell cell;
    cell.shown.width = 1;
    cell.shown.attrs = pen.shown.attrs;
    cell.shown.fg = pen.shown.fg;
    cell.shown.bg = pen.shown.bg;
    return cell;
}

} // namespace

bool same_colour(const VTermColor &a, const VTermColor &b) {
    if (a.type != b.type) {
        return false;
    }
    if (VTERM_COLOR_IS_INDEXED(&a)) {
        return a.indexed.idx == b.indexed.idx;
    }
    return a.rgb.red == b.rgb.red && a.rgb.green == b.rgb.green && a.rgb.blue == b.rgb.blue;
}

bool cell_pen::operator==(const cell_pen &other) const {
    return bold == other.bold && underline == other.underline && italic == other.italic &&
           blink == other.blink && reverse == other.reverse && strike == other.strike &&
           font == other.font && same_colour(foreground, other.foreground) &&
           same_colour(background, other.background);
}

bool cell_pen::plain() const {
    return !bold && underline == 0 && !italic && !blink && !reverse && !strike && font == 0 &&
           VTERM_COLOR_IS_DEFAULT_FG(&foreground) && VTERM_COLOR_IS_DEFAULT_BG(&background);
}

cell_pen pen_of(const VTermScreenCell &cell) {
    cell_pen result;
    result.bold = cell.attrs.bold;
    result.underline = cell.attrs.underline;
    result.italic = cell.attrs.italic;
    result.blink = cell.attrs.blink;
    result.reverse = cell.attrs.reverse;
    result.strike = cell.attrs.strike;
    result.font = cell.attrs.font;
    result.foreground = cell.fg;
    result.background = cell.bg;
    return result;
}

std::uint32_t drawable(std::uint32_t code) {
    return code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) ? 0xfffd : code;
}

screen_cells::screen_cells(int columns, int rows, scrolled_off on_scrolled_off)
    : columns_(columns), rows_(rows), on_scrolled_off_(std::move(on_scrolled_off)) {
    const shared_row blank = blank_row(columns);
    for (std::vector<shared_row> &buffer : buffers_) {
        buffer.assign(static_cast<std::size_t>(rows), blank);
    }
}

// Rows erased in one pen are one row, made once, which a write copies first.
screen_cells::shared_row screen_cells::blank_row(int columns) const {
    const screen_cell erased = erased_in(pen_);
    if (!blank_ || blank_->size() != static_cast<std::size_t>(columns) ||
        !(pen_of(blank_->front().shown) == pen_of(erased.shown))) {
        blank_ = std::make_shared<row>(static_cast<std::size_t>(columns), erased);
        work_done_ += static_cast<std::uint64_t>(columns);
    }
    return blank_;
}

// A row to write into: copied first when another row, or the scrollback's
// last drawn row, shares it.
screen_cells::row &screen_cells::writable(int row) {
    shared_row &kept = buffers_[active_][static_cast<std::size_t>(row)];
    if (kept.use_count() != 1) {
        kept = std::make_shared<screen_cells::row>(*kept);
        work_done_ += static_cast<std::uint64_t>(columns_);
    }
    return *kept;
}

bool screen_cells::blank(int row) const {
    const screen_cells::row &cells = at(row);
    work_done_ += cells.size();
    return std::all_of(cells.begin(), cells.end(),
                       [](const screen_cell &cell) { return cell.shown.chars[0] == 0; });
}

void screen_cells::put(const VTermGlyphInfo &glyph, VTermPos at) {
    if (at.row < 0 || at.row >= rows_ || at.col < 0 || at.col >= columns_) {
        return;
    }
    row &cells = writable(at.row);
    last_column_ = at.col;
    work_done_ += static_cast<std::uint64_t>(1 + glyph.width);
    screen_cell &cell = cells[static_cast<std::size_t>(at.col)];
    int i = 0;
    for (; i < VTERM_MAX_CHARS_PER_CELL && glyph.chars[i] != 0; ++i) {
        cell.shown.chars[i] = glyph.chars[i];
    }
    std::fill(cell.shown.chars + i, cell.shown.chars + VTERM_MAX_CHARS_PER_CELL, 0);
    cell.shown.width = static_cast<char>(glyph.width);
    cell.shown.attrs = pen_.shown.attrs;
    cell.shown.fg = pen_.shown.fg;
    cell.shown.bg = pen_.shown.bg;
    cell.link = pen_.link;
    cell.guarded = glyph.protected_cell;
    guarded_drawn_ = guarded_drawn_ || cell.guarded;
    for (int column = at.col + 1; column < std::min(at.col + glyph.width, columns_); ++column) {
        screen_cell &half = cells[static_cast<std::size_t>(column)];
        half = cell;
        half.shown.chars[0] = wide_right_half;
    }
}

// Rows that scroll off the top of the normal screen go to the scrollback.
void screen_cells::rotate_up(int top, int bottom, int count) {
    std::vector<shared_row> &buffer = buffers_[active_];
    if (top == 0 && active_ == 0 && on_scrolled_off_ && keeps_scrolled_off_) {
        for (int row = 0; row < count; ++row) {
            on_scrolled_off_(buffer[static_cast<std::size_t>(row)]);
        }
    }
    std::rotate(buffer.begin() + top, buffer.begin() + top + count, buffer.begin() + bottom);
    work_done_ += static_cast<std::uint64_t>(bottom - top);
    std::fill(buffer.begin() + bottom - count, buffer.begin() + bottom, blank_row(columns_));
}

void screen_cells::rotate_down(int top, int bottom, int count) {
    std::vector<shared_row> &buffer = buffers_[active_];
    std::rotate(buffer.begin() + top, buffer.begin() + bottom - count, buffer.begin() + bottom);
    work_done_ += static_cast<std::uint64_t>(bottom - top);
    std::fill(buffer.begin() + top, buffer.begin() + top + count, blank_row(columns_));
}

// Columns `first` to `end` of a row become those of another (or the same)
// row `rightward` columns on; the columns left over are erased.
void screen_cells::move_part(int to_row, int from_row, int first, int end, int rightward) {
    const row &from = at(from_row);
    const std::vector<screen_cell> part(from.begin() + first, from.begin() + end);
    work_done_ += 2 * static_cast<std::uint64_t>(end - first);
    row &to = writable(to_row);
    const screen_cell erased = erased_in(pen_);
    for (int column = first; column < end; ++column) {
        const int source = column + rightward - first;
        to[static_cast<std::size_t>(column)] =
            source >= 0 && source < end - first ? part[static_cast<std::size_t>(source)] : erased;
    }
}

// libvterm's state asks for a scroll of the rows or columns of a rectangle:
// whole rows of the full width move as pointers, anything narrower cell by
// cell (at most a row's width per row).
void screen_cells::scroll(VTermRect rect, int downward, int rightward) {
    rect = clamped(rect, rows_, columns_);
    const int height = rect.end_row - rect.start_row;
    const int width = rect.end_col - rect.start_col;
    if (height == 0 || width == 0) {
        return;
    }
    if (std::abs(downward) >= height || std::abs(rightward) >= width) {
        erase(rect, false);
        return;
    }
    const bool full_width = rect.start_col == 0 && rect.end_col == columns_;
    if (full_width && rightward == 0) {
        if (downward > 0) {
            rotate_up(rect.start_row, rect.end_row, downward);
        } else if (downward < 0) {
            rotate_down(rect.start_row, rect.end_row, -downward);
        }
        return;
    }
    if (!afford(rect)) {
        return;
    }
    const int first = downward >= 0 ? rect.start_row : rect.end_row - 1;
    const int step = downward >= 0 ? 1 : -1;
    const int moved = height - std::abs(downward);
    for (int i = 0, row = first; i < moved; ++i, row += step) {
        move_part(row, row + downward, rect.start_col, rect.end_col, rightward);
    }
    if (downward > 0) {
        erase_cells({rect.end_row - downward, rect.end_row, rect.start_col, rect.end_col}, false);
    } else if (downward < 0) {
        erase_cells({rect.start_row, rect.start_row - downward, rect.start_col, rect.end_col}, false);
    }
}

void screen_cells::move(VTermRect to, VTermRect from) {
    to = clamped(to, rows_, columns_);
    from = clamped(from, rows_, columns_);
    const int height = std::min(to.end_row - to.start_row, from.end_row - from.start_row);
    const int width = std::min(to.end_col - to.start_col, from.end_col - from.start_col);
    std::vector<row> parts;
    work_done_ += 2 * static_cast<std::uint64_t>(height) * static_cast<std::uint64_t>(std::max(width, 0));
    for (int i = 0; i < height; ++i) {
        const row &source = at(from.start_row + i);
        parts.emplace_back(source.begin() + from.start_col, source.begin() + from.start_col + width);
    }
    for (int i = 0; i < height; ++i) {
        std::copy(parts[static_cast<std::size_t>(i)].begin(), parts[static_cast<std::size_t>(i)].end(),
                  writable(to.start_row + i).begin() + to.start_col);
    }
}

// A selective erase is a plain one until a protected cell was drawn, which
// few programs do.
void screen_cells::erase(VTermRect rect, bool selective) {
    rect = clamped(rect, rows_, columns_);
    selective = selective && guarded_drawn_;
    const bool full_width = rect.start_col == 0 && rect.end_col == columns_;
    if ((full_width && !selective) || afford(rect)) {
        erase_cells(rect, selective);
    }
}

void screen_cells::erase_cells(VTermRect rect, bool selective) {
    const bool full_width = rect.start_col == 0 && rect.end_col == columns_;
    if (full_width && !selective) {
        std::fill(buffers_[active_].begin() + rect.start_row, buffers_[active_].begin() + rect.end_row,
                  blank_row(columns_));
        work_done_ += static_cast<std::uint64_t>(rect.end_row - rect.start_row);
        return;
    }
    const screen_cell erased = erased_in(pen_);
    for (int row = rect.start_row; row < rect.end_row; ++row) {
        const screen_cells::row &cells = at(row);
        work_done_ += 2 * static_cast<std::uint64_t>(rect.end_col - rect.start_col);
        const auto first = cells.begin() + rect.start_col;
        const auto end = cells.begin() + rect.end_col;
        const bool changes = std::any_of(first, end, [&](const screen_cell &cell) {
            return !(selective && cell.guarded);
        });
        if (!changes) {
            continue;
        }
        screen_cells::row &written = writable(row);
        for (int column = rect.start_col; column < rect.end_col; ++column) {
            screen_cell &cell = written[static_cast<std::size_t>(column)];
            if (!(selective && cell.guarded)) {
                cell = erased;
            }
        }
    }
}

void screen_cells::set_pen(VTermAttr attribute, const VTermValue &value) {
    VTermScreenCellAttrs &attrs = pen_.shown.attrs;
    switch (attribute) {
    case VTERM_ATTR_BOLD: attrs.bold = value.boolean; break;
    case VTERM_ATTR_UNDERLINE: attrs.underline = static_cast<unsigned>(value.number); break;
    case VTERM_ATTR_ITALIC: attrs.italic = value.boolean; break;
    case VTERM_ATTR_BLINK: attrs.blink = value.boolean; break;
    case VTERM_ATTR_REVERSE: attrs.reverse = value.boolean; break;
    case VTERM_ATTR_STRIKE: attrs.strike = value.boolean; break;
    case VTERM_ATTR_FONT: attrs.font = static_cast<unsigned>(value.number); break;
    case VTERM_ATTR_FOREGROUND: pen_.shown.fg = value.color; break;
    case VTERM_ATTR_BACKGROUND: pen_.shown.bg = value.color; break;
    default: break;
    }
}

// In the pen's attributes and colours, as xterm.js fills: without its
// extended ones (a double or curly underline is a single one there, and no
// link).
void screen_cells::fill(std::uint32_t character) {
    screen_cell cell = erased_in(pen_);
    cell.shown.chars[0] = character;
    cell.shown.attrs.underline = cell.shown.attrs.underline != 0 ? VTERM_UNDERLINE_SINGLE : 0;
    std::fill(buffers_[active_].begin(), buffers_[active_].end(),
              std::make_shared<row>(static_cast<std::size_t>(columns_), cell));
    work_done_ += static_cast<std::uint64_t>(columns_) + static_cast<std::uint64_t>(rows_);
}

void screen_cells::copy_row(int from, int first, int last) {
    std::vector<shared_row> &buffer = buffers_[active_];
    for (int row = std::max(first, 0); row < std::min(last, rows_); ++row) {
        buffer[static_cast<std::size_t>(row)] = buffer[static_cast<std::size_t>(from)];
        ++work_done_;
    }
}

void screen_cells::roll(int top, int bottom, std::uint64_t count, std::size_t kept) {
    std::vector<shared_row> &buffer = buffers_[active_];
    const shared_row incoming = buffer[static_cast<std::size_t>(bottom - 1)];
    const auto height = static_cast<std::uint64_t>(bottom - top);
    const bool to_scrollback = top == 0 && active_ == 0 && on_scrolled_off_ && keeps_scrolled_off_;
    if (count < height) {
        if (to_scrollback) {
            for (std::uint64_t row = 0; row < count; ++row) {
                on_scrolled_off_(buffer[static_cast<std::size_t>(row)]);
            }
        }
        const auto moved = static_cast<std::ptrdiff_t>(count);
        std::rotate(buffer.begin() + top, buffer.begin() + top + moved, buffer.begin() + bottom);
        std::fill(buffer.begin() + bottom - moved, buffer.begin() + bottom, incoming);
        work_done_ += height + count;
        return;
    }
    // The region's rows leave, then copies of the incoming one: only the
    // newest `kept` of all of them are kept.
    if (to_scrollback) {
        const std::uint64_t skipped = count > kept ? count - kept : 0;
        for (std::uint64_t row = std::min(skipped, height); row < height; ++row) {
            on_scrolled_off_(buffer[static_cast<std::size_t>(top + row)]);
        }
        for (std::uint64_t copy = skipped > height ? skipped - height : 0; copy < count - height; ++copy) {
            on_scrolled_off_(incoming);
            ++work_done_;
        }
    }
    std::fill(buffer.begin() + top, buffer.begin() + bottom, incoming);
    work_done_ += height;
}

// As libvterm's screen does: fewer rows on the normal screen first scroll
// off the top the rows that would leave the cursor or text below the new
// foot; then each row is cut or widened, new rows and cells erased.
void screen_cells::resize(int rows, int columns, VTermPos &delta, VTermPos cursor) {
    if (active_ == 0 && rows < rows_) {
        int row = rows_ - 1;
        while (row >= rows && blank(row) && cursor.row != row) {
            --row;
        }
        const int first_blank = row + 1;
        if (first_blank > rows) {
            rotate_up(0, rows_, first_blank - rows);
            delta.row -= first_blank - rows;
        }
    }
    const screen_cell erased = erased_in(pen_);
    const shared_row blank = std::make_shared<row>(static_cast<std::size_t>(columns), erased);
    for (std::vector<shared_row> &buffer : buffers_) {
        std::unordered_map<const row *, shared_row> resized; // rows shared stay shared
        buffer.resize(static_cast<std::size_t>(rows), blank);
        work_done_ += static_cast<std::uint64_t>(rows);
        for (shared_row &kept : buffer) {
            if (kept->size() == static_cast<std::size_t>(columns)) {
                continue;
            }
            shared_row &done = resized[kept.get()];
            if (!done) {
                done = std::make_shared<row>(*kept);
                done->resize(static_cast<std::size_t>(columns), erased);
                work_done_ += static_cast<std::uint64_t>(std::max(columns, columns_));
            }
            kept = done;
        }
    }
    rows_ = rows;
    columns_ = columns;
}

void screen_cells::show_alternate(bool alternate) { active_ = alternate ? 1 : 0; }

void screen_cells::earn(std::size_t bytes) {
    const std::size_t most = work_kept_in_screens * static_cast<std::size_t>(rows_) * columns_;
    work_ = std::min(most, work_ + std::min(bytes, most) * work_per_byte);
}

// Whether the cells of a rectangle can be gone through one by one: always
// within one row, as for text inserted, a character or a line erased;
// across rows, while the output has earned the work. Otherwise the
// operation is left undone: a program that inserts columns on every row of
// a large screen over and over would have each take a move of every cell.
bool screen_cells::afford(VTermRect rect) {
    const std::size_t cells = static_cast<std::size_t>(rect.end_row - rect.start_row) *
                              static_cast<std::size_t>(rect.end_col - rect.start_col);
    if (rect.end_row - rect.start_row <= 1) {
        return true;
    }
    if (cells > work_) {
        ++undone_;
        return false;
    }
    work_ -= cells;
    return true;
}

} // namespace pelicorn::console
