// Socket addresses, address literals and loopback (see address.hpp).
#include "address.hpp"

#include "text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace pelicorn::console {

namespace {

std::string ip_text(int family, const void *address) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, address, text, sizeof text);
    return text;
}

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

// An address literal as an IPv6 (or v4-mapped) address; the port-less
// socket address of it in `storage` when asked for.
std::optional<std::array<unsigned char, 16>> v6_form(std::string_view literal) {
    if (literal.empty() || literal.size() >= INET6_ADDRSTRLEN) {
        return std::nullopt;
    }
    const std::string text(literal);
    std::array<unsigned char, 16> out{};
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        out[10] = out[11] = 0xff;
        std::memcpy(&out[12], &v4, 4);
        return out;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        std::memcpy(out.data(), &v6, 16);
        return out;
    }
    return std::nullopt;
}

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

// The one definition of loopback, for IPv4 and IPv6 (with IPv4 mapped into it).
bool loopback_v4(const in_addr &address) { return (ntohl(address.s_addr) >> 24) == 127; }

bool loopback_v6(const in6_addr &address) {
    return IN6_IS_ADDR_LOOPBACK(&address) ||
           (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127);
}

} // namespace

std::optional<address_block> parse_address_block(std::string_view text) {
    const std::size_t slash = text.find('/');
    const std::string_view address = text.substr(0, slash);
    const auto network = v6_form(address);
    if (!network) {
        return std::nullopt;
    }
    const bool v4 = address.find(':') == std::string_view::npos;
    address_block block;
    block.network = *network;
    if (slash != std::string_view::npos) {
        const std::string_view bits = text.substr(slash + 1);
        if (bits.empty() || bits.size() > 3 ||
            bits.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        const int prefix = std::stoi(std::string(bits));
        if (prefix > (v4 ? 32 : 128)) {
            return std::nullopt;
        }
        block.prefix = v4 ? 96 + prefix : prefix;
    }
    // A network with host bits set ("10.0.0.1/8") is most likely a typo.
    for (int bit = block.prefix; bit < 128; ++bit) {
        if (block.network[bit / 8] & (0x80 >> (bit % 8))) {
            return std::nullopt;
        }
    }
    return block;
}

bool in_blocks(const sockaddr *address, std::size_t length,
               const std::vector<address_block> &blocks) {
    if (address == nullptr || length < sizeof(sa_family_t)) {
        return false;
    }
    if (const auto *v4 = as_v4(address, length)) {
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
        if (IN6_IS_ADDR_V4MAPPED(&network)) {
            return ip_text(AF_INET, &network.s6_addr[12]);
        }
        if (IN6_IS_ADDR_LOOPBACK(&network)) {
            return "::1";
        }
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

bool is_address_literal(std::string_view text) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) {
        return false;
    }
    const std::string copy(text);
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, copy.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, copy.c_str(), buffer) == 1;
}

bool is_loopback_address(std::string_view literal) {
    if (literal.empty() || literal.size() >= INET6_ADDRSTRLEN) {
        return false;
    }
    const std::string copy(literal);
    in_addr v4{};
    if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
        return loopback_v4(v4);
    }
    in6_addr v6{};
    return inet_pton(AF_INET6, copy.c_str(), &v6) == 1 && loopback_v6(v6);
}

} // namespace pelicorn::console
