// Socket addresses, address literals and loopback (see address.hpp).
#include "address.hpp"

#include "text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

namespace pelicorn::console {

namespace {

namespace net = boost::asio;

// Works on the raw address bytes in network order, for either family. The buffer fits the longest
// IPv6 text and starts zeroed, so a failed conversion gives an empty string.
std::string ip_text(int family, const void *address) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, address, text, sizeof text);
    return text;
}

// Reads sa_family at once, so callers first rule out a null pointer and a length too short to hold
// the family. The length check then keeps a truncated address from being read as a full
// sockaddr_in.
const sockaddr_in *as_v4(const sockaddr *address, std::size_t length) {
    return address->sa_family == AF_INET && length >= sizeof(sockaddr_in)
               ? reinterpret_cast<const sockaddr_in *>(address)
               : nullptr;
}

const sockaddr_in6 *as_v6(const sockaddr *address, std::size_t length) {
    return address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)
               ? reinterpret_cast<const sockaddr_in6 *>(address)
               : nullptr;
}

// An address literal as Asio reads it, without a zone ("fe80::1%eth0"),
// which no header or setting of ours may carry.
std::optional<net::ip::address> address_of(std::string_view literal) {
    if (literal.find('%') != std::string_view::npos) {
        return std::nullopt;
    }
    // With an error_code, make_address reports malformed text here instead of throwing, so bad
    // input ends as nullopt.
    boost::system::error_code error;
    const net::ip::address address = net::ip::make_address(literal, error);
    return error ? std::nullopt : std::optional<net::ip::address>(address);
}

// An address as an IPv6 one: an IPv4 address as its IPv4-mapped form.
std::array<unsigned char, 16> v6_bytes(const net::ip::address &address) {
    return address.is_v4() ? net::ip::make_address_v6(net::ip::v4_mapped, address.to_v4()).to_bytes()
                           : address.to_v6().to_bytes();
}

// An address literal as an IPv6 (or v4-mapped) address.
std::optional<std::array<unsigned char, 16>> v6_form(std::string_view literal) {
    const auto address = address_of(literal);
    return address ? std::optional<std::array<unsigned char, 16>>(v6_bytes(*address))
                   : std::nullopt;
}

// Compares the leading bits one at a time, highest bit of each byte first. The prefix must lie
// between 0 and 128, or the index would leave the 16 bytes; with 0 the loop never runs and every
// address matches.
bool block_holds(const address_block &block, const std::array<unsigned char, 16> &address) {
    for (int bit = 0; bit < block.prefix; ++bit) {
        const unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
        if ((block.network[bit / 8] & mask) != (address[bit / 8] & mask)) {
            return false;
        }
    }
    return true;
}

bool literal_in_blocks(std::string_view literal, const std::vector<address_block> &blocks) {
    // Blocks hold 16-byte addresses, so the literal is brought to that form first; one that does
    // not parse is in no block.
    const auto address = v6_form(literal);
    if (!address) {
        return false;
    }
    for (const address_block &block : blocks) {
        if (block_holds(block, *address)) {
            return true;
        }
    }
    return false;
}

// The one definition of loopback, for IPv4 and IPv6 (with IPv4 mapped into
// it), for socket addresses and for literals alike.
bool loopback_v4(const in_addr &address) { return (ntohl(address.s_addr) >> 24) == 127; }

bool loopback_v4(const net::ip::address_v4 &address) { return address.to_bytes()[0] == 127; }

bool loopback_v6(const in6_addr &address) {
    return IN6_IS_ADDR_LOOPBACK(&address) ||
           (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127);
}

} // namespace

std::optional<address_block> parse_address_block(std::string_view text) {
    // Without a slash the text is a single address and all 128 bits must match. That holds for
    // IPv4 too, since its mapped form fixes the first 96 bits.
    if (text.find('/') == std::string_view::npos) {
        const auto address = v6_form(text);
        return address ? std::optional<address_block>(address_block{*address, 128}) : std::nullopt;
    }
    // This path does not go through address_of, so a zone has to be turned away here as well.
    if (text.find('%') != std::string_view::npos) {
        return std::nullopt;
    }
    boost::system::error_code error;
    address_block block;
    // A colon occurs only in IPv6 notation, so it is enough to choose the parser.
    if (text.find(':') == std::string_view::npos) {
        const net::ip::network_v4 network = net::ip::make_network_v4(text, error);
        // A network with host bits set ("10.0.0.1/8") is most likely a typo.
        if (error || network != network.canonical()) {
            return std::nullopt;
        }
        block.network = v6_bytes(network.address());
        block.prefix = 96 + network.prefix_length();
    } else {
        const net::ip::network_v6 network = net::ip::make_network_v6(text, error);
        if (error || network != network.canonical()) {
            return std::nullopt;
        }
        block.network = network.address().to_bytes();
        block.prefix = network.prefix_length();
    }
    return block;
}

