// The test suite's override of the grace period (see grace_override.hpp).
#include "grace_override.hpp"

namespace pelicorn::console {

std::optional<std::chrono::milliseconds> grace_override(const char *text,
                                                        std::chrono::milliseconds longest) {
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    long long ms = 0;
    for (const char *digit = text; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9') {
            return std::nullopt;
        }
        // Past the cap the value no longer matters, so it cannot overflow.
        if (ms <= longest.count()) {
            ms = ms * 10 + (*digit - '0');
        }
    }
    if (ms == 0) {
        return std::nullopt;
    }
    return ms < longest.count() ? std::chrono::milliseconds(ms) : longest;
}

} // namespace pelicorn::console
