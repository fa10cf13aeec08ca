// The terminal layer: one command in a new pseudo-terminal, its output read
// with flow control, its input written, its end detected through a pidfd and
// reaped by pid. Knows nothing about WebSockets.
#pragma once

#include "core/turn_queue.hpp"
#include "system/asio.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelicorn::console {

/// One running command in its own pseudo-terminal. Its methods never call
/// the observer back before they return: what they start reports later, from
/// the io_context, so an observer's handler is never re-entered. All of them
/// run on the one thread that runs the io_context: the terminals of that
/// thread share one read buffer and one turn_queue, unlocked.
class pty_process : public std::enable_shared_from_this<pty_process>,
                    public turn_queue::reader {
public:
    /// What the process reports to whoever serves it.
    class observer {
    public:
        virtual ~observer() = default;
        /// Bytes the command wrote to its terminal.
        virtual void on_output(std::string_view data) = 0;
        /// All output has been delivered and the command has ended with this
        /// status (exit code, 128 + signal, or -1 when unknown).
        virtual void on_finished(int status) = 0;
        /// The input backlog has been written to the terminal.
        virtual void on_input_drained() = 0;
    };

    /// Time between SIGHUP and SIGKILL when the process is hung up.
    static constexpr std::chrono::seconds kill_grace{2};
    /// Largest read from the terminal.
    static constexpr std::size_t read_chunk = 64 * 1024;
    /// The most read from a flooding terminal in one turn of the loop.
    static constexpr std::size_t turn_budget = 16 * 1024;

    /// Starts program (a path, as execve takes it) with argv in a new
    /// pseudo-terminal of columns x rows, in directory cwd (empty: ours), with
    /// our environment and `variables` ("NAME=value", each replacing ours of
    /// that name); the log calls it `name`. Throws boost::system::system_error
    /// when it cannot.
    static std::shared_ptr<pty_process> spawn(net::io_context &context, const std::string &program,
                                               const std::vector<std::string> &argv,
                                               const std::string &cwd, std::string name,
                                               std::uint16_t columns, std::uint16_t rows,
                                               const std::vector<std::string> &variables,
                                               std::weak_ptr<observer> watcher);

    pty_process(const pty_process &) = delete;
    pty_process &operator=(const pty_process &) = delete;
    ~pty_process();

    /// The command's process id.
    pid_t pid() const { return pid_; }
    /// "NAME (pid N)": how the log names the command.
    std::string description() const;
    /// Queues bytes for the terminal's input.
    void write(std::string_view data);
    /// Whether a process group other than the command's own holds the
    /// terminal's foreground: a job the command (a shell) started runs.
    bool foreground_job() const;
    /// Whether the terminal echoes its input now (a program reading a
    /// password turns that off).
    bool echoing() const;
    /// Input bytes accepted by write() and not yet written to the terminal.
    std::size_t input_backlog() const { return writing_.size() + pending_input_.size(); }
    /// Sets the terminal size (sends SIGWINCH to the command).
    void resize(std::uint16_t columns, std::uint16_t rows);
    /// Stops reading output (flow control).
    void pause();
    /// Reads output again.
    void resume();
    /// The client is gone: close the terminal, send SIGHUP, SIGKILL after the grace.
    void hang_up();
    /// Ends the command now with SIGKILL (hung up or not).
    void kill_now();

private:
    pty_process(net::io_context &context, std::string name, pid_t pid, int master, int pidfd,
                std::weak_ptr<observer> watcher);
    void start();
    void wait_readable();
    void on_readable(beast::error_code ec);
    void read_available();
    void hand_over(const char *data, std::size_t bytes);
    void wait_turn();
    void on_turn() override;
    static void post_turn(const net::any_io_executor &executor);
    void end_of_output();
    void wait_exit();
    void on_exit_ready(beast::error_code ec);
    void do_write();
    void on_write(beast::error_code ec, std::size_t bytes);
    void on_kill_timer(beast::error_code ec);
    void maybe_finish();

    std::string name_;                        ///< the command's name, for the log
    pid_t pid_;                               ///< the command's process id
    net::posix::stream_descriptor master_;    ///< the terminal's master side
    net::posix::stream_descriptor pidfd_;     ///< readable when the command has ended
    net::steady_timer kill_timer_;            ///< SIGKILL after a hang-up's grace
    std::weak_ptr<observer> watcher_;         ///< the session, while there is one
    std::string writing_;                     ///< input being written
    std::string pending_input_;               ///< input waiting for the write in flight
    bool write_in_flight_ = false;            ///< an async write to the master is running
    bool read_wait_ = false;                  ///< an async wait for output is pending
    bool waiting_turn_ = false;               ///< waits for its turn to read more
    bool flooding_ = false;                   ///< had more than it could read at once
    bool paused_ = false;                     ///< flow control holds reading back
    bool output_done_ = false;                ///< the terminal has no more output
    bool exited_ = false;                     ///< the command has been reaped
    bool finished_ = false;                   ///< on_finished has been called
    bool hung_up_ = false;                    ///< hang_up has run
    int status_ = -1;                         ///< exit code or 128 + signal
};

} // namespace pelicorn::console
