// A terminal's screen folded into libvterm's state and our cells and
// written back out as escape sequences: the glue between the rooms (the
// guard, the hyperlinks, the cells, the line gatherer, the drawing of rows),
// and the mode tracker, the callbacks of the parser libvterm lends (see
// screen_model.hpp and docs/screen.md).
#include "screen_model.hpp"

#include "screen_cells.hpp"
#include "screen_serialiser.hpp"
#include "utf8.hpp"

#include <vterm.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace pelicorn::console {

using namespace drawing;

namespace {

constexpr char esc = '\x1b';
// The arguments of one CSI sequence the guard lets through.
constexpr int most_arguments = output_guard::most_csi_arguments;
// A title without the controls that would end it early or smuggle a sequence
// into the page: C0, DEL and (as UTF-8) C1.
std::string without_controls(const char *text) {
    std::string result;
    for (const char *p = text; p != nullptr && *p != '\0'; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x20 || byte == 0x7f) {
            continue;
        }
        if (byte == 0xc2 && static_cast<unsigned char>(p[1]) >= 0x80 &&
            static_cast<unsigned char>(p[1]) <= 0x9f) {
            ++p;
            continue;
        }
        result += *p;
    }
    return result;
}

// The code point of one whole UTF-8 character, or 0.
std::uint32_t decoded(std::string_view character) {
    const auto decoded = utf8::decode(character);
    return decoded && decoded->length == character.size() ? decoded->code : 0;
}

// Whether this whole UTF-8 character is in one of Unicode's blocks of
// combining marks (diacritics, and those for symbols and half marks).
bool combining(std::string_view character) {
    const std::uint32_t code = decoded(character);
    return (code >= 0x300 && code <= 0x36f) || (code >= 0x1ab0 && code <= 0x1aff) ||
           (code >= 0x1dc0 && code <= 0x1dff) || (code >= 0x20d0 && code <= 0x20ff) ||
           (code >= 0xfe20 && code <= 0xfe2f);
}

int argument(const long args[], int count, int index, int missing) {
    return index < count ? static_cast<int>(CSI_ARG_OR(args[index], missing)) : missing;
}

} // namespace

// libvterm's callbacks: the screen's properties and scrollback, and the
// parser's view of the modes libvterm does not report.
struct screen_callbacks {
    static int property(VTermProp property, VTermValue *value, void *user) {
        screen_model::properties &p = static_cast<screen_model *>(user)->properties_;
        switch (property) {
        case VTERM_PROP_CURSORVISIBLE: p.cursor_visible = value->boolean; break;
        case VTERM_PROP_CURSORBLINK: p.cursor_blink = value->boolean; break;
        case VTERM_PROP_CURSORSHAPE:
            // Shapes a terminal cannot draw are left out, as DECSCUSR cannot set them.
            if (value->number >= VTERM_PROP_CURSORSHAPE_BLOCK &&
                value->number < VTERM_N_PROP_CURSORSHAPES) {
                p.cursor_shape = value->number;
            }
            break;
        case VTERM_PROP_ALTSCREEN:
            p.alternate = value->boolean;
            static_cast<screen_model *>(user)->cells_->show_alternate(p.alternate);
            break;
        case VTERM_PROP_REVERSE: p.reverse = value->boolean; break;
        case VTERM_PROP_TITLE: p.title = without_controls(value->string); break;
        case VTERM_PROP_ICONNAME: p.icon_name = without_controls(value->string); break;
        default: break; // the mouse: followed by the parser with its encoding
        }
        return 1;
    }

    static screen_cells &cells(void *user) { return *static_cast<screen_model *>(user)->cells_; }
    static int put(VTermGlyphInfo *glyph, VTermPos at, void *user) {
        cells(user).put(*glyph, at);
        return 1;
    }
    static int scroll(VTermRect rect, int downward, int rightward, void *user) {
        cells(user).scroll(rect, downward, rightward);
        return 1;
    }
    static int move(VTermRect to, VTermRect from, void *user) {
        cells(user).move(to, from);
        return 1;
    }
    static int erase(VTermRect rect, int selective, void *user) {
        cells(user).erase(rect, selective != 0);
        return 1;
    }
    static int set_pen(VTermAttr attribute, VTermValue *value, void *user) {
        cells(user).set_pen(attribute, *value);
        return 1;
    }
    static int resize(int rows, int columns, VTermPos *delta, void *user) {
        VTermPos cursor;
        vterm_state_get_cursorpos(static_cast<screen_model *>(user)->state(), &cursor);
        cells(user).resize(rows, columns, *delta, cursor);
        return 1;
    }
    static int done(void *) { return 1; }
    static int line_info(int, const VTermLineInfo *, const VTermLineInfo *, void *) { return 1; }

