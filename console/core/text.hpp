// Small pieces of text handling that the header checks, the address parsers
// and the settings share: trimming the spaces around a value and lowering
// ASCII letters, as HTTP's grammar and our names need (never a locale's).
#pragma once

#include <string>
#include <string_view>

namespace pelicorn::console::text {

/// `text` without the spaces and tabs around it (HTTP's optional whitespace).
std::string_view trim(std::string_view text);

/// `text` with its ASCII capitals lowered; every other byte as it was.
std::string ascii_lower(std::string_view text);

} // namespace pelicorn::console::text
