// The cells of a screen model: what libvterm's state layer (the parser, the
// cursor, the modes, the pen) draws, kept here rather than in libvterm's own
// screen layer. libvterm keeps a screen as one array of cells, so each line
// that scrolls, each erase and each fill moves or writes every cell of the
// screen: on a screen of 1000x1000 a single line feed took milliseconds, and
// a stream of them froze the console. Here a screen is a column of rows that
// share what they can: a scroll moves pointers to rows, an erase or a fill
// points every row at one row made once, and a row is copied only when it
// is written while shared. Every operation costs at most a few times a
// row's and a column's length, whatever came before. Pure: no I/O.
#pragma once

#include <vterm.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <memory>
#include <vector>

namespace pelicorn::console {

/// libvterm's mark for the right half of a wide character.
constexpr std::uint32_t wide_right_half = 0xffffffff;

/// What SGR can set of a cell: its attributes and colours.
struct cell_pen {
    bool bold = false;
    int underline = 0;
    bool italic = false;
    bool blink = false;
    bool reverse = false;
    bool strike = false;
    int font = 0;
    VTermColor foreground{};
    VTermColor background{};

    bool operator==(const cell_pen &other) const;
    bool plain() const;
};

bool same_colour(const VTermColor &a, const VTermColor &b);
cell_pen pen_of(const VTermScreenCell &cell);
/// A character UTF-8 can carry: libvterm can leave values past Unicode in a
/// cell (from broken sequences), which are drawn as U+FFFD.
std::uint32_t drawable(std::uint32_t code);

/// One cell: its characters (none: erased; wide_right_half: the right half
/// of the wide character before it), width, attributes and colours as
/// libvterm's screen keeps them, whether DECSCA protects it from selective
/// erases, and its hyperlink.
struct screen_cell {
    VTermScreenCell shown{};
    std::uint32_t link = 0; ///< 0, or an id in the model's table of hyperlinks
    bool guarded = false;   ///< DECSCA: a selective erase leaves it

    bool erased() const { return shown.chars[0] == 0 || shown.chars[0] == wide_right_half; }
};

/// The normal and alternate screens' cells, changed as libvterm's state
/// tells.
class screen_cells {
public:
    using row = std::vector<screen_cell>;
    /// Told each row that scrolls off the top of the normal screen.
    using scrolled_off = std::function<void(const std::shared_ptr<const row> &)>;

    screen_cells(int columns, int rows, scrolled_off on_scrolled_off);

    int columns() const { return columns_; }
    int rows() const { return rows_; }
    bool alternate() const { return active_ == 1; }
    /// A row of the screen showing, or of the normal one behind it.
    const row &at(int row) const { return *buffers_[active_][row]; }
    const row &normal_at(int row) const { return *buffers_[0][row]; }
    /// What the next characters are drawn with: attributes, colours, link.
    const screen_cell &pen() const { return pen_; }

    /// What libvterm's state draws: a character at a cell, a scroll of a
    /// rectangle (rows down, columns right; negative: up or left), an erase
    /// (selective: DECSED and DECSEL, which leave protected cells), and a
    /// change of the pen.
    void put(const VTermGlyphInfo &glyph, VTermPos at);
    void scroll(VTermRect rect, int downward, int rightward);
    void move(VTermRect to, VTermRect from);
    void erase(VTermRect rect, bool selective);
    void set_pen(VTermAttr attribute, const VTermValue &value);

    /// Every cell of the screen showing becomes this character, in the pen.
    void fill(std::uint32_t character);
    /// Rows `first` to `last` (exclusive) of the screen showing become
    /// copies of row `from`.
    void copy_row(int from, int first, int last);
    /// The rows from `top` to `bottom` (exclusive) scroll up `count` times,
    /// each time a copy of the last of them coming in at the bottom; of the
    /// rows that leave the normal screen's top, the newest `kept` go to the
    /// scrollback.
    void roll(int top, int bottom, std::uint64_t count, std::size_t kept);
    /// Whether rows that scroll off the normal screen's top go to the
    /// scrollback: on the pages only a line feed's do, not those of a
    /// scroll (SU) or a deleted line.
    void keep_scrolled_off(bool keep) { keeps_scrolled_off_ = keep; }
    /// The column the last character drawn since forget_last_column() was
    /// put in, or -1.
    int last_column() const { return last_column_; }
    void forget_last_column() { last_column_ = -1; }
    /// The hyperlink the next characters are drawn with (0: none).
    void set_link(std::uint32_t link) { pen_.link = link; }
    /// The size changed: libvterm's state has moved the cursor by `delta`
    /// already, or will with what this adds to it.
    void resize(int rows, int columns, VTermPos &delta, VTermPos cursor);
    /// The normal or the alternate screen shows.
    void show_alternate(bool alternate);

    /// Cells of work each byte of output earns for what moves or erases
    /// cells one by one across many rows (inserting or deleting columns,
    /// erasing selectively around protected cells), and the most kept.
    static constexpr std::size_t work_per_byte = 1024;
    static constexpr std::size_t work_kept_in_screens = 8;
    /// The output brought this many more bytes.
    void earn(std::size_t bytes);
    /// Such operations left undone for want of work earned.
    std::uint64_t undone() const { return undone_; }
    /// Cells (and rows, for a row moved or shared) gone through so far: what
    /// the fuzzer holds to a bound per byte of output.
    std::uint64_t work_done() const { return work_done_; }

private:
    using shared_row = std::shared_ptr<row>;

    row &writable(int row);
    shared_row blank_row(int columns) const;
    bool blank(int row) const;
    void rotate_up(int top, int bottom, int count);
    void rotate_down(int top, int bottom, int count);
    void move_part(int to_row, int from_row, int first, int end, int rightward);
    bool afford(VTermRect rect);
    void erase_cells(VTermRect rect, bool selective);

    int columns_;
    int rows_;
    std::vector<shared_row> buffers_[2]; ///< the normal screen's rows and the alternate one's
    int active_ = 0;
    screen_cell pen_;       ///< what an erased or written cell takes: attributes, colours, link
    mutable shared_row blank_; ///< the last row made erased, shared by the rows erased since
    scrolled_off on_scrolled_off_;
    std::size_t work_ = 0;     ///< cells of work earned and not spent
    std::uint64_t undone_ = 0;
    mutable std::uint64_t work_done_ = 0;
    bool guarded_drawn_ = false; ///< a protected cell was drawn (DECSCA)
    int last_column_ = -1;
    bool keeps_scrolled_off_ = true;
};

} // namespace pelicorn::console