    // The parser offers all the bytes it has; text ends at the first control,
    // and is taken at most a piece at a time (the parser offers the rest
    // again): libvterm keeps a write's characters on the stack, four bytes
    // for each byte of text. A piece ends before a character begins, and not
    // before a combining mark, which would otherwise stand alone.
    static int text(const char *bytes, std::size_t length, void *user) {
        constexpr std::size_t piece = 16 * 1024;
        auto &model = *static_cast<screen_model *>(user);
        std::size_t eaten = 0;
        while (eaten < length && static_cast<unsigned char>(bytes[eaten]) >= 0x20 &&
               bytes[eaten] != 0x7f) {
            ++eaten;
        }
        const auto continues = [bytes](std::size_t at) {
            const auto byte = static_cast<unsigned char>(bytes[at]);
            return (byte & 0xc0) == 0x80 || byte == 0xcc || byte == 0xcd;
        };
        if (eaten > piece) {
            eaten = piece;
            while (eaten > 1 && continues(eaten)) {
                --eaten;
            }
        }
        const std::string valid(bytes, eaten);
        if (!model.gathering() || !model.gatherer_->text(valid)) {
            model.stop_gathering();
            model.pass_on(valid);
        }
        model.remember_last_character(valid);
        return static_cast<int>(eaten);
    }

    // The parser hands on ESC and a byte from @ to _ as the C1 control they
    // stand for, which goes on in that 7-bit form: as one byte it would be
    // broken UTF-8, drawn as U+FFFD.
    static int control(unsigned char byte, void *user) {
        auto &model = *static_cast<screen_model *>(user);
        model.last_character_.clear();
        if (model.gathering() && byte == '\r') {
            model.gatherer_->carriage_return();
            return 1;
        }
        if (model.gathering() && byte == '\n' && model.gatherer_->line_feed()) {
            return 1;
        }
        model.stop_gathering();
        if (byte == 0x0e || byte == 0x0f) {
            model.plain_charsets_ = false; // SO, SI: G1 or back to G0
        }
        const bool scrolls = byte == '\n' && model.cursor_row() == model.rows_ - 1;
        const char c = static_cast<char>(byte);
        const char seven_bit[] = {'\x1b', static_cast<char>(byte - 0x40)};
        model.pass_on(byte >= 0x80 ? std::string_view(seven_bit, 2) : std::string_view(&c, 1));
        if (scrolls) {
            model.gather_at_the_foot();
        }
        return 1;
    }

    static int escape(const char *bytes, std::size_t length, void *user) {
        auto &model = *static_cast<screen_model *>(user);
        model.last_character_.clear();
        model.stop_gathering();
        screen_model::modes &m = model.modes_;
        if (length == 1 && bytes[0] == '=') {
            m.keypad = true;
        } else if (length == 1 && bytes[0] == '>') {
            m.keypad = false;
        } else if (length == 1 && bytes[0] == 'c') {
            m = screen_model::modes{}; // RIS, which empties the scrollback too on the pages
            model.cursor_saved_ = false;
            model.last_character_.clear();
            model.cells_->set_link(0);
            model.scrollback_.clear();
            model.plain_charsets_ = true;
        } else if (length == 2 && std::string_view("()*+-./").find(bytes[0]) != std::string_view::npos &&
                   bytes[1] != 'B') {
            model.plain_charsets_ = false; // a set other than ASCII for G0 to G3
        }
        // Double-width and double-height lines (ESC # 3, 4, 5, 6) stay out
        // of the model: the page's terminal, xterm.js, draws none. DECALN
        // (ESC # 8) fills the screen with one row shared by all, where
        // libvterm's state would draw each of its cells (and leave the
        // cursor where it was).
        if (length == 2 && bytes[0] == '#') {
            if (bytes[1] == '8') {
                model.cells_->fill('E');
                model.pass_on("\x1b[H"); // and homes the cursor, as xterm.js does
            }
            return 1;
        }
        model.pass_on("\x1b" + std::string(bytes, length));
        if (length == 1 && bytes[0] == '7') {
            model.cursor_saved_ = true;
        } else if (length == 1 && bytes[0] == '8' && !model.cursor_saved_) {
            model.pass_on(default_colours);
        }
        return 1;
    }

