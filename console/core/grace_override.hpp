// The test suite's override of the grace period (PELICORN_TEST_GRACE_MS),
// read strictly.
#pragma once

#include <chrono>
#include <optional>

namespace pelicorn::console {

/// The grace period `text` asks for: a whole number of milliseconds, digits
/// only, capped at `longest`. Nothing for no text, or for text that is not
/// such a number ("1e3", "-5", "0", " 9").
std::optional<std::chrono::milliseconds> grace_override(const char *text,
                                                        std::chrono::milliseconds longest);

} // namespace pelicorn::console
