// Where recordings go: the directory, checked when the console starts, and
// each file, encoded and written by a thread of its own, so that a slow,
// full or broken disk never holds up the console's thread, which only
// queues a copy of each event: what waits is bounded, and a file that cannot
// keep up, fails or reaches its size limit is given up, logged once.
#pragma once

#include "core/asciicast.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pelicorn::console {

/// Makes the directory recordings go to (mode 0700 when it is made) and
/// checks that a file can be made in it. Empty when it can, else why not,
/// naming the setting as `setting` and the directory.
std::string prepare_recording_directory(const std::string &directory, const std::string &setting);

/// One recording's file, new, with mode 0600, written in the background.
class recording_file {
public:
    /// The most bytes of events waiting to be written: beyond it, the disk
    /// is not keeping up.
    static constexpr std::size_t most_waiting = 8 * 1024 * 1024;

    /// What the console's thread hands over: an event as the encoder takes it.
    struct event {
        enum kind_type { output, input, resize, marker } kind;
        double seconds = 0;          ///< since the start
        std::string data;            ///< output, input or the marker's label
        std::uint16_t columns = 0;   ///< resize
        std::uint16_t rows = 0;
    };

    /// Makes the file `path` (it must not exist yet) and starts its writer,
    /// which writes `about` and then the events, within `max_size` bytes (0:
    /// no limit); the log calls the recording `label` (the session's command
    /// and the file). Throws boost::system::system_error when the file
    /// cannot be made.
    recording_file(const std::string &path, std::string label, const asciicast::header &about,
                   std::uint64_t max_size);
    recording_file(const recording_file &) = delete;
    recording_file &operator=(const recording_file &) = delete;
    /// What waits is still written, and the file closed, without waiting for it.
    ~recording_file();

    /// Queues an event. False once the recording is given up (a write
    /// failed, its size limit was reached, or more than most_waiting would
    /// wait), logged the first time.
    bool add(event happened);

    /// Waits, at most until `deadline`, for every recording closed so far to
    /// be written out: the console calls it as it stops, before its process
    /// may exit.
    static void finish_all(std::chrono::steady_clock::time_point deadline);

private:
    struct shared_state;
    std::shared_ptr<shared_state> state_; ///< shared with the writer thread
};

} // namespace pelicorn::console
