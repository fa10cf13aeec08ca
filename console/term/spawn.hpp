// Starting a command in a new pseudo-terminal: the fork, the child's reset
// of signals and descriptors, the exec, and the pidfd its end is seen by.
// Reading, writing and reaping it are pty_process's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pelicorn::console {

/// A command just started; the caller owns both descriptors.
struct spawned_command {
    pid_t pid = -1;  ///< its process id
    int master = -1; ///< its terminal's master side, non-blocking and close-on-exec
    int pidfd = -1;  ///< readable once it has ended
};

/// Starts program (a path, as execve takes it) with argv and `environment`
/// ("NAME=value" each, as command_environment makes it) in a new
/// pseudo-terminal of columns x rows, in directory cwd (empty: ours).
/// Throws boost::system::system_error when it cannot.
spawned_command spawn_in_terminal(const std::string &program, const std::vector<std::string> &argv,
                                  const std::string &cwd, std::uint16_t columns,
                                  std::uint16_t rows, const std::vector<std::string> &environment);

} // namespace pelicorn::console
