// The real machine behind settings validation, and interface lookup.
#pragma once

#include "core/settings.hpp"

#include <sys/socket.h>

#include <optional>
#include <string>

namespace pelicorn::console {

/// Answers validation's questions from the file system and the environment.
class host_probe : public system_probe {
public:
    bool is_directory(const std::string &path) const override;
    bool is_executable_file(const std::string &path) const override;
    std::optional<std::string> path_variable() const override;
    std::optional<std::string> current_directory() const override;
    std::optional<unsigned> readable_file_mode(const std::string &path) const override;
    bool holds_private_key(const std::string &path) const override;
};

/// A socket address with its length.
struct socket_address {
    sockaddr_storage storage{}; ///< the address
    socklen_t length = 0;       ///< its length in storage
};

/// The address of a named network interface (IPv4 preferred), with port set;
/// nullopt when no interface of that name has an address.
std::optional<socket_address> interface_address(const std::string &name, std::uint16_t port);

/// A numeric address literal (IPv6 may carry a %scope) with port set.
std::optional<socket_address> literal_address(const std::string &literal, std::uint16_t port);

/// The soft limit on the process's descriptors; 0 when there is none.
std::size_t descriptor_limit();

} // namespace pelicorn::console
