// What a screen_model shows at one moment, as a program reads it: every
// cell with its attributes and colours, the rows as text, the cursor, the
// title. Pure: no I/O.
#pragma once

#include "screen_model.hpp"

#include <pelicorn/console.h>

#include <string>
#include <vector>

namespace pelicorn::console {

/// A screen taken at one moment; `view` points into the strings and cells,
/// so it is only moved, never copied.
struct screen_snapshot {
    pelicorn_screen view{};           ///< what the C API hands out
    std::vector<pelicorn_cell> cells; ///< rows x columns, row by row
    std::string text;                 ///< each row's characters and "\n"
    std::string title;

    screen_snapshot() = default;
    screen_snapshot(const screen_snapshot &) = delete;
    screen_snapshot &operator=(const screen_snapshot &) = delete;
};

/// Takes what `model` shows now.
void take_snapshot(const screen_model &model, screen_snapshot &into);

} // namespace pelicorn::console
