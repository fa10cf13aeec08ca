// One command in its pseudo-terminal: its output read with flow control and
// turns, its input written, its end seen and reaped (see pty_process.hpp).
#include "term/pty_process.hpp"

#include "core/command_environment.hpp"
#include "system/log.hpp"
#include "term/spawn.hpp"

#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <vector>

extern char **environ;

namespace pelicorn::console {

namespace {

// What the console keeps from the commands it starts. The sanitizers' build
// runs in a Python that preloads their runtime (scripts/sanitize); the
// commands are not built with them, and run as they would anywhere else.
// Every other build passes the operator's environment on whole.
#ifdef PELICORN_SANITIZE
const std::vector<std::string_view> withheld_variables{"LD_PRELOAD"};
#else
const std::vector<std::string_view> withheld_variables;
#endif

} // namespace

std::shared_ptr<pty_process> pty_process::spawn(net::io_context &context,
                                                const std::string &program,
                                                const std::vector<std::string> &argv,
                                                const std::string &cwd, std::string name,
                                                std::uint16_t columns, std::uint16_t rows,
                                                const std::vector<std::string> &variables,
                                                std::weak_ptr<observer> watcher) {
    const spawned_command command = spawn_in_terminal(
        program, argv, cwd, columns, rows, command_environment(environ, variables, withheld_variables));
    std::shared_ptr<pty_process> process(new pty_process(
        context, std::move(name), command.pid, command.master, command.pidfd,
        std::move(watcher)));
    process->start();
    return process;
}

pty_process::pty_process(net::io_context &context, std::string name, pid_t pid, int master,
                         int pidfd, std::weak_ptr<observer> watcher)
    : name_(std::move(name)), pid_(pid), master_(context, master), pidfd_(context, pidfd),
      kill_timer_(context), watcher_(std::move(watcher)) {}

pty_process::~pty_process() {
    // Normally reaped by now: this is only reached without a reap when the
    // io_context itself is torn down.
    if (!exited_) {
        ::kill(pid_, SIGKILL);
        int ignored;
        while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string pty_process::description() const {
    return name_ + " (pid " + std::to_string(pid_) + ")";
}

void pty_process::start() {
    wait_exit();
    wait_readable();
}

void pty_process::wait_readable() {
    if (read_wait_ || waiting_turn_ || paused_ || output_done_ || !master_.is_open()) {
        return;
    }
    read_wait_ = true;
    master_.async_wait(net::posix::stream_descriptor::wait_read,
                       beast::bind_front_handler(&pty_process::on_readable, shared_from_this()));
}

void pty_process::on_readable(beast::error_code ec) {
    read_wait_ = false;
    if (ec == net::error::operation_aborted || output_done_) {
        return;
    }
    read_available();
}

namespace {

// One read buffer for all the processes a thread serves: reads happen in its
// io_context's handlers, and on_output copies what it keeps before the next
// read. A buffer per process would cost every session read_chunk bytes.
std::array<char, pty_process::read_chunk> &read_buffer() {
    thread_local std::array<char, pty_process::read_chunk> buffer;
    return buffer;
}

} // namespace

namespace {

// The turns of this thread's flooding terminals (see turn_queue.hpp): the
// loop runs one thread, so the queue is per thread, like the read buffer.
turn_queue &turns() {
    thread_local turn_queue queue;
    return queue;
}

} // namespace

// Reads what the terminal holds and hands it to the observer: up to
// read_chunk bytes on a wake-up (after the command has exited, until nothing
// is left). A terminal read returns at most a few KiB, and each read after
// the first may wait in the kernel for the terminal to refill its buffer, so
// a terminal that still has more is read on in turns of turn_budget bytes,
// one terminal per turn of the loop, behind everything else that is ready:
// a keystroke's echo then waits for one turn, not for every flood's share.
void pty_process::read_available() {
    auto &buffer = read_buffer();
    std::size_t budget = flooding_ ? turn_budget : read_chunk;
    bool more = false;
    while (!paused_ && !output_done_ && master_.is_open()) {
        const ssize_t count = ::read(master_.native_handle(), buffer.data(), buffer.size());
        if (count > 0) {
            if (auto watcher = watcher_.lock()) {
                watcher->on_output(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
            }
            budget -= std::min(budget, static_cast<std::size_t>(count));
            if (!exited_ && budget == 0) {
                more = true;
                break;
            }
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (exited_) {
                end_of_output(); // a descendant may keep the terminal open: stop here
            }
            break;
        }
        end_of_output(); // EIO: every slave side is closed
        break;
    }
    flooding_ = more;
    if (more) {
        wait_turn();
    } else {
        wait_readable();
    }
}

void pty_process::wait_turn() {
    if (waiting_turn_) {
        return;
    }
    waiting_turn_ = true;
    if (turns().wait(weak_from_this())) {
        post_turn(master_.get_executor());
    }
}

void pty_process::post_turn(const net::any_io_executor &executor) {
    net::post(executor, [executor, ticket = turn_queue::ticket(turns())] {
        if (turns().take_turn()) {
            post_turn(executor);
        }
    });
}

void pty_process::on_turn() {
    waiting_turn_ = false;
    read_available();
}

void pty_process::end_of_output() {
    output_done_ = true;
    maybe_finish();
}

void pty_process::wait_exit() {
    pidfd_.async_wait(net::posix::stream_descriptor::wait_read,
                      beast::bind_front_handler(&pty_process::on_exit_ready, shared_from_this()));
}

void pty_process::on_exit_ready(beast::error_code ec) {
    if (ec == net::error::operation_aborted && exited_) {
        return;
    }
    int wait_status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid_, &wait_status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == 0) {
        wait_exit(); // not yet: wait again
        return;
    }
    exited_ = true;
    if (reaped < 0) {
        status_ = -1; // reaped by someone else (SIGCHLD ignored)
        log_line(description() + " ended, status unknown");
    } else if (WIFEXITED(wait_status)) {
        status_ = WEXITSTATUS(wait_status);
        log_line(description() + " exited with status " +
                 std::to_string(status_));
    } else if (WIFSIGNALED(wait_status)) {
        status_ = 128 + WTERMSIG(wait_status);
        log_line(description() + " was ended by signal " +
                 std::to_string(WTERMSIG(wait_status)) + " (status " + std::to_string(status_) +
                 ")");
    }
    beast::error_code ignored;
    pidfd_.close(ignored);
    kill_timer_.cancel();
    if (!output_done_) {
        if (read_wait_) {
            master_.cancel(ignored); // drain below instead of waiting
            read_wait_ = false;
        }
        read_available();
    }
    maybe_finish();
}

void pty_process::maybe_finish() {
    if (finished_ || !output_done_ || !exited_) {
        return;
    }
    finished_ = true;
    beast::error_code ignored;
    master_.close(ignored);
    if (auto watcher = watcher_.lock()) {
        watcher->on_finished(status_);
    }
}

void pty_process::write(std::string_view data) {
    if (output_done_ || hung_up_ || data.empty()) {
        return;
    }
    pending_input_.append(data.data(), data.size());
    if (!write_in_flight_) {
        do_write();
    }
}

void pty_process::do_write() {
    if (pending_input_.empty() || !master_.is_open()) {
        return;
    }
    writing_.swap(pending_input_);
    pending_input_.clear();
    write_in_flight_ = true;
    net::async_write(master_, net::buffer(writing_),
                     beast::bind_front_handler(&pty_process::on_write, shared_from_this()));
}

void pty_process::on_write(beast::error_code ec, std::size_t) {
    write_in_flight_ = false;
    writing_.clear();
    if (ec) {
        pending_input_.clear(); // the terminal is gone (EIO) or closed: input is moot
    } else if (!pending_input_.empty()) {
        do_write();
        return;
    }
    if (auto watcher = watcher_.lock()) {
        watcher->on_input_drained();
    }
}

void pty_process::resize(std::uint16_t columns, std::uint16_t rows) {
    if (!master_.is_open()) {
        return;
    }
    winsize size{};
    size.ws_col = columns;
    size.ws_row = rows;
    ::ioctl(master_.native_handle(), TIOCSWINSZ, &size);
}

bool pty_process::foreground_job() const {
    if (!master_.is_open()) {
        return false;
    }
    // The command leads its own session, so its process group is its pid.
    const pid_t group = ::tcgetpgrp(const_cast<net::posix::stream_descriptor &>(master_).native_handle());
    return group > 0 && group != pid_;
}

bool pty_process::echoing() const {
    termios mode{};
    const int fd = const_cast<net::posix::stream_descriptor &>(master_).native_handle();
    // Unknown counts as off: what cannot be checked is not recorded.
    return master_.is_open() && ::tcgetattr(fd, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
}

void pty_process::pause() { paused_ = true; }

void pty_process::resume() {
    if (!paused_) {
        return;
    }
    paused_ = false;
    if (exited_) {
        // What is left is read from the io_context, not from inside this
        // call: reading reports output to the observer, which called us.
        wait_turn();
    } else {
        wait_readable();
    }
}

void pty_process::hang_up() {
    if (hung_up_) {
        return;
    }
    hung_up_ = true;
    watcher_.reset();
    beast::error_code ignored;
    master_.close(ignored); // the terminal hangs up: SIGHUP to its foreground group
    pending_input_.clear();
    if (exited_) {
        return;
    }
    ::kill(pid_, SIGHUP);
    kill_timer_.expires_after(kill_grace);
    kill_timer_.async_wait(
        beast::bind_front_handler(&pty_process::on_kill_timer, shared_from_this()));
}

void pty_process::kill_now() {
    if (!exited_) {
        ::kill(pid_, SIGKILL);
    }
    hang_up();
}

void pty_process::on_kill_timer(beast::error_code ec) {
    if (ec == net::error::operation_aborted || exited_) {
        return;
    }
    log_line(description() + " did not end on SIGHUP: sending SIGKILL");
    ::kill(pid_, SIGKILL);
}

} // namespace pelicorn::console
