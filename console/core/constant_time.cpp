#include "constant_time.hpp"

#include <cstddef>

namespace pelicorn::console {

bool constant_time_equal(std::string_view given, std::string_view expected) {
    // Walk the expected value in full whatever the given one holds, so the
    // time depends only on the lengths.
    volatile unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char left = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference = difference | (left ^ static_cast<unsigned char>(expected[i]));
    }
    return difference == 0;
}

} // namespace pelicorn::console
