// One line per event on standard error, each starting with "pelicorn: ".
#pragma once

#include <string>
#include <string_view>

struct sockaddr;

namespace pelicorn::console {

/// Writes "pelicorn: <text>\n" to standard error in one write.
void log_line(std::string_view text);

/// "1.2.3.4:5", "[::1]:5" or "unix" for a peer or local address.
std::string describe_address(const sockaddr *address, std::size_t length);

} // namespace pelicorn::console
