/*
 * Writes log lines straight to the standard error descriptor and turns socket addresses into text
 * for them. Neither function reports failure: a line that cannot be written is dropped, and an
 * address that cannot be read becomes "unknown".
 */
#include "log.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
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
    // write() may take only part of the line, so the loop goes on from where it stopped. An
    // interrupted call is retried; other errors give up.
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

std::string describe_address(const sockaddr *address, std::size_t length) {
    // The length must cover the family field before sa_family is read.
    if (address == nullptr || length < sizeof(sa_family_t)) {
        return "unknown";
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        // Brackets keep the port's colon apart from those of the address; ntohs undoes network
        // byte order.
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    if (address->sa_family == AF_UNIX) {
        return "unix";
    }
    return "unknown";
}

} // namespace pelicorn::console
