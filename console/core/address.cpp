// Socket addresses, address literals and loopback (see address.hpp).
#include "address.hpp"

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

// The one definition of loopback, for IPv4 and IPv6 (with IPv4 mapped into it).
bool loopback_v4(const in_addr &address) { return (ntohl(address.s_addr) >> 24) == 127; }

bool loopback_v6(const in6_addr &address) {
    return IN6_IS_ADDR_LOOPBACK(&address) ||
           (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127);
}

} // namespace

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
