// Comparing secrets (a credential, a resume token) in time that tells a
// guesser nothing about how close a guess came. Pure.
#pragma once

#include <string_view>

namespace pelicorn::console {

/// Compares `given` with the `expected` secret in time that depends on their
/// lengths only.
bool constant_time_equal(std::string_view given, std::string_view expected);

} // namespace pelicorn::console
