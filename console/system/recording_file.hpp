// Where recordings go: the directory, checked when the console starts, and
// each file, written by a thread of its own so that a slow, full or broken
// disk never holds up the console's thread: what waits is bounded, and a
// file that cannot keep up or fails is given up, logged once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace pelicorn::console {

/// Makes the directory recordings go to (mode 0700 when it is made) and
/// checks that a file can be made in it. Empty when it can, else why not,
/// naming the setting and the directory.
std::string prepare_recording_directory(const std::string &directory);

/// One recording's file, new, with mode 0600, written in the background.
class recording_file {
public:
    /// The most bytes waiting to be written: beyond it, the disk is not keeping up.
    static constexpr std::size_t most_waiting = 8 * 1024 * 1024;

    /// Makes the file (it must not exist yet) and starts its writer; the log
    /// names it `label` when it fails. Throws boost::system::system_error
    /// when the file cannot be made.
    recording_file(const std::string &path, std::string label);
    recording_file(const recording_file &) = delete;
    recording_file &operator=(const recording_file &) = delete;
    /// What waits is still written, and the file closed, without waiting for it.
    ~recording_file();

    /// Queues bytes for the file. False once the file is given up (a write
    /// failed, or more than most_waiting would wait), logged the first time.
    bool write(std::string bytes);

    /// Waits, at most until `deadline`, for every recording closed so far to
    /// be written out: the console calls it as it stops, before its process
    /// may exit.
    static void finish_all(std::chrono::steady_clock::time_point deadline);

private:
    struct shared_state;
    std::shared_ptr<shared_state> state_; ///< shared with the writer thread
};

} // namespace pelicorn::console