    static int csi(const char *leader, const long args[], int count, const char *intermediates,
                   char command, void *user) {
        auto &model = *static_cast<screen_model *>(user);
        model.stop_gathering();
        const bool private_mode = leader != nullptr && leader[0] == '?' && leader[1] == '\0';
        const bool no_leader = leader == nullptr || leader[0] == '\0';
        const bool no_intermediates = intermediates == nullptr || intermediates[0] == '\0';
        if (no_leader && no_intermediates && command == 'b') {
            model.repeat_last_character(argument(args, count, 0, 1));
            model.last_character_.clear();
            return 1;
        }
        model.last_character_.clear();
        if (private_mode && no_intermediates && command == 'h' && enters_alternate(args, count) &&
            !model.properties_.alternate) {
            model.keep_normal_cursor();
        }
        for (int i = 0; private_mode && command == 'h' && i < count; ++i) {
            model.cursor_saved_ = model.cursor_saved_ || CSI_ARG(args[i]) == 1049; // DECSC's too
        }
        // Left and right margins (DECLRMM, mode 69) stay off, as on the
        // pages: xterm.js has none.
        const bool dec_mode = private_mode && no_intermediates && (command == 'h' || command == 'l');
        long kept[most_arguments];
        int kept_count = 0;
        for (int i = 0; i < count && i < most_arguments; ++i) {
            if (dec_mode && CSI_ARG(args[i]) == 69) {
                continue;
            }
            kept[kept_count++] = args[i];
        }
        if (kept_count == 0 && count > 0) {
            return 1;
        }
        args = kept;
        count = kept_count;
        // No CSI sequence scrolls rows into the pages' scrollback.
        model.cells_->keep_scrolled_off(false);
        model.pass_on(encoded_csi(leader, args, count, intermediates, command));
        model.cells_->keep_scrolled_off(true);
        if (dec_mode && command == 'l' && !model.cursor_saved_ && leaves_1049(args, count)) {
            model.pass_on(default_colours); // the cursor restored with nothing saved
        }
        screen_model::modes &m = model.modes_;
        if (no_leader && intermediates != nullptr && intermediates[0] == '!' &&
            intermediates[1] == '\0' && command == 'p') {
            m = screen_model::modes{}; // DECSTR, which forgets the saved cursor
            model.cursor_saved_ = false;
            model.follow_soft_reset();
        } else if (no_intermediates && (command == 'h' || command == 'l') &&
                   (private_mode || no_leader)) {
            for (int i = 0; i < count; ++i) {
                set_mode(m, private_mode, static_cast<int>(CSI_ARG(args[i])), command == 'h');
            }
        } else if (no_intermediates && command == 'r' && no_leader) {
            set_scroll_region(m, model.rows(), args, count);
        }
        return 1;
    }

    // libvterm 0.1.4's parser can report a string's length as negative, cast
    // to a size: such a string is dropped. Its string buffer holds far less.
    static constexpr std::size_t longest_string = 4096;

    static int osc(const char *command, std::size_t length, void *user) {
        auto &model = *static_cast<screen_model *>(user);
        model.last_character_.clear();
        model.stop_gathering();
        if (length > longest_string) {
            return 1;
        }
        // libvterm keeps no colours to answer with: the pages' theme does.
        const std::string colours = model.colours_.answer(std::string_view(command, length));
        answer(colours.data(), colours.size(), user);
        static_cast<screen_model *>(user)->pass_on("\x1b]" + std::string(command, length) +
                                                   "\x1b\\");
        return 1;
    }

    static int dcs(const char *command, std::size_t length, void *user) {
        static_cast<screen_model *>(user)->last_character_.clear();
        static_cast<screen_model *>(user)->stop_gathering();
        if (length > longest_string) {
            return 1;
        }
        static_cast<screen_model *>(user)->pass_on("\x1bP" + std::string(command, length) +
                                                   "\x1b\\");
        return 1;
    }

    // The CSI sequence the parser took apart, as it came.
    static std::string encoded_csi(const char *leader, const long args[], int count,
                                   const char *intermediates, char command) {
        std::string out = "\x1b[";
        if (leader != nullptr) {
            out += leader;
        }
        for (int i = 0; i < count; ++i) {
            if (!CSI_ARG_IS_MISSING(args[i])) {
                append_number(out, CSI_ARG(args[i]));
            }
            if (i + 1 < count) {
                out += CSI_ARG_HAS_MORE(args[i]) ? ':' : ';';
            }
        }
        if (intermediates != nullptr) {
            out += intermediates;
        }
        out += command;
        return out;
    }

    // With nothing saved, libvterm 0.1.4 restores the cursor's pen as black
    // on black, where xterm.js restores the default colours.
    static constexpr std::string_view default_colours = "\x1b[39;49m";

    static bool leaves_1049(const long args[], int count) {
        for (int i = 0; i < count; ++i) {
            if (CSI_ARG(args[i]) == 1049) {
                return true;
            }
        }
        return false;
    }

