// Text that someone else chose (a request's Host, a command's name, a path),
// made safe to show in the log and in messages: nothing in it can move the
// cursor, clear the screen or pass for the end of a quoted value. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelicorn::console {

/// Printable ASCII kept; every other byte, the backslash and the double quote
/// as \xNN; at most the first `most` bytes of text.
std::string printable(std::string_view text, std::size_t most = std::string_view::npos);

/// printable(text), in double quotes.
std::string quoted(std::string_view text);

} // namespace pelicorn::console
