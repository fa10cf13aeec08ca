#include "settings.hpp"

#include "address.hpp"
#include "printable.hpp"

#include <cstring>

namespace pelicorn::console {

namespace {

constexpr std::size_t max_interface_name = 15; // IFNAMSIZ - 1
constexpr std::size_t max_socket_path = 107;   // sizeof(sockaddr_un::sun_path) - 1

bool is_interface_name(std::string_view text) {
    if (text.empty() || text.size() > max_interface_name) {
        return false;
    }
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == ':' ||
                        c == '@';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string join_path(const std::string &dir, const std::string &name) {
    if (dir.empty()) {
        return name;
    }
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A path as the child will see it after chdir(cwd).
std::string from_cwd(const std::string &path, const std::string &cwd) {
    if (!path.empty() && path.front() == '/') {
        return path;
    }
    return cwd.empty() ? path : join_path(cwd, path);
}

} // namespace

std::optional<std::string> find_program(const std::string &name, const std::string &cwd,
                                        const system_probe &probe, std::string &why) {
    if (name.find('/') != std::string::npos) {
        const std::string path = from_cwd(name, cwd);
        if (probe.is_executable_file(path)) {
            return path;
        }
        why = "no executable file at " + quoted(path);
        return std::nullopt;
    }
    // execvp's default when PATH is unset.
    const std::string path_list = probe.path_variable().value_or("/bin:/usr/bin");
    std::size_t start = 0;
    while (start <= path_list.size()) {
        std::size_t end = path_list.find(':', start);
        if (end == std::string::npos) {
            end = path_list.size();
        }
        std::string dir = path_list.substr(start, end - start);
        if (dir.empty()) {
            dir = "."; // an empty entry is the current directory
        }
        const std::string candidate = from_cwd(join_path(dir, name), cwd);
        if (probe.is_executable_file(candidate)) {
            return candidate;
        }
        start = end + 1;
    }
    why = "not found in PATH";
    return std::nullopt;
}

validation validate_arguments(const raw_arguments &args, const system_probe &probe) {
    validation result;
    auto fail = [&result](std::string message) {
        result.error = std::move(message);
        return result;
    };

    settings s;
    s.writable = args.writable != 0;
    s.once = args.once != 0;

    if (args.port < 0 || args.port > 65535) {
        return fail("port must be 0 to 65535 (0 lets the system choose), not " +
                    std::to_string(args.port));
    }
    s.port = static_cast<std::uint16_t>(args.port);

    // People type "localhost" for this machine; it means loopback, as the default does.
    if (args.interface == nullptr || std::string_view(args.interface) == "localhost") {
        s.kind = listen_kind::address;
        s.listen_on = "127.0.0.1";
    } else {
        const std::string_view text = args.interface;
        s.listen_on = std::string(text);
        if (text.find('/') != std::string_view::npos) {
            if (text.size() > max_socket_path) {
                return fail("the UNIX socket path " + quoted(text) + " is longer than " +
                            std::to_string(max_socket_path) + " bytes");
            }
            if (text.back() == '/') {
                return fail("the UNIX socket path " + quoted(text) + " names a directory");
            }
            s.kind = listen_kind::unix_socket;
        } else if (text.size() > 2 && text.front() == '[' && text.back() == ']' &&
                   is_address_literal(text.substr(1, text.size() - 2))) {
            s.kind = listen_kind::address; // a bracketed IPv6 address
            s.listen_on = std::string(text.substr(1, text.size() - 2));
        } else if (is_address_literal(text)) {
            s.kind = listen_kind::address;
        } else if (is_interface_name(text)) {
            s.kind = listen_kind::interface_name;
        } else {
            return fail("interface " + quoted(text) +
                        " is neither an IP address, a network interface name, nor a UNIX "
                        "socket path (a path must contain a slash)");
        }
    }

    if (args.credential != nullptr) {
        const std::string_view credential = args.credential;
        const std::size_t colon = credential.find(':');
        if (colon == std::string_view::npos) {
            // The credential itself is never part of a message.
            return fail("the credential must have the form user:password (it has no colon)");
        }
        // Python text stops at its first NUL here, so "ann:\0secret" arrives as
        // "ann:": letting it in would mean a console without a password.
        if (colon + 1 == credential.size()) {
            return fail("the credential's password is empty: give user:password with a password");
        }
        s.credential = std::string(credential);
    }

    if (args.cwd != nullptr && args.cwd[0] != '\0') {
        const std::string cwd = args.cwd;
        if (!probe.is_directory(cwd)) {
            return fail("the working directory " + quoted(cwd) + " is not an existing directory");
        }
        // Made absolute once, here: the command is looked up from it below,
        // and the child changes into exactly the directory that was checked.
        if (cwd.front() == '/') {
            s.cwd = cwd;
        } else if (const auto here = probe.current_directory()) {
            s.cwd = join_path(*here, cwd);
        } else {
            return fail("the working directory " + quoted(cwd) +
                        " is relative and the current directory is unknown: give an absolute path");
        }
    }

    if (args.argc <= 0 || args.argv == nullptr) {
        return fail("no command given: the command line is empty");
    }
    s.argv.reserve(static_cast<std::size_t>(args.argc));
    for (int i = 0; i < args.argc; ++i) {
        if (args.argv[i] == nullptr) {
            return fail("the command line has a missing (null) entry at position " +
                        std::to_string(i));
        }
        s.argv.emplace_back(args.argv[i]);
    }
    if (s.argv.front().empty()) {
        return fail("the command name is empty");
    }
    std::string why;
    auto program = find_program(s.argv.front(), s.cwd, probe, why);
    if (!program) {
        return fail("cannot run " + quoted(s.argv.front()) + ": " + why);
    }
    s.program = std::move(*program);

    result.value = std::move(s);
    return result;
}

std::string command_name(const settings &config) {
    const std::string &command = config.argv.front();
    return command.substr(command.rfind('/') + 1); // npos + 1 is 0: no slash
}

} // namespace pelicorn::console
