// What a file transfer through the terminal needs that is not a decision:
// the watch for the start sequence a transfer program writes when it offers
// a transfer (trzsz's and ZMODEM's), the note the session's other pages see
// instead of the transfer's bytes, and what makes a program give the
// transfer up. Pure.
#pragma once

#include "protocol.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace pelicorn::console {

/// Watches the terminal's output for the start of a transfer: trzsz's
/// `::TRZSZ:TRANSFER:` and ZMODEM's `**` CAN `B0` (the hex header a sender
/// or a receiver opens with). A sequence split across reads is seen in the
/// read that completes it.
class transfer_watch {
public:
    /// The start sequences watched for.
    static constexpr std::string_view trzsz_start = "::TRZSZ:TRANSFER:";
    static constexpr std::string_view zmodem_start = "**\x18" "B0";

    /// Whether `data`, the output after what this watch has seen, holds or
    /// completes a start sequence.
    bool saw_start(std::string_view data);
    /// Forgets what came before: the next output starts afresh.
    void reset() { tail_.clear(); }

private:
    std::string tail_; ///< the last bytes seen, shorter than the longest sequence
};

/// "2.1 MB", "512 B", "3.0 GB": a size as a note says it (powers of 1000).
std::string spoken_size(std::uint64_t bytes);

/// The page's text naming the files, made fit for a note and the log: control
/// characters (C0, DEL, C1) and invalid UTF-8 dropped, at most
/// protocol::max_transfer_names bytes, "files" when nothing is left.
std::string safe_transfer_names(std::string_view names);

/// What a transfer moves, as its note and the log say it: "downloads
/// report.pdf (2.1 MB)", "uploads 3 files".
std::string transfer_words(const protocol::transfer &start);

/// The note every page sees when `user` ("someone" when empty) takes a
/// transfer: `\r\n⇅ ada downloads report.pdf (2.1 MB)\r\n`.
std::string transfer_start_note(std::string_view user, const protocol::transfer &start);

/// How a transfer ended, as its closing note says it.
enum class transfer_end {
    done,      ///< the owner's page says it is over
    cut,       ///< the owner's page left
    cancelled, ///< the command ended during it
};
/// The note every page sees when the transfer ends.
std::string transfer_end_note(transfer_end how);

/// What the console writes to the terminal to make the program give its
/// transfer up when the page that owns it leaves: ZMODEM's abort (eight CAN,
/// then eight backspaces for whatever reads a line), or for trzsz the
/// Ctrl-C that its programs take as the end.
std::string_view transfer_abort(protocol::transfer_protocol protocol);

} // namespace pelicorn::console
