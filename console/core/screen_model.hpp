// A terminal's screen kept on the server: output folded into libvterm, a real
// terminal emulator, and written back out as the escape sequences that draw
// the same screen in a fresh terminal (docs/screen.md says what they cover).
// Pure: no I/O.
#pragma once

#include "hyperlinks.hpp"
#include "line_gatherer.hpp"
#include "output_guard.hpp"
#include "terminal_colours.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct VTerm;
struct VTermState;

namespace pelicorn::console {

class screen_cells;
struct screen_cell;

/// One terminal's screen, scrollback and modes, as a terminal that had been
/// given the same output would have them.
class screen_model {
public:
    /// The modes libvterm keeps to itself, which the model follows from the
    /// same output with a parser of its own.
    struct modes {
        bool cursor_keys = false;     ///< DECCKM: application cursor keys
        bool keypad = false;          ///< DECKPAM: application keypad
        bool origin = false;          ///< DECOM: the cursor addresses the scroll region
        bool autowrap = true;         ///< DECAWM
        bool insert = false;          ///< IRM
        bool bracketed_paste = false; ///< 2004
        bool focus_events = false;    ///< 1004
        int mouse_tracking = 0;       ///< 0, or 9, 1000, 1002, 1003
        int mouse_encoding = 0;       ///< 0, or 1005, 1006, 1015
        int scroll_top = 0;           ///< the scroll region's first row
        int scroll_bottom = -1;       ///< its last row, -1: the screen's last

        bool operator==(const modes &other) const;
    };

    /// The terminal's properties that libvterm reports as they change.
    struct properties {
        bool cursor_visible = true;
        bool cursor_blink = true;
        int cursor_shape = 1; ///< 1 block, 2 underline, 3 bar
        bool alternate = false;
        bool reverse = false; ///< DECSCNM: the whole screen in reverse video
        std::string title;
        std::string icon_name;
    };

    /// The most answers to queries held until taken.
    static constexpr std::size_t answers_limit = 4096;

    /// A screen of `columns` x `rows` (each 1 to 1000; one column is kept as
    /// two, which libvterm needs) that keeps the last
    /// `scrollback` lines that scroll off its top, and answers questions
    /// about its colours with `colours`.
    screen_model(std::uint16_t columns, std::uint16_t rows, std::size_t scrollback,
                 const terminal_colours &colours = {});
    ~screen_model();
    screen_model(const screen_model &) = delete;
    screen_model &operator=(const screen_model &) = delete;

    /// The command wrote this to the terminal.
    void write(std::string_view output);
    /// Whether plain lines at the foot of the screen are gathered and drawn
    /// at once (the default) or drawn one by one, a scroll of the screen
    /// each, as the tests' and the fuzzer's reference.
    void gather_lines(bool gather) { gathers_ = gather; }
    /// The terminal now has this size.
    void resize(std::uint16_t columns, std::uint16_t rows);
    /// What the terminal answered to the queries in the output written since
    /// the last call (its attributes, the cursor's position, a mode, its
    /// colours), as a
    /// terminal sends them to the program's input; at most answers_limit.
    std::string take_answers() { return std::exchange(answers_, {}); }

    /// The escape sequences that draw this screen, from a full reset of the
    /// terminal: the scrollback, the screen's cells (the alternate screen's
    /// over the normal one as it was when the alternate screen was entered),
    /// the scroll region, the modes, the title, the pen and the cursor.
    std::string serialise() const;

    std::uint16_t columns() const { return columns_; }
    std::uint16_t rows() const { return rows_; }
    const modes &tracked_modes() const { return modes_; }
    const properties &tracked_properties() const { return properties_; }
    /// The scrollback's lines, oldest first, each as serialise() draws it.
    const std::deque<std::string> &scrollback() const;

    /// The cells of the screen showing and of the normal one behind it.
    const screen_cells &cells() const;
    /// Where the cursor is (libvterm can leave it off a screen made smaller).
    struct position {
        int row = 0;
        int column = 0;
    };
    position cursor() const;
    /// The hyperlinks the cells point into by number.
    const hyperlinks &links() const { return links_; }

private:
    struct deleter {
        void operator()(VTerm *terminal) const;
    };
    friend struct screen_callbacks; // libvterm's callbacks, in screen_model.cpp

    static std::uint16_t usable_columns(std::uint16_t columns);

    VTermState *state() const;
    void keep_scrolled_line(std::string line) const;
    void keep_scrolled_row(const std::shared_ptr<const std::vector<screen_cell>> &row);
    void fit_state_to_screen();
    void keep_normal_cursor();
    void follow_soft_reset();
    std::string cursor_move(int row, int column) const;
    std::string cursor_move(int row, int column, bool origin) const;
    void pass_on(std::string_view piece) const;
    bool gathering() const { return gatherer_.has_value(); }
    int cursor_row() const;
    void gather_at_the_foot();
    void draw_gathered() const;
    void stop_gathering();
    void remember_last_character(std::string_view text);
    void repeat_last_character(int times);
    void repeat_past_the_last_row(int past, int per_row, bool below_region);
    void roll_on(int past, int per_row);
    void draw_last_character(int count) const;
    void draw_over(int count);
    void append_csi_to_screen(int count, char final) const;
    void append_screen_row(std::string &out, int row, bool normal = false) const;

    std::uint16_t columns_;
    std::uint16_t rows_;
    std::size_t scrollback_limit_;
    std::unique_ptr<VTerm, deleter> terminal_; ///< libvterm: the screen and its state
    std::unique_ptr<VTerm, deleter> parser_;   ///< libvterm's parser alone: hands pieces on, keeps modes_
    std::unique_ptr<screen_cells> cells_;     ///< the screens' cells, which libvterm's state draws
    modes modes_;
    properties properties_;
    mutable std::deque<std::string> scrollback_;
    /// The row that scrolled off last and how it was drawn: rows that share
    /// cells (a screen erased or filled) scroll off drawn once.
    std::shared_ptr<const std::vector<screen_cell>> last_scrolled_;
    std::string last_scrolled_drawn_;
    std::string last_character_; ///< the last character drawn, which REP repeats
    std::string answers_;        ///< answers to queries, until taken
    terminal_colours colours_;   ///< what the answers to colour queries say
    /// The normal screen's cursor while the alternate screen shows, which
    /// libvterm keeps but cannot give out.
    int normal_cursor_row_ = 0;
    int normal_cursor_column_ = 0;
    output_guard guard_;              ///< mends the output before libvterm sees it
    hyperlinks links_;                ///< the links taken out of the output, which cells point into
    /// Plain lines at the foot of the screen, not yet drawn: drawn at once
    /// when anything else comes or the screen is read.
    mutable std::optional<line_gatherer> gatherer_;
    bool plain_charsets_ = true;      ///< no character set other than ASCII was chosen
    bool cursor_saved_ = false;       ///< DECSC or 1049 saved the cursor (and its pen)
    bool gathers_ = true;             ///< plain lines at the foot are gathered
};

} // namespace pelicorn::console