    // Whether DECSET with these modes shows the alternate screen.
    static bool enters_alternate(const long args[], int count) {
        for (int i = 0; i < count; ++i) {
            const long mode = CSI_ARG(args[i]);
            if (mode == 47 || mode == 1047 || mode == 1049) {
                return true;
            }
        }
        return false;
    }

    static void set_mode(screen_model::modes &m, bool private_mode, int mode, bool on) {
        if (!private_mode) {
            if (mode == 4) m.insert = on;
            return;
        }
        switch (mode) {
        case 1: m.cursor_keys = on; break;
        case 6: m.origin = on; break;
        case 7: m.autowrap = on; break;
        case 1000:
        case 1002:
        case 1003: m.mouse_tracking = on ? mode : 0; break;
        case 1004: m.focus_events = on; break;
        case 1005:
        case 1006:
        case 1015: m.mouse_encoding = on ? mode : 0; break;
        case 2004: m.bracketed_paste = on; break;
        default: break;
        }
    }

    // DECSTBM as libvterm takes it: an invalid region is the whole screen.
    static void set_scroll_region(screen_model::modes &m, int rows, const long args[], int count) {
        int top = std::clamp(argument(args, count, 0, 1) - 1, 0, rows);
        int bottom = count < 2 || CSI_ARG_IS_MISSING(args[1]) ? -1
                                                               : static_cast<int>(CSI_ARG(args[1]));
        bottom = std::min(bottom, rows);
        if ((bottom == -1 ? rows : bottom) <= top) {
            top = 0;
            bottom = -1;
        }
        m.scroll_top = top;
        m.scroll_bottom = bottom == rows ? -1 : (bottom == -1 ? -1 : bottom - 1);
    }

    // libvterm's answers to the program's queries (device attributes, status
    // and cursor reports, modes), kept for take_answers() up to a bound: a
    // program that asks thousands of times in one write gets the first ones.
    static void answer(const char *bytes, std::size_t length, void *user) {
        std::string &answers = static_cast<screen_model *>(user)->answers_;
        if (answers.size() + length <= screen_model::answers_limit) {
            answers.append(bytes, length);
        }
    }
};

namespace {

const VTermStateCallbacks state_events = [] {
    VTermStateCallbacks events{};
    events.putglyph = screen_callbacks::put;
    events.scrollrect = screen_callbacks::scroll;
    events.moverect = screen_callbacks::move;
    events.erase = screen_callbacks::erase;
    events.initpen = screen_callbacks::done;
    events.setpenattr = screen_callbacks::set_pen;
    events.settermprop = screen_callbacks::property;
    events.bell = screen_callbacks::done;
    events.resize = screen_callbacks::resize;
    events.setlineinfo = screen_callbacks::line_info;
    return events;
}();

const VTermParserCallbacks parser_events = [] {
    VTermParserCallbacks events{};
    events.text = screen_callbacks::text;
    events.control = screen_callbacks::control;
    events.escape = screen_callbacks::escape;
    events.csi = screen_callbacks::csi;
    events.osc = screen_callbacks::osc;
    events.dcs = screen_callbacks::dcs;
    return events;
}();

} // namespace

bool screen_model::modes::operator==(const modes &o) const {
    return std::tie(cursor_keys, keypad, origin, autowrap, insert, bracketed_paste, focus_events,
                    mouse_tracking, mouse_encoding, scroll_top, scroll_bottom) ==
           std::tie(o.cursor_keys, o.keypad, o.origin, o.autowrap, o.insert, o.bracketed_paste,
                    o.focus_events, o.mouse_tracking, o.mouse_encoding, o.scroll_top,
                    o.scroll_bottom);
}

void screen_model::deleter::operator()(VTerm *terminal) const { vterm_free(terminal); }

VTermState *screen_model::state() const { return vterm_obtain_state(terminal_.get()); }

const screen_cells &screen_model::cells() const {
    draw_gathered();
    return *cells_;
}

screen_model::position screen_model::cursor() const {
    VTermPos cursor;
    vterm_state_get_cursorpos(state(), &cursor);
    return {cursor.row, cursor.col};
}

// libvterm 0.1.4 dereferences a null pointer when it draws a wide character
// on a screen of one column: the model is two columns wide at least.
std::uint16_t screen_model::usable_columns(std::uint16_t columns) {
    return std::max<std::uint16_t>(columns, 2);
}

