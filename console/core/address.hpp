// Socket addresses as the log and the per-client limits name them, address
// literals, and which addresses are this machine's loopback.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct sockaddr;

namespace pelicorn::console {

/// "1.2.3.4:5", "[::1]:5" or "unix" for a peer or local address.
std::string describe_address(const sockaddr *address, std::size_t length);

/// The unit a client is counted by: its IPv4 address, its IPv6 /64 network
/// (one host usually holds a whole /64), or "unix" for a UNIX socket.
std::string client_key(const sockaddr *address, std::size_t length);

/// True when a socket address is loopback: 127.0.0.0/8, ::1 or ::ffff:127.x.
bool is_loopback(const sockaddr *address, std::size_t length);

/// True when text is a numeric IPv4 or IPv6 address (IPv6 without brackets).
bool is_address_literal(std::string_view text);

/// True when the address literal is a loopback address, as is_loopback() says.
bool is_loopback_address(std::string_view literal);

} // namespace pelicorn::console
