// One line per event on standard error, each starting with "pelicorn: ".
#pragma once

#include <string>
#include <string_view>

namespace pelicorn::console {

/// Writes "pelicorn: <text>\n" to standard error in one write.
void log_line(std::string_view text);

} // namespace pelicorn::console
