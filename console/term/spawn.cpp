// Starting a command in a new pseudo-terminal (see spawn.hpp).
#include "term/spawn.hpp"

#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <pty.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <pthread.h>

namespace pelicorn::console {

namespace {

// Writes a message in the child, where only async-signal-safe calls are allowed.
void child_message(const char *first, const char *second) {
    auto put = [](const char *text) {
        ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
        (void)ignored;
    };
    put("pelicorn: ");
    put(first);
    put(second);
    put("\r\n");
}

// Runs in the child after forkpty, with every signal blocked: only
// async-signal-safe calls, never returns, never runs any of the parent's code.
[[noreturn]] void exec_child(const char *program, char *const argv[], char *const envp[],
                             const char *cwd) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        ::sigaction(signal, &default_action, nullptr); // fails harmlessly for some
    }
    sigset_t nothing;
    sigemptyset(&nothing);
    ::sigprocmask(SIG_SETMASK, &nothing, nullptr);

    if (cwd != nullptr && ::chdir(cwd) != 0) {
        child_message("cannot change to the working directory ", cwd);
        ::_exit(126);
    }
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        for (int fd = 3; fd < 65536; ++fd) {
            ::close(fd);
        }
    }
    ::execve(program, argv, envp);
    child_message("cannot run ", program);
    ::_exit(127);
}

int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

} // namespace

spawned_command spawn_in_terminal(const std::string &program, const std::vector<std::string> &argv_in,
                                  const std::string &cwd_in, std::uint16_t columns,
                                  std::uint16_t rows, const std::vector<std::string> &environment_in) {
    // Everything the child needs is prepared here: after fork it may not allocate.
    std::vector<std::string> environment = environment_in;
    std::vector<char *> envp;
    for (std::string &entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> arguments = argv_in;
    std::vector<char *> argv;
    for (std::string &argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const char *cwd = cwd_in.empty() ? nullptr : cwd_in.c_str();

    winsize size{};
    size.ws_col = columns;
    size.ws_row = rows;
    // All signals blocked across the fork: a signal that reached the child
    // before it reset its dispositions would run the parent's handlers there
    // (asio's writes to a pipe it shares with the parent). The child unblocks
    // them once the dispositions are back to default.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        exec_child(program.c_str(), argv.data(), envp.data(), cwd);
    }
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        throw boost::system::system_error(fork_error, boost::system::system_category(),
                                          "forkpty");
    }

    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    const int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
        const int error = errno;
        ::close(master);
        ::kill(pid, SIGKILL);
        int ignored;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        throw boost::system::system_error(error, boost::system::system_category(), "pidfd_open");
    }
    return {pid, master, pidfd};
}

} // namespace pelicorn::console