bool in_blocks(const sockaddr *address, std::size_t length,
               const std::vector<address_block> &blocks) {
    if (address == nullptr || length < sizeof(sa_family_t)) {
        return false;
    }
    if (const auto *v4 = as_v4(address, length)) {
        // Going through text lets sockets and literals share one comparison. The text holds only
        // the address bytes, never a zone, so address_of does not reject it for one.
        return literal_in_blocks(ip_text(AF_INET, &v4->sin_addr), blocks);
    }
    if (const auto *v6 = as_v6(address, length)) {
        return literal_in_blocks(ip_text(AF_INET6, &v6->sin6_addr), blocks);
    }
    return false;
}

std::optional<std::string> forwarded_client(std::string_view forwarded_for,
                                            const std::vector<address_block> &proxies) {
    while (!forwarded_for.empty()) {
        const std::size_t comma = forwarded_for.rfind(',');
        const std::string_view entry = text::trim(
            comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1));
        forwarded_for = comma == std::string_view::npos ? std::string_view()
                                                        : forwarded_for.substr(0, comma);
        if (!v6_form(entry)) {
            return std::nullopt; // a name or garbage: nothing left of it is the proxies' word
        }
        if (!literal_in_blocks(entry, proxies)) {
            return std::string(entry);
        }
    }
    return std::nullopt;
}

std::string client_key_of(std::string_view literal) {
    const auto address = v6_form(literal);
    if (!address) {
        return "unknown";
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    std::memcpy(&v6.sin6_addr, address->data(), 16);
    return client_key(reinterpret_cast<const sockaddr *>(&v6), sizeof v6);
}

std::string describe_address(const sockaddr *address, std::size_t length) {
    if (address == nullptr || length < sizeof(sa_family_t)) {
        return "unknown";
    }
    if (const auto *v4 = as_v4(address, length)) {
        return ip_text(AF_INET, &v4->sin_addr) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    if (const auto *v6 = as_v6(address, length)) {
        // The brackets keep the port apart from the address's own colons. A mapped address keeps
        // its IPv6 form here, unlike in address_text.
        return "[" + ip_text(AF_INET6, &v6->sin6_addr) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    return address->sa_family == AF_UNIX ? "unix" : "unknown";
}

std::string address_text(const sockaddr *address, std::size_t length) {
    if (address == nullptr || length < sizeof(sa_family_t)) {
        return "";
    }
    if (const auto *v4 = as_v4(address, length)) {
        return ip_text(AF_INET, &v4->sin_addr);
    }
    if (const auto *v6 = as_v6(address, length)) {
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            // The last four of the 16 bytes are the IPv4 address, already in the network order
            // that ip_text expects.
            return ip_text(AF_INET, &v6->sin6_addr.s6_addr[12]);
        }
        return ip_text(AF_INET6, &v6->sin6_addr);
    }
    return "";
}

std::string client_key(const sockaddr *address, std::size_t length) {
    if (address == nullptr || length < sizeof(sa_family_t)) {
        return "unknown";
    }
    if (const auto *v4 = as_v4(address, length)) {
        return ip_text(AF_INET, &v4->sin_addr);
    }
    if (const auto *v6 = as_v6(address, length)) {
        in6_addr network = v6->sin6_addr;
        // Mapped and loopback addresses must be handled before the lower half is cleared: both
        // have an all-zero upper half, so they would all end up under the one key "::/64".
        if (IN6_IS_ADDR_V4MAPPED(&network)) {
            return ip_text(AF_INET, &network.s6_addr[12]);
        }
        if (IN6_IS_ADDR_LOOPBACK(&network)) {
            return "::1";
        }
        // Clears the 64 host bits, so 2001:db8:1:2:3:4:5:6 gives "2001:db8:1:2::/64", the same key
        // as any other host in that network.
        std::memset(&network.s6_addr[8], 0, 8);
        return ip_text(AF_INET6, &network) + "/64";
    }
    return address->sa_family == AF_UNIX ? "unix" : "unknown";
}

bool is_loopback(const sockaddr *address, std::size_t length) {
    if (address == nullptr || length < sizeof(sa_family_t)) {
        return false;
    }
    if (const auto *v4 = as_v4(address, length)) {
        return loopback_v4(v4->sin_addr);
    }
    if (const auto *v6 = as_v6(address, length)) {
        return loopback_v6(v6->sin6_addr);
    }
    return false;
}

bool is_address_literal(std::string_view text) { return address_of(text).has_value(); }

std::optional<std::string> canonical_v6(std::string_view literal) {
    const auto address = address_of(literal);
    // An IPv4 literal parses but gives nullopt; a mapped one counts as IPv6.
    return address && address->is_v6() ? std::optional<std::string>(address->to_string())
                                       : std::nullopt;
}

bool is_loopback_address(std::string_view literal) {
    const auto address = address_of(literal);
    if (!address) {
        return false;
    }
    if (address->is_v4()) {
        return loopback_v4(address->to_v4());
    }
    const net::ip::address_v6 v6 = address->to_v6();
    // The is_v4_mapped test has to come first, because make_address_v4 throws for an IPv6 address
    // that is not mapped.
    return v6.is_loopback() || (v6.is_v4_mapped() && loopback_v4(net::ip::make_address_v4(net::ip::v4_mapped, v6)));
}

} // namespace pelicorn::console