screen_model::screen_model(std::uint16_t columns, std::uint16_t rows, std::size_t scrollback,
                           const terminal_colours &colours)
    : columns_(usable_columns(columns)), rows_(rows), scrollback_limit_(scrollback),
      terminal_(vterm_new(rows_, columns_)), parser_(vterm_new(rows_, columns_)),
      cells_(std::make_unique<screen_cells>(
          columns_, rows_,
          [this](const std::shared_ptr<const screen_cells::row> &row) { keep_scrolled_row(row); })),
      colours_(colours) {
    vterm_set_utf8(terminal_.get(), 1);
    vterm_output_set_callback(terminal_.get(), screen_callbacks::answer, this);
    vterm_state_set_callbacks(state(), &state_events, this);
    vterm_state_reset(state(), 1);

    vterm_set_utf8(parser_.get(), 1);
    vterm_parser_set_callbacks(parser_.get(), &parser_events, this);
}

screen_model::~screen_model() = default;

// The output goes through the parser, which hands each piece on to the
// screen (see pass_on), once the guard has mended it.
void screen_model::write(std::string_view output) {
    cells_->earn(output.size());
    for (const hyperlinks::piece &piece : links_.split(guard_.mend(output))) {
        if (piece.starts_link) {
            stop_gathering();
            cells_->set_link(piece.link);
            last_character_.clear(); // an OSC like any other
        } else {
            vterm_input_write(parser_.get(), piece.text.data(), piece.text.size());
        }
    }
}

// libvterm 0.1.4 loops forever on REP (CSI n b) before any character has
// been drawn; so the screen is given the repeated character itself, or
// nothing, as many times as asked, as xterm.js draws it. Its cost is bounded
// by a few rows' length, however many it repeats: the characters for the
// rest of the cursor's row, for the last rows and for one row that scrolls
// go through libvterm (in pieces, as libvterm keeps a whole write's
// characters on the stack), the full rows between are copies of one, and the
// rows after one that scrolls the region roll it on at once, the scrollback
// taking the newest of those that leave it. In insert mode each row's part
// is an insertion of its length (ICH) and the characters drawn over it,
// which is what inserting them one by one leaves.
void screen_model::repeat_last_character(int times) {
    if (last_character_.empty() || times <= 0) {
        return;
    }
    const auto base = utf8::decode(last_character_); // before its combining marks
    const int width = base && drawn_wide(base->code) ? 2 : 1;
    const int per_row = std::max(columns_ / width, 1);
    int left = times;
    if (!modes_.autowrap) {
        // Past the row's end each one goes over the last column again.
        const int fit = (columns_ - std::clamp(cursor().column, 0, columns_ - 1)) / width;
        draw_over(std::min(left, fit));
        if (left > fit) {
            draw_last_character(1);
        }
        return;
    }
    // Short of the row's last two columns no wrap can be waiting: the rest
    // of the row at once. Then one by one until one lands in the first
    // column, which tells where the cursor is (libvterm does not tell
    // whether it waits to wrap).
    if (const int column = cursor().column; column < columns_ - 2) {
        const int fill = std::min(left, (columns_ - column) / width);
        draw_over(fill);
        left -= fill;
    }
    cells_->forget_last_column();
    while (left > 0 && cells_->last_column() != 0) {
        draw_last_character(1);
        --left;
    }
    if (left == 0) {
        return;
    }
    const position at = cursor();
    const int row = std::clamp(at.row, 0, rows_ - 1);
    const int region_bottom = modes_.scroll_bottom == -1 ? rows_ - 1 : modes_.scroll_bottom;
    // Below the scroll region nothing scrolls: past the screen's foot the
    // characters go over its last row again.
    const bool below_region = row > region_bottom;
    const int last_row = below_region ? rows_ - 1 : region_bottom;
    const int in_this_row = per_row - 1; // one landed in the first column
    int past = 0;                         // characters past the last row
    if (const int fit = in_this_row + std::max(last_row - row, 0) * per_row; left > fit) {
        past = left - fit;
        left = fit;
    }
    const int first = std::min(left, in_this_row);
    draw_over(first);
    left -= first;
    const int full = left / per_row;
    const int rest = left % per_row;
    if (full >= 1) {
        pass_on(cursor_move(row + 1, 0));
        draw_over(per_row);
        cells_->copy_row(row + 1, row + 2, row + full);
    }
    if (full >= 2) {
        // Drawn through libvterm, so the cursor waits to wrap after it.
        pass_on(cursor_move(row + full, 0));
        draw_over(per_row);
    }
    if (rest > 0) {
        pass_on(cursor_move(row + full + 1, 0));
        draw_over(rest);
    }
    repeat_past_the_last_row(past, per_row, below_region);
}

