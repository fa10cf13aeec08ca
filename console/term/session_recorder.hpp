// One session's recording: its output, input and sizes, and who joined,
// left, resized or typed, as they happen, handed to a file written in the
// background (system/recording_file). A recording that cannot go on (its
// size limit, a full or slow disk) stops, logged once; the session never
// waits for it.
#pragma once

#include "system/recording_file.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pelicorn::console {

class session_recorder {
public:
    /// What the recording is of, and where and how it is kept.
    struct options {
        std::string directory;       ///< made and checked when the console started
        std::uint64_t max_size = 0;  ///< most bytes per file; 0: no limit
        std::string user;            ///< whom the session is for (in the file's name)
        std::string command;         ///< the command's name, without its arguments
        std::string title;           ///< the page's title
        std::string description;     ///< how the log names the session's command
    };

    /// Starts a recording of a terminal of columns x rows; null, logged, when
    /// its file cannot be made (the session goes on unrecorded).
    static std::unique_ptr<session_recorder> start(const options &about, std::uint16_t columns,
                                                   std::uint16_t rows);
    /// Starts a recording, midway through the session, into the new file
    /// `path` (never an existing file, nor through a symbolic link), whose
    /// first frame is `screen`: the escape sequences that draw the terminal
    /// of columns x rows as it is now. Throws boost::system::system_error
    /// when the file cannot be made.
    static std::unique_ptr<session_recorder> start_at(const options &about,
                                                      const std::string &path,
                                                      std::uint16_t columns, std::uint16_t rows,
                                                      std::string_view screen);

    /// Whether the file still takes events: false once it was given up.
    bool recording() const { return !stopped_; }

    void output(std::string_view data);
    /// `user` typed: a marker says so when the last to type was someone else,
    /// whether the input itself is recorded or not.
    void typed(std::string_view user);
    void input(std::string_view data);
    /// The terminal took this size, at the request of `user` (null: of the
    /// console, which redraws a screen so).
    void resize(const std::string *user, std::uint16_t columns, std::uint16_t rows);
    void joined(std::string_view user, bool writer);
    void left(std::string_view user);

private:
    session_recorder(const options &about, const std::string &path, std::uint16_t columns,
                     std::uint16_t rows);
    double now() const;
    void add(recording_file::event happened);
    void marker(std::string label);

    std::chrono::steady_clock::time_point start_; ///< time 0 of the events
    recording_file file_;                        ///< where they go
    std::string last_typist_;                    ///< who typed last
    bool typed_ = false;                         ///< any input yet
    bool stopped_ = false;                       ///< the file takes nothing more
};

} // namespace pelicorn::console
