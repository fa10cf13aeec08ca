// A session's screen. An unshared session's output is held (a bounded tail
// of it) and folded into a screen_model only when a page resumes with a gap,
// so that a session nobody resumes pays a copy of its output and no
// emulator. A shared session's is folded as it comes: its pages join at the
// screen at any time, and the model, not the pages, answers the program's
// queries. Pure: no I/O.
#pragma once

#include "output_history.hpp"
#include "screen_model.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pelicorn::console {

/// The output of one terminal since its screen was last drawn, and the model
/// it is folded into.
class screen_keeper {
public:
    /// The most output held unfolded: the newest is kept, and a screen asked
    /// for after more than this went by is drawn from the newest alone.
    static constexpr std::size_t tail_capacity = 256 * 1024;
    /// The scrollback lines a screen keeps.
    static constexpr std::size_t scrollback_lines = 1000;

    /// A keeper that folds on demand, or, `live`, as output comes, and
    /// answers questions about the terminal's colours with `colours`.
    explicit screen_keeper(bool live = false, std::size_t capacity = tail_capacity,
                           const terminal_colours &colours = {})
        : live_(live), tail_(capacity), colours_(colours) {}

    /// The command wrote this. A live keeper returns what the terminal
    /// answers to the program's queries in it (screen_model::take_answers),
    /// valid until the next call; one that folds on demand leaves the
    /// answers to the page, and returns none.
    std::string_view output(std::string_view data);
    /// The terminal now has this size (the output before it is folded at the
    /// size it was written for).
    void resize(std::uint16_t columns, std::uint16_t rows);

    /// The escape sequences that draw the screen as the output has left it
    /// (screen_model::serialise), valid until the next call.
    std::string_view screen();
    /// Whether the screen last drawn saw all the output: false when the
    /// held tail overflowed before it was folded.
    bool complete() const { return complete_; }

private:
    screen_model &model();
    void fold();

    bool live_;                           ///< output is folded as it comes
    output_history tail_;                 ///< output not yet folded
    std::unique_ptr<screen_model> model_; ///< made when first needed
    std::uint16_t columns_ = 80;
    std::uint16_t rows_ = 24;
    std::uint64_t folded_ = 0;            ///< offset of the output folded so far
    bool complete_ = true;
    std::string screen_;                  ///< the screen last drawn
    std::string answers_;                 ///< the answers output() returned last
    terminal_colours colours_;            ///< the pages' colours, for the model
};

} // namespace pelicorn::console
