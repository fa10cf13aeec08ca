// Small pieces of text handling that the header checks, the address parsers,
// the settings, the page and the recordings share: trimming the spaces around
// a value and lowering ASCII letters, as HTTP's grammar and our names need
// (never a locale's), and text written as a JSON string.
#pragma once

#include <string>
#include <string_view>

namespace pelicorn::console::text {

/// `text` without the spaces and tabs around it (HTTP's optional whitespace).
std::string_view trim(std::string_view text);

/// `text` with its ASCII capitals lowered; every other byte as it was.
std::string ascii_lower(std::string_view text);

/// Where a JSON string is written.
enum class json_place {
    anywhere,       ///< a file or a message of JSON
    script_element, ///< inside an HTML script element, which it must not close or comment
};

/// `text` as a JSON string, quotes included: the control characters (DEL
/// too), the quote and the backslash escaped, invalid UTF-8 replaced with
/// U+FFFD. In a script element '<', '>', '&' and the line and paragraph
/// separators (U+2028, U+2029: older script parsers end a line there) are
/// escaped as well.
std::string json_string(std::string_view text, json_place place = json_place::anywhere);

} // namespace pelicorn::console::text