// The last character this many times from the cursor, within its row: in
// insert mode as an insertion of as many cells and the characters drawn
// over them, which is what inserting them one by one leaves.
void screen_model::draw_over(int count) {
    if (count <= 0) {
        return;
    }
    if (modes_.insert) {
        pass_on("\x1b[4l");
        append_csi_to_screen(count, '@');
    }
    draw_last_character(count);
    if (modes_.insert) {
        pass_on("\x1b[4h");
    }
}

// The cursor waits to wrap at the end of the last row the characters reach
// without scrolling. Below the scroll region the rest go over the screen's
// last row, which a row's worth of them fills. In it, one row through
// libvterm scrolls the region once and is drawn full; the region rolls on by
// the other full rows, and the last part scrolls once more.
void screen_model::repeat_past_the_last_row(int past, int per_row, bool below_region) {
    if (past <= 0) {
        return;
    }
    // Inserted or drawn over, the rows they reach show the same: rows that
    // scroll in are erased, and a row of them drawn over again stays one.
    const bool inserting = modes_.insert;
    if (inserting) {
        pass_on("\x1b[4l");
    }
    const auto draw = [this](int count) { draw_last_character(count); };
    if (below_region) {
        draw(past >= per_row ? per_row + past % per_row : past);
    } else {
        roll_on(past, per_row);
    }
    if (inserting) {
        pass_on("\x1b[4h");
    }
}

void screen_model::roll_on(int past, int per_row) {
    const auto draw = [this](int count) { draw_last_character(count); };
    const int rows_more = past / per_row;
    if (rows_more >= 1) {
        draw(per_row);
    }
    if (rows_more >= 2) {
        const int bottom = modes_.scroll_bottom == -1 ? rows_ : modes_.scroll_bottom + 1;
        cells_->roll(modes_.scroll_top, bottom, static_cast<std::uint64_t>(rows_more - 1),
                     scrollback_limit_);
    }
    draw(past % per_row);
}

// The last character drawn this many times more, through libvterm.
void screen_model::draw_last_character(int count) const {
    std::string repeated;
    for (int done = 0; done < count;) {
        const int piece = std::min(count - done, 1024);
        repeated.clear();
        for (int i = 0; i < piece; ++i) {
            repeated += last_character_;
        }
        pass_on(repeated);
        done += piece;
    }
}

void screen_model::append_csi_to_screen(int count, char final) const {
    std::string sequence;
    append_csi(sequence, count, final);
    pass_on(sequence);
}

// The last character of a run of text with the combining marks after it,
// which REP repeats whole, as xterm.js does.
void screen_model::remember_last_character(std::string_view text) {
    for (std::size_t start = text.size(); start > 0;) {
        --start;
        const auto byte = static_cast<unsigned char>(text[start]);
        if ((byte & 0xc0) == 0x80) {
            continue;
        }
        const std::size_t length = byte < 0x80 ? 1 : byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : 2;
        if (!combining(text.substr(start, length))) {
            last_character_ = std::string(text.substr(start));
            return;
        }
    }
}

void screen_model::pass_on(std::string_view piece) const {
    vterm_input_write(terminal_.get(), piece.data(), piece.size());
}

void screen_model::resize(std::uint16_t columns, std::uint16_t rows) {
    columns = usable_columns(columns);
    if (columns == columns_ && rows == rows_) {
        return;
    }
    stop_gathering();
    columns_ = columns;
    rows_ = rows;
    vterm_set_size(terminal_.get(), rows, columns);
    vterm_set_size(parser_.get(), rows, columns);
    // libvterm keeps the scroll region, cut to the new screen.
    if (modes_.scroll_bottom >= rows - 1) {
        modes_.scroll_bottom = -1;
    }
    fit_state_to_screen();
}

// libvterm 0.1.4 can keep, after a resize, what a smaller screen cannot
// have, and then crashes on it:
// - a scroll region whose top is gone: it scrolls a negative number of rows
//   (a memmove of negative size) at the next line feed. The region is
//   dropped, as a terminal drops a region it cannot have.
// - the cursor off the screen: it dereferences a null row when told to erase
//   there. The cursor goes to the nearest cell on the screen, as a terminal
//   would have it (and stays where it was when only the region went).
void screen_model::fit_state_to_screen() {
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(terminal_.get()), &cursor);
    const bool region_gone = modes_.scroll_top >= rows_;
    if (region_gone) {
        modes_.scroll_top = 0;
        modes_.scroll_bottom = -1;
        pass_on("\x1b[r"); // which also homes the cursor
    }
    const bool cursor_off = cursor.row < 0 || cursor.row >= rows_ || cursor.col < 0 ||
                            cursor.col >= columns_;
    if (region_gone || cursor_off) {
        pass_on(cursor_move(cursor.row, cursor.col));
    }
}

