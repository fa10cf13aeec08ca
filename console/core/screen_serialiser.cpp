// A screen's rows, pens and links drawn as escape sequences (see
// screen_serialiser.hpp).
#include "screen_serialiser.hpp"

#include "utf8.hpp"

#include <memory>

namespace pelicorn::console::drawing {

namespace {

constexpr char esc = '\x1b';
constexpr std::uint32_t first_possibly_wide = 0x1100; // no character before it is wide

// ";38;5;n", ";38;2;r;g;b", ";31", ";39"...: one colour of an SGR.
void append_colour(std::string &out, const VTermColor &colour, bool foreground) {
    const bool is_default = foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour)
                                       : VTERM_COLOR_IS_DEFAULT_BG(&colour);
    const int base = foreground ? 30 : 40;
    out += ';';
    if (is_default) {
        append_number(out, base + 9);
    } else if (VTERM_COLOR_IS_INDEXED(&colour) && colour.indexed.idx < 8) {
        append_number(out, base + colour.indexed.idx);
    } else if (VTERM_COLOR_IS_INDEXED(&colour) && colour.indexed.idx < 16) {
        append_number(out, base + 60 + colour.indexed.idx - 8);
    } else if (VTERM_COLOR_IS_INDEXED(&colour)) {
        append_number(out, base + 8);
        out += ";5;";
        append_number(out, colour.indexed.idx);
    } else {
        append_number(out, base + 8);
        out += ";2;";
        append_number(out, colour.rgb.red);
        out += ';';
        append_number(out, colour.rgb.green);
        out += ';';
        append_number(out, colour.rgb.blue);
    }
}

} // namespace

void append_number(std::string &out, long number) { out += std::to_string(number); }

// The SGR that sets exactly this pen, from any other.
void append_pen(std::string &out, const cell_pen &p) {
    out += esc;
    out += "[0";
    if (p.bold) out += ";1";
    if (p.italic) out += ";3";
    if (p.underline == VTERM_UNDERLINE_SINGLE) out += ";4";
    if (p.underline == VTERM_UNDERLINE_DOUBLE) out += ";21";
    if (p.underline == VTERM_UNDERLINE_CURLY) out += ";4:3";
    if (p.blink) out += ";5";
    if (p.reverse) out += ";7";
    if (p.strike) out += ";9";
    if (p.font != 0) {
        out += ';';
        append_number(out, 10 + p.font);
    }
    append_colour(out, p.foreground, true);
    append_colour(out, p.background, false);
    out += 'm';
}

void append_csi(std::string &out, long first, char final) {
    out += esc;
    out += '[';
    append_number(out, first);
    out += final;
}

// Whether libvterm draws this character two columns wide. Its table is not
// public, so a scratch terminal of its own measures the cursor's advance.
// Only the characters from U+1100 on, the first wide one, are measured; the
// console runs on one thread, which this terminal assumes.
bool drawn_wide(std::uint32_t code) {
    if (code < first_possibly_wide || code == wide_right_half) {
        return false;
    }
    static const std::unique_ptr<VTerm, void (*)(VTerm *)> scratch(vterm_new(1, 4), vterm_free);
    static VTermState *const state = [] {
        vterm_set_utf8(scratch.get(), 1);
        return vterm_obtain_state(scratch.get());
    }();
    std::string text = "\r";
    utf8::append(text, drawable(code));
    vterm_input_write(scratch.get(), text.data(), text.size());
    VTermPos cursor;
    vterm_state_get_cursorpos(state, &cursor);
    return cursor.col == 2;
}

// The OSC 8 that draws what follows in this link, or in none.
void append_link(std::string &out, const hyperlinks &links, std::uint32_t number) {
    const hyperlinks::link *link = links.find(number);
    out += "\x1b]8;";
    if (link != nullptr) {
        out += link->parameters;
        out += ';';
        out += link->target;
    } else {
        out += ';';
    }
    out += "\x1b\\";
}

// One row of cells from its first column, leaving the pen plain: text in its
// pens, erased cells erased with theirs (ECH, then CUF past them), and
// nothing for the plain erased cells that end it. After a wide character the
// cursor is set to the column after its cell: libvterm keeps a wide
// character as one column when its right half is overwritten, and the page's
// terminal may measure some characters otherwise than libvterm.
void append_row(std::string &out, const screen_cell *cells, int count, const hyperlinks &links) {
    int end = count;
    while (end > 0 && cells[end - 1].erased() && pen_of(cells[end - 1].shown).plain()) {
        --end;
    }
    cell_pen current;
    bool current_plain = true;
    std::uint32_t current_link = 0;
    for (int column = 0; column < end;) {
        const VTermScreenCell &cell = cells[column].shown;
        const cell_pen wanted = pen_of(cell);
        const std::uint32_t wanted_link = cells[column].erased() ? 0 : cells[column].link;
        if (wanted_link != current_link) {
            append_link(out, links, wanted_link);
            current_link = wanted_link;
        }
        if (current_plain ? !wanted.plain() : !(wanted == current)) {
            append_pen(out, wanted);
            current = wanted;
            current_plain = wanted.plain();
        }
        if (cells[column].erased()) {
            int run = column;
            while (run < end && cells[run].erased() && pen_of(cells[run].shown) == wanted) {
                ++run;
            }
            append_csi(out, run - column, 'X');
            append_csi(out, run - column, 'C');
            column = run;
            continue;
        }
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
            utf8::append(out, drawable(cell.chars[i]));
        }
        // A wide character spans the cell after it when libvterm marks that
        // as its right half; any other such cell shows as erased.
        ++column;
        if (drawn_wide(cell.chars[0])) {
            if (column < count && cells[column].shown.chars[0] == wide_right_half) {
                ++column;
            }
            if (column < end) {
                append_csi(out, column + 1, 'G');
            }
        }
    }
    if (current_link != 0) {
        append_link(out, links, 0);
    }
    if (!current_plain) {
        out += esc;
        out += "[0m";
    }
}

} // namespace pelicorn::console::drawing
