// The test suite's override of the grace period (PELICORN_TEST_GRACE_MS),
// read strictly: it only ever shortens the wait.
#pragma once

#include <chrono>

namespace pelicorn::console {

/// The grace period `text` asks for: a whole number of milliseconds, digits
/// only, capped at `standard`. No text, or text that is not such a number
/// ("1e3", "-5", "0", " 9"), leaves `standard`.
std::chrono::milliseconds grace_override(const char *text, std::chrono::milliseconds standard);

} // namespace pelicorn::console
