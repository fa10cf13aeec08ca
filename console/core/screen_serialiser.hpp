// How the screen model draws what it keeps: a row of cells with their pens
// and links, a pen, a link, from a terminal in a known state (the plain pen,
// no link, the cursor at the row's start), as escape sequences that the
// pages' terminal draws alike. The model's serialise() puts them together
// with the scrollback, the modes and the cursor. Pure: no I/O.
#pragma once

#include "hyperlinks.hpp"
#include "screen_cells.hpp"

#include <cstdint>
#include <string>

namespace pelicorn::console::drawing {

void append_number(std::string &out, long number);
/// CSI, a number and the final byte.
void append_csi(std::string &out, long first, char final);
/// The SGR that sets exactly this pen, from any other.
void append_pen(std::string &out, const cell_pen &pen);
/// The OSC 8 that draws what follows in this link, or in none (0).
void append_link(std::string &out, const hyperlinks &links, std::uint32_t number);
/// One row of cells from its first column, leaving the pen plain and no
/// link open.
void append_row(std::string &out, const screen_cell *cells, int count, const hyperlinks &links);
/// Whether libvterm draws this character two columns wide.
bool drawn_wide(std::uint32_t code);

} // namespace pelicorn::console::drawing
