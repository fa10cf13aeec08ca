/*
 * Builds the whole line in memory before writing it unbuffered, so the prefix, text and newline
 * normally reach standard error together.
 */
#include "system/log.hpp"

#include <unistd.h>

#include <cerrno>

namespace pelicorn::console {

void log_line(std::string_view text) {
    std::string line = "pelicorn: ";
    line.reserve(line.size() + text.size() + 1);
    for (char c : text) {
        // Keep it one line whatever a name or a peer sent.
        line += (c == '\n' || c == '\r') ? ' ' : c;
    }
    line += '\n';
    const char *data = line.data();
    std::size_t left = line.size();
    // write may take only part of the line; the loop sends the rest.
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The rest of the line is dropped.
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

} // namespace pelicorn::console
