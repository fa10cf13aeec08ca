// Socket addresses as the log and the per-client limits name them, address
// literals, and which addresses are this machine's loopback.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace pelicorn::console {

/// "1.2.3.4:5", "[::1]:5" or "unix" for a peer or local address.
std::string describe_address(const sockaddr *address, std::size_t length);

/// The address alone: "1.2.3.4", "::1" (an IPv4-mapped one as IPv4), or ""
/// for a UNIX socket.
std::string address_text(const sockaddr *address, std::size_t length);

/// The unit a client is counted by: its IPv4 address, its IPv6 /64 network
/// (one host usually holds a whole /64), or "unix" for a UNIX socket.
std::string client_key(const sockaddr *address, std::size_t length);

/// A block of addresses: an IPv4 one as its IPv6-mapped form, so that one
/// comparison serves both families.
struct address_block {
    std::array<unsigned char, 16> network{}; ///< the first address, IPv6 or v4-mapped
    int prefix = 128;                        ///< leading bits that must match
};

/// "10.0.0.0/8", "fd00::/8", or one address ("192.0.2.7", "::1"); nullopt
/// when malformed or the network has bits set beyond its prefix.
std::optional<address_block> parse_address_block(std::string_view text);

/// True when the socket address is in one of the blocks.
bool in_blocks(const sockaddr *address, std::size_t length,
               const std::vector<address_block> &blocks);

/// The client a trusted proxy names last in an X-Forwarded-For value (its
/// lines joined with commas): the rightmost entry that is not itself in
/// `proxies`, as an address literal; nullopt when there is none such that is
/// an address (the entries to its left are the client's word, not the
/// proxy's, and count for nothing).
std::optional<std::string> forwarded_client(std::string_view forwarded_for,
                                            const std::vector<address_block> &proxies);

/// client_key() of an address literal ("unknown" when it is none).
std::string client_key_of(std::string_view literal);
/// True when a socket address is loopback: 127.0.0.0/8, ::1 or ::ffff:127.x.
bool is_loopback(const sockaddr *address, std::size_t length);

/// True when text is a numeric IPv4 or IPv6 address (IPv6 without brackets).
bool is_address_literal(std::string_view text);

/// An IPv6 address literal (no brackets, no zone) as it is written
/// canonically ("2001:DB8:0::1" is "2001:db8::1"); nullopt when it is none.
std::optional<std::string> canonical_v6(std::string_view literal);

/// True when the address literal is a loopback address, as is_loopback() says.
bool is_loopback_address(std::string_view literal);

} // namespace pelicorn::console