int screen_model::cursor_row() const {
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(terminal_.get()), &cursor);
    return cursor.row;
}

// A line feed at the foot of the screen scrolled a row in (erased) and left
// the cursor there: when it is in the first column, plain lines are gathered
// from here rather than drawn, while nothing but ASCII is drawn in the plain
// pen across the whole screen, wrapping, with nothing inserted. Not on a
// screen of two columns, where libvterm 0.1.4 leaves a wide character that
// fills a row waiting to wrap even after a carriage return.
void screen_model::gather_at_the_foot() {
    VTermState *state = vterm_obtain_state(terminal_.get());
    VTermPos cursor;
    vterm_state_get_cursorpos(state, &cursor);
    const bool at_the_foot = cursor.row == rows_ - 1 && cursor.col == 0;
    if (gathers_ && columns_ > 2 && at_the_foot && !properties_.alternate && modes_.scroll_top == 0 &&
        modes_.scroll_bottom == -1 && modes_.autowrap && !modes_.insert && plain_charsets_ &&
        pen_of(cells_->pen().shown).plain() && cells_->pen().link == 0) {
        gatherer_.emplace(columns_, rows_ - 1 + scrollback_limit_);
    }
}

// What was gathered is drawn as a terminal would have left it, in a few
// moves rather than a scroll of the screen for each row: the screen scrolls
// by the rows filled at once (at most its height less the foot, whose rows
// libvterm hands to the scrollback), the rows that would have scrolled off
// after those go to the scrollback as drawn, and the rest are written in
// their places above the foot, where the cursor then stands, with the text
// of an unfinished line.
void screen_model::draw_gathered() const {
    if (!gatherer_ || gatherer_->empty()) {
        return;
    }
    const line_gatherer &gathered = *gatherer_;
    const std::uint64_t above_foot = static_cast<std::uint64_t>(rows_ - 1);
    const std::uint64_t scrolled = std::min(gathered.filled(), above_foot);
    std::string moves;
    if (scrolled > 0) {
        append_csi(moves, static_cast<long>(scrolled), 'S');
    }
    pass_on(moves);
    const std::deque<std::string> &rows = gathered.rows();
    const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(rows.size(), above_foot));
    for (std::size_t i = 0; i + shown < rows.size(); ++i) {
        keep_scrolled_line(rows[i]);
    }
    std::string drawn;
    const int first = rows_ - 1 - static_cast<int>(shown);
    for (std::size_t i = 0; i < shown; ++i) {
        drawn += cursor_move(first + static_cast<int>(i), 0, false);
        drawn += rows[rows.size() - shown + i];
    }
    drawn += cursor_move(rows_ - 1, 0, false);
    drawn += gathered.unfinished();
    if (gathered.returned()) {
        drawn += '\r';
    }
    pass_on(drawn);
    gatherer_.emplace(columns_, rows_ - 1 + scrollback_limit_);
}

void screen_model::stop_gathering() {
    draw_gathered();
    gatherer_.reset();
}

// A soft reset (DECSTR) on the pages (xterm.js) drops the scroll region and
// origin mode, turns auto-wrap on and insert mode off, shows the cursor and
// sets the plain pen, as the tracked modes have it, where libvterm 0.1.4
// keeps some of them: all are set so there too (the region's reset homes the
// cursor, so it goes back where it was).
void screen_model::follow_soft_reset() {
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(terminal_.get()), &cursor);
    pass_on("\x1b[?6l\x1b[?7h\x1b[4l\x1b[?25h\x1b[0m\x1b[r");
    pass_on(cursor_move(cursor.row, cursor.col, false));
}

// The alternate screen is about to show: the normal one's cursor is kept,
// for serialise() to draw it behind the alternate one (its cells stay).
void screen_model::keep_normal_cursor() {
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(terminal_.get()), &cursor);
    normal_cursor_row_ = cursor.row;
    normal_cursor_column_ = cursor.col;
}

void screen_model::keep_scrolled_line(std::string line) const {
    if (scrollback_limit_ == 0) {
        return;
    }
    if (scrollback_.size() == scrollback_limit_) {
        scrollback_.pop_front();
    }
    scrollback_.push_back(std::move(line));
}

// A row that scrolled off the top goes to the scrollback as drawn. Rows that
// share their cells (erased, filled) are drawn once.
void screen_model::keep_scrolled_row(const std::shared_ptr<const screen_cells::row> &row) {
    if (scrollback_limit_ == 0) {
        return;
    }
    if (row != last_scrolled_) {
        last_scrolled_ = row;
        last_scrolled_drawn_.clear();
        append_row(last_scrolled_drawn_, row->data(), static_cast<int>(row->size()), links_);
    }
    keep_scrolled_line(last_scrolled_drawn_);
}

