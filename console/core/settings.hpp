// Validation of start_tty's arguments into a settings object. Pure: every
// question about the machine (is this a directory, an executable, what is
// PATH) goes through a system_probe, so tests and fuzzers can fake it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelicorn::console {

/// The arguments of start_tty exactly as they arrived (pointers may be null).
struct raw_arguments {
    int writable = 1;                      ///< non-zero: clients may type
    int once = 0;                          ///< non-zero: serve one session, then return
    int port = 0;                          ///< TCP port, 0 lets the kernel choose
    const char *interface = nullptr;       ///< address, interface name or socket path; null: loopback
    const char *credential = nullptr;      ///< "user:password" or null
    const char *cwd = nullptr;             ///< working directory of the command or null
    int argc = 0;                          ///< number of entries in argv
    const char *const *argv = nullptr;     ///< the command and its arguments
};

/// What kind of place the console listens on.
enum class listen_kind {
    address,        ///< an IPv4 or IPv6 address literal
    interface_name, ///< a network interface name, resolved to its address when listening
    unix_socket,    ///< a UNIX domain socket path
};

/// Validated settings; owns copies of everything it keeps.
struct settings {
    bool writable = true;                  ///< input reaches the command
    bool once = false;                     ///< one session, then start_tty returns
    std::uint16_t port = 0;                ///< TCP port (unused for a UNIX socket)
    listen_kind kind = listen_kind::address; ///< how listen_on is to be read
    std::string listen_on = "127.0.0.1";   ///< address literal, interface name or socket path
    std::optional<std::string> credential; ///< "user:password" when authentication is on
    std::string cwd;                       ///< absolute working directory for the command; empty: inherit
    std::vector<std::string> argv;         ///< the command line, at least one entry
    std::string program;                   ///< argv[0] resolved through PATH, as passed to execve
};

/// The questions validation asks about the machine.
class system_probe {
public:
    virtual ~system_probe() = default;
    /// True when path names an existing directory.
    virtual bool is_directory(const std::string &path) const = 0;
    /// True when path names a regular file that this process may execute.
    virtual bool is_executable_file(const std::string &path) const = 0;
    /// The PATH variable, or nullopt when it is not set.
    virtual std::optional<std::string> path_variable() const = 0;
    /// This process's working directory (absolute), or nullopt when unknown.
    virtual std::optional<std::string> current_directory() const = 0;
};

/// The result of validation: settings, or a message for the log (no "pelicorn: " prefix).
struct validation {
    std::optional<settings> value; ///< set when the arguments are valid
    std::string error;             ///< why they are not, when value is empty
};

/// Checks and copies the arguments. Never logs, never touches the credential in messages.
validation validate_arguments(const raw_arguments &args, const system_probe &probe);

/// Finds a command the way execvp would (PATH when it has no slash), with
/// relative names taken from cwd when set. nullopt with a reason in why when not found.
std::optional<std::string> find_program(const std::string &name, const std::string &cwd,
                                        const system_probe &probe, std::string &why);

/// The command's name as the log and the hello's title show it: the last
/// part of argv[0].
std::string command_name(const settings &config);

} // namespace pelicorn::console
