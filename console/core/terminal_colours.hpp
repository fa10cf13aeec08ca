// The colours the pages draw a terminal with, for the console to answer a
// program's questions about them (OSC 4, 10, 11 and 12) where the pages do
// not: in a shared session. Pure: no I/O.
#pragma once

#include "settings.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelicorn::console {

/// A terminal's foreground, background, cursor and 256-colour palette.
struct terminal_colours {
    struct rgb {
        std::uint8_t red = 0;
        std::uint8_t green = 0;
        std::uint8_t blue = 0;
    };

    rgb foreground;
    rgb background;
    rgb cursor;
    std::array<rgb, 256> palette{};

    /// The page's dark theme, which it draws with unless the operator chose another.
    terminal_colours();
    /// The colours of the page's theme for these options: the light one, or
    /// the operator's own colours over the dark one (those in #rgb or
    /// #rrggbb; a colour in another CSS form keeps the dark theme's).
    static terminal_colours of(const page_options &page);

    /// The answers, as xterm.js gives them, to the colour queries in an
    /// OSC string (its text between "ESC ]" and the terminator): "10;?",
    /// "11;?", "12;?" (and the next ones: "10;?;?"), "4;N;?" for each N;
    /// nothing for any other string.
    std::string answer(std::string_view osc) const;
};

} // namespace pelicorn::console
