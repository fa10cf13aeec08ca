// The harnesses' own checks: a broken promise aborts, which libFuzzer
// reports as a crash with the input that caused it.
#pragma once

#include <cstdlib>

inline void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}
