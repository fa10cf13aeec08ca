// Lines of plain text gathered at the foot of a screen instead of drawn one
// by one: the screen model draws them at once (see screen_model.cpp). Each
// line feed at the foot would scroll the whole screen inside libvterm, a move
// of every cell, which made folding a flood of short lines cost more the
// larger the screen. Pure: no I/O, no emulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace pelicorn::console {

/// The rows that plain text (printable ASCII, carriage returns before line
/// feeds) fills from the foot of a
/// screen `columns` wide, wrapping at its
/// edge: how many (each scrolls the screen once) and the newest of them, as
/// many as `kept` (the screen's rows above its foot and its scrollback).
class line_gatherer {
public:
    line_gatherer(std::uint16_t columns, std::size_t kept) : columns_(columns), kept_(kept) {}

    /// Gathers this text, or returns false (and gathers nothing) when it is
    /// not plain or follows a carriage return: the rows must be drawn first.
    bool text(std::string_view text);
    /// A carriage return.
    void carriage_return() { returned_ = true; }
    /// Gathers a line feed, or returns false when it would not leave the
    /// cursor in the first column (text before it, no carriage return).
    bool line_feed();

    /// Rows filled, each of which scrolled the screen once.
    std::uint64_t filled() const { return filled_; }
    /// The newest rows filled, oldest first (at most `kept`).
    const std::deque<std::string> &rows() const { return rows_; }
    /// Text on the foot row not yet ended by a line feed, and whether a
    /// carriage return followed it.
    const std::string &unfinished() const { return line_; }
    bool returned() const { return returned_; }
    /// Whether nothing is gathered.
    bool empty() const { return filled_ == 0 && line_.empty() && !returned_; }

private:
    void fill();

    std::uint16_t columns_;
    std::size_t kept_;
    std::uint64_t filled_ = 0;
    std::deque<std::string> rows_;
    std::string line_;      ///< the foot row's text so far
    bool returned_ = false; ///< a carriage return came after it
};

} // namespace pelicorn::console
