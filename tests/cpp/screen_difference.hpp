// The first way two screen models differ, for the unit tests and the
// fuzzer: a cell, the cursor, the pen, a mode, a property, the scrollback.
#pragma once

#include "core/screen_cells.hpp"
#include "core/screen_model.hpp"

#include <algorithm>
#include <string>

namespace pelicorn::console::testing {

// Whether two cells look alike: an erased one shows only its background
// (reversed or not), and the right half of a wide character is drawn in its
// left half's pen.
inline bool same_link(const screen_model &one, const screen_cell &a, const screen_model &other,
                      const screen_cell &b) {
    const hyperlinks::link *x = one.links().find(a.link);
    const hyperlinks::link *y = other.links().find(b.link);
    return x == nullptr || y == nullptr
               ? x == y
               : x->parameters == y->parameters && x->target == y->target;
}

inline bool same_look(const screen_cell &a, const screen_cell &b) {
    if (a.shown.chars[0] == wide_right_half) {
        return true;
    }
    if (a.erased()) {
        const VTermScreenCell &x = a.shown;
        const VTermScreenCell &y = b.shown;
        return x.attrs.reverse == y.attrs.reverse &&
               same_colour(x.attrs.reverse ? x.fg : x.bg, y.attrs.reverse ? y.fg : y.bg);
    }
    return pen_of(a.shown) == pen_of(b.shown);
}

// Cells that show as erased are alike (widths follow from the characters).
inline bool same_characters(const screen_cell &a, const screen_cell &b) {
    if (a.erased() || b.erased()) {
        return a.erased() && b.erased();
    }
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL; ++i) {
        if (drawable(a.shown.chars[i]) != drawable(b.shown.chars[i])) {
            return false;
        }
        if (a.shown.chars[i] == 0) {
            break;
        }
    }
    return true;
}

/// An empty string when the two show the same. Without `attributes`, cells
/// are compared by their characters alone, the pen not at all, and the
/// scrollback by its number of lines.
inline std::string difference(const screen_model &one, const screen_model &other,
                              bool attributes = true) {
    if (one.columns() != other.columns() || one.rows() != other.rows()) {
        return "size";
    }
    const screen_cells &mine = one.cells();
    const screen_cells &theirs = other.cells();
    for (int row = 0; row < one.rows(); ++row) {
        for (int column = 0; column < one.columns(); ++column) {
            const screen_cell &a = mine.at(row)[column];
            const screen_cell &b = theirs.at(row)[column];
            const std::string where = "cell " + std::to_string(row) + "," + std::to_string(column);
            if (!same_characters(a, b)) {
                return where + "'s characters";
            }
            if (attributes && !same_look(a, b)) {
                return where + "'s attributes or colours";
            }
            if (!a.erased() && !same_link(one, a, other, b)) {
                return where + "'s link";
            }
        }
    }
    // As serialise() clamps it: libvterm can leave it off a resized screen.
    const auto on_screen = [&one](screen_model::position at) {
        return screen_model::position{std::clamp(at.row, 0, one.rows() - 1),
                                      std::clamp(at.column, 0, one.columns() - 1)};
    };
    const screen_model::position cursor = on_screen(one.cursor());
    const screen_model::position other_cursor = on_screen(other.cursor());
    if (cursor.row != other_cursor.row || cursor.column != other_cursor.column) {
        return "the cursor's position";
    }
    if (attributes && !(pen_of(mine.pen().shown) == pen_of(theirs.pen().shown))) {
        return "the pen";
    }
    if (!same_link(one, mine.pen(), other, theirs.pen())) {
        return "the pen's link";
    }
    if (!(one.tracked_modes() == other.tracked_modes())) {
        return "a mode";
    }
    const screen_model::properties &a = one.tracked_properties();
    const screen_model::properties &b = other.tracked_properties();
    if (a.cursor_visible != b.cursor_visible || a.cursor_blink != b.cursor_blink ||
        a.cursor_shape != b.cursor_shape) {
        return "the cursor's visibility or style";
    }
    if (a.alternate != b.alternate || a.reverse != b.reverse) {
        return "the alternate screen or reverse video";
    }
    if (a.title != b.title || a.icon_name != b.icon_name) {
        return "the title";
    }
    if (attributes ? one.scrollback() != other.scrollback()
                   : one.scrollback().size() != other.scrollback().size()) {
        return "the scrollback";
    }
    return {};
}

} // namespace pelicorn::console::testing
