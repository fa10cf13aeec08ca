// A session's recording as asciicast v2, the format asciinema 2 and
// asciinema-player read: a header line of JSON (the size, the start time, the
// title, the command's name), then one JSON array per event: output ("o"),
// input ("i"), a resize ("r") and markers ("m"), which also say who joined,
// left, resized or typed in a shared session. Pure: the caller gives the
// time and writes the lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace pelicorn::console::asciicast {

/// What the header says about the session.
struct header {
    std::uint16_t columns = 0; ///< the terminal's size at the start
    std::uint16_t rows = 0;
    std::time_t start = 0;     ///< when the session started, in seconds since the epoch
    std::string title;         ///< the page's title
    std::string command;       ///< the command's name only: its arguments may hold secrets
};

/// The header line, newline included.
std::string header_line(const header &about);

/// The file name of a recording: "2026-12-19T16-05-11Z_USER_SESSION.cast",
/// the start time in UTC, the user and the session's name with everything
/// but letters, digits, '-', '_' and a '.' after a letter or digit made '_'
/// (a user name may hold a slash or "..", or start a hidden file), and
/// "anonymous" for no user.
std::string file_name(std::time_t start, std::string_view user, std::string_view session);

/// Output read in pieces, as text: a UTF-8 sequence split between two reads
/// is kept back until its end arrives, so each event holds whole characters
/// and the events' text joined is the output.
class utf8_joiner {
public:
    /// The text of `data` after what was kept back, but for an unfinished
    /// sequence at its end; valid until the next call (and `data` with it).
    std::string_view take(std::string_view data);
    /// What is kept back (at most three bytes), which a last event may hold.
    std::string rest();

private:
    std::string kept_;   ///< the start of a sequence that has not ended yet
    std::string joined_; ///< what was kept with the data after it, when there was some
};

/// The events of one recording as lines, within a size: once the next line
/// would take the file beyond it, a last marker says so and the recording
/// takes no more.
class encoder {
public:
    /// The marker that ends a recording cut at its size.
    static constexpr std::string_view cut_marker = "recording stopped: the file reached its size limit";
    /// Room kept for that marker (its line, with a time of any length).
    static constexpr std::size_t marker_room = 128;

    /// A recording of at most `max_size` bytes (0: no limit) that starts with
    /// this header, which the first lines() holds.
    encoder(const header &about, std::uint64_t max_size);

    /// Output at `seconds` after the start.
    void output(double seconds, std::string_view data);
    /// Input at `seconds` after the start.
    void input(double seconds, std::string_view data);
    /// The terminal took this size.
    void resize(double seconds, std::uint16_t columns, std::uint16_t rows);
    /// A marker, with its label.
    void marker(double seconds, std::string_view label);

    /// The lines made since the last call, to be written in order.
    std::string lines();
    /// Whether the size limit stopped the recording.
    bool cut() const { return cut_; }
    /// The size limit (0: none).
    std::uint64_t max_size() const { return max_size_; }
    /// Bytes made so far, header included.
    std::uint64_t size() const { return size_; }

private:
    void add(double seconds, char code, std::string_view text);

    std::uint64_t max_size_;  ///< 0: no limit
    std::uint64_t size_ = 0;  ///< bytes made so far
    bool cut_ = false;        ///< the limit was reached: nothing more is added
    std::string lines_;       ///< made, not yet taken
    utf8_joiner output_text_; ///< the output's unfinished sequence
    utf8_joiner input_text_;  ///< the input's
};

} // namespace pelicorn::console::asciicast
