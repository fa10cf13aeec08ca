// UTF-8, decoded and encoded in one place: the settings and the user names
// are checked to be well-formed text, the protocol replaces what is not, and
// the screen model writes libvterm's characters back out and tells combining
// marks apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelicorn::console::utf8 {

/// The character that stands in for bytes that are not UTF-8 (U+FFFD).
inline constexpr std::string_view replacement = "\xEF\xBF\xBD";

/// One character decoded from the front of a text.
struct character {
    std::uint32_t code = 0;  ///< its code point
    std::size_t length = 0;  ///< the bytes it takes, 1 to 4
};

/// The well-formed character at the front of `text`: nullopt when the text is
/// empty or begins with a stray continuation byte, an overlong or cut-off
/// sequence, a surrogate or a code point past U+10FFFF.
std::optional<character> decode(std::string_view text);

/// True when `text` is well-formed UTF-8 without control characters (C0, DEL
/// or C1): text that a page shows.
bool is_display_text(std::string_view text);

/// Appends `code` (at most U+10FFFF, not a surrogate) as UTF-8.
void append(std::string &out, std::uint32_t code);

} // namespace pelicorn::console::utf8
