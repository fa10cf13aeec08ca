#include "settings_struct.hpp"

#include <algorithm>
#include <cstring>

namespace pelicorn::console {

std::size_t smallest_settings_size() {
    return offsetof(pelicorn_settings, argv) + sizeof(pelicorn_settings::argv);
}

std::string read_settings_struct(const pelicorn_settings *given, pelicorn_settings &copy) {
    std::memset(&copy, 0, sizeof copy);
    if (given == nullptr) {
        return "no settings given (a null pointer)";
    }
    const std::size_t size = given->size;
    if (size < smallest_settings_size()) {
        return "the settings struct's size is " + std::to_string(size) +
               " bytes, less than any pelicorn_settings: set size to sizeof(struct "
               "pelicorn_settings)";
    }
    // A newer header's fields come after ours: all zero means "their
    // defaults", which this library gives anyway; anything else asks for
    // what it cannot do.
    const auto *bytes = reinterpret_cast<const unsigned char *>(given);
    for (std::size_t at = sizeof copy; at < size; ++at) {
        if (bytes[at] != 0) {
            return "the settings struct is " + std::to_string(size) +
                   " bytes, from a newer pelicorn, and sets a field at byte " +
                   std::to_string(at) + " that this library (which knows " +
                   std::to_string(sizeof copy) + " bytes) cannot honour: update the library";
        }
    }
    std::memcpy(&copy, given, std::min(size, sizeof copy));
    copy.size = sizeof copy;
    return "";
}

} // namespace pelicorn::console
