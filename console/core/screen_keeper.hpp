// A session's screen, kept for the page that resumes with a gap: the output
// is held (a bounded tail of it) and folded into a screen_model only when a
// screen is asked for, so that a session nobody resumes pays a copy of its
// output and no emulator. Pure: no I/O.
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
/// it is folded into on demand.
class screen_keeper {
public:
    /// The most output held unfolded: the newest is kept, and a screen asked
    /// for after more than this went by is drawn from the newest alone.
    static constexpr std::size_t tail_capacity = 256 * 1024;
    /// The scrollback lines a screen keeps.
    static constexpr std::size_t scrollback_lines = 1000;

    explicit screen_keeper(std::size_t capacity = tail_capacity) : tail_(capacity) {}

    /// The command wrote this.
    void output(std::string_view data);
    /// The terminal now has this size (the output before it is folded at the
    /// size it was written for).
    void resize(std::uint16_t columns, std::uint16_t rows);

    /// Folds the output held into the model once more than `bytes` of it is
    /// held: a console that shows the screen often keeps it nearly current,
    /// so drawing it costs little, and never loses output to the tail's limit.
    void fold_beyond(std::size_t bytes);

    /// The escape sequences that draw the screen as the output has left it
    /// (screen_model::serialise), valid until the next call.
    std::string_view screen();
    /// Whether the screen last drawn saw all the output: false when the
    /// held tail overflowed before it was folded.
    bool complete() const { return complete_; }

private:
    void fold();

    output_history tail_;                 ///< output not yet folded
    std::unique_ptr<screen_model> model_; ///< made when a screen is first asked for
    std::uint16_t columns_ = 80;
    std::uint16_t rows_ = 24;
    std::uint64_t folded_ = 0;            ///< offset of the output folded so far
    bool complete_ = true;
    std::string screen_;                  ///< the screen last drawn
};

} // namespace pelicorn::console
