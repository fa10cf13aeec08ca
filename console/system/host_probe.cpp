/*
 * Answers questions about paths, the environment and network addresses directly through system
 * calls. Nothing is cached, so an answer holds only for the moment of the call. Most failures come
 * back as false or nullopt, without the reason. Both address lookups copy the system's result into
 * a socket_address, free the system's list and fill in the port through set_port.
 */
#include "system/host_probe.hpp"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace pelicorn::console {

// stat follows symbolic links, so a link to a directory counts as one.
bool host_probe::is_directory(const std::string &path) const {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<std::string> host_probe::current_directory() const {
    std::string buffer(4096, '\0');
    // ERANGE means the path did not fit, so the buffer doubles: 4096, 8192, 16384 bytes and so on.
    // Other errors end the search.
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            return std::nullopt;
        }
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

bool host_probe::is_executable_file(const std::string &path) const {
    struct stat info {};
    // The regular-file test is needed because a directory with search permission also passes X_OK.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::optional<unsigned> host_probe::readable_file_mode(const std::string &path) const {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        ::access(path.c_str(), R_OK) != 0) {
        return std::nullopt;
    }
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100640
    // becomes 0640.
    return static_cast<unsigned>(info.st_mode & 07777);
}

bool host_probe::holds_private_key(const std::string &path) const {
    // A key, with a certificate chain before it, fits well within this.
    constexpr std::streamsize most = 1 << 20;
    std::ifstream file(path, std::ios::binary);
    std::string text(static_cast<std::size_t>(most), '\0');
    file.read(text.data(), most);
    // gcount is what was really read. It is 0 for a file that could not be opened, so an empty
    // text is examined then.
    text.resize(static_cast<std::size_t>(file.gcount()));
    return holds_pem_private_key(text);
}

std::optional<std::string> host_probe::path_variable() const {
    const char *path = std::getenv("PATH");
    // A PATH that is set but empty gives an empty string, not nullopt.
    return path ? std::optional<std::string>(path) : std::nullopt;
}

namespace {

// Ports are stored in network byte order; an address of another family is left unchanged.
void set_port(socket_address &address, std::uint16_t port) {
    if (address.storage.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in &>(address.storage).sin_port = htons(port);
    } else if (address.storage.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 &>(address.storage).sin6_port = htons(port);
    }
}

} // namespace

std::optional<socket_address> interface_address(const std::string &name, std::uint16_t port) {
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    std::optional<socket_address> v4, v6;
    for (ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs lists one entry per address, so a name can occur several times, and an entry
        // may have no address at all. The first of each family is kept.
        if (entry->ifa_addr == nullptr || name != entry->ifa_name) {
            continue;
        }
        const int family = entry->ifa_addr->sa_family;
        if (family == AF_INET && !v4) {
            v4.emplace();
            std::memcpy(&v4->storage, entry->ifa_addr, sizeof(sockaddr_in));
            v4->length = sizeof(sockaddr_in);
        } else if (family == AF_INET6 && !v6) {
            v6.emplace();
            std::memcpy(&v6->storage, entry->ifa_addr, sizeof(sockaddr_in6));
            v6->length = sizeof(sockaddr_in6);
        }
    }
    ::freeifaddrs(list);
    std::optional<socket_address> chosen = v4 ? v4 : v6;
    if (chosen) {
        set_port(*chosen, port);
    }
    return chosen;
}

std::optional<socket_address> literal_address(const std::string &literal, std::uint16_t port) {
    addrinfo hints{};
    // AI_NUMERICHOST rules out name lookups: a host name fails at once instead of waiting for DNS.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    if (::getaddrinfo(literal.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        return std::nullopt;
    }
    socket_address address;
    std::memcpy(&address.storage, result->ai_addr, result->ai_addrlen);
    address.length = result->ai_addrlen;
    ::freeaddrinfo(result);
    set_port(address, port);
    return address;
}

std::size_t descriptor_limit() {
    rlimit limit{};
    // A failed query is reported as 0 too, the same as no limit.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 0;
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

} // namespace pelicorn::console