// The CUP that puts the cursor at this cell, or at the nearest cell on the screen
// (libvterm can leave it off a screen that a resize made smaller), with the
// row counted from the scroll region's top in origin mode.
std::string screen_model::cursor_move(int row, int column) const {
    return cursor_move(row, column, modes_.origin);
}

std::string screen_model::cursor_move(int row, int column, bool origin) const {
    row = std::clamp(row, 0, rows_ - 1);
    std::string move = "\x1b[";
    append_number(move, row - (origin ? std::min(row, modes_.scroll_top) : 0) + 1);
    move += ';';
    append_number(move, std::clamp(column, 0, columns_ - 1) + 1);
    move += 'H';
    return move;
}

// A row of the screen showing, or of the normal one behind it, as
// append_row draws it.
void screen_model::append_screen_row(std::string &out, int row, bool normal) const {
    const screen_cells::row &cells = normal ? cells_->normal_at(row) : cells_->at(row);
    append_row(out, cells.data(), static_cast<int>(cells.size()), links_);
}

const std::deque<std::string> &screen_model::scrollback() const {
    draw_gathered();
    return scrollback_;
}

std::string screen_model::serialise() const {
    draw_gathered();
    std::string out;
    out += esc;
    out += 'c'; // a full reset: whatever the terminal showed before is stale
    // No wrapping while lines are drawn: a scrollback line kept from a wider
    // screen is cut at the edge, and stays one line.
    out += "\x1b[?7l";

    // The scrollback, then the screen below it, so that exactly the
    // scrollback's lines scroll off the top; behind an alternate screen, the
    // normal one as it was kept, and its cursor, which 1049 saves.
    bool first = true;
    for (const std::string &line : scrollback_) {
        if (!first) {
            out += "\r\n";
        }
        first = false;
        out += line;
    }
    VTermState *state = vterm_obtain_state(terminal_.get());
    for (int row = 0; row < rows_; ++row) {
        if (!first) {
            out += "\r\n";
        }
        first = false;
        append_screen_row(out, row, true);
    }
    if (properties_.alternate) {
        out += cursor_move(normal_cursor_row_, normal_cursor_column_, false); // no origin mode yet
        out += esc;
        out += "[?1049h";
        for (int row = 0; row < rows_; ++row) {
            std::string drawn;
            append_screen_row(drawn, row);
            if (!drawn.empty()) { // the alternate screen starts erased
                append_csi(out, row + 1, 'H');
                out += drawn;
            }
        }
    }

    // The scroll region, then the modes: both move the cursor home.
    if (modes_.scroll_top != 0 || modes_.scroll_bottom != -1) {
        out += esc;
        out += '[';
        append_number(out, modes_.scroll_top + 1);
        out += ';';
        append_number(out, (modes_.scroll_bottom == -1 ? rows_ - 1 : modes_.scroll_bottom) + 1);
        out += 'r';
    }
    const auto dec = [&out](int mode, bool on) {
        out += esc;
        out += "[?";
        append_number(out, mode);
        out += on ? 'h' : 'l';
    };
    if (modes_.cursor_keys) dec(1, true);
    if (properties_.reverse) dec(5, true);
    if (modes_.origin) dec(6, true);
    if (modes_.autowrap) dec(7, true);
    if (!properties_.cursor_visible) dec(25, false);
    if (modes_.mouse_tracking != 0) dec(modes_.mouse_tracking, true);
    if (modes_.focus_events) dec(1004, true);
    if (modes_.mouse_encoding != 0) dec(modes_.mouse_encoding, true);
    if (modes_.bracketed_paste) dec(2004, true);
    if (modes_.insert) out += "\x1b[4h";
    if (modes_.keypad) out += "\x1b=";
    // DECSCUSR: 1 and 2 block, 3 and 4 underline, 5 and 6 bar; odd blinks.
    append_csi(out, properties_.cursor_shape * 2 - (properties_.cursor_blink ? 1 : 0), ' ');
    out += 'q';
    if (!properties_.icon_name.empty()) {
        out += "\x1b]1;" + properties_.icon_name + "\x07";
    }
    if (!properties_.title.empty()) {
        out += "\x1b]2;" + properties_.title + "\x07";
    }

    // The pen the next output is drawn with, and the cursor.
    append_pen(out, pen_of(cells_->pen().shown));
    if (cells_->pen().link != 0) {
        append_link(out, links_, cells_->pen().link);
    }
    VTermPos cursor;
    vterm_state_get_cursorpos(state, &cursor);
    out += cursor_move(cursor.row, cursor.col);
    return out;
}

} // namespace pelicorn::console
