// Socket addresses as the log and the per-client limits name them.
#pragma once

#include <cstddef>
#include <string>

struct sockaddr;

namespace pelicorn::console {

/// "1.2.3.4:5", "[::1]:5" or "unix" for a peer or local address.
std::string describe_address(const sockaddr *address, std::size_t length);

/// The unit a client is counted by: its IPv4 address, its IPv6 /64 network
/// (one host usually holds a whole /64), or "unix" for a UNIX socket.
std::string client_key(const sockaddr *address, std::size_t length);

} // namespace pelicorn::console
