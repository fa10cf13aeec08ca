// The start sequences, notes and aborts of file transfers (see transfer_watch.hpp).
#include "transfer_watch.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <cstdio>

namespace pelicorn::console {

namespace {

// Finds a transfer's start sequence in terminal output that arrives in pieces, and builds the
// strings that announce, close or abort the transfer. saw_start searches each read with
// holds_start and its join to the output before it with crosses, carrying up to 16 bytes over in
// tail_, the one state kept between calls. The opening note is built in layers:
// transfer_start_note wraps transfer_words, which filters the names through safe_transfer_names
// and adds the size from spoken_size.
constexpr std::size_t longest_start =
    std::max(transfer_watch::trzsz_start.size(), transfer_watch::zmodem_start.size());

bool holds_start(std::string_view text) {
    return text.find(transfer_watch::trzsz_start) != std::string_view::npos ||
           text.find(transfer_watch::zmodem_start) != std::string_view::npos;
}

// Whether `start` lies across the seam of the `kept` bytes seen before and
// the new ones: one wholly in the kept bytes was seen already.
bool crosses(std::string_view seam, std::size_t kept, std::string_view start) {
    // A match that ends inside the kept bytes does not stop the search, as a later one may still
    // straddle the seam. With 16 bytes kept, a ZMODEM start at 3 ends at 8 and is passed over; one
    // at 13 ends at 18 and counts.
    for (auto at = seam.find(start); at != std::string_view::npos && at < kept;
         at = seam.find(start, at + 1)) {
        if (at + start.size() > kept) {
            return true;
        }
    }
    return false;
}

} // namespace

bool transfer_watch::saw_start(std::string_view data) {
    // A sequence that began in the bytes kept from before ends within the
    // first bytes of this read: only those are joined to them.
    std::string seam = tail_;
    seam.append(data.substr(0, longest_start - 1));
    const bool seen = crosses(seam, tail_.size(), trzsz_start) ||
                      crosses(seam, tail_.size(), zmodem_start) || holds_start(data);
    // tail_ changes only after `seen` has used its old size. A read of 16 bytes or more supplies
    // the whole new tail; a shorter one lies entirely in the seam, so 16 kept bytes and 3 new ones
    // leave the last 16 of 19.
    if (data.size() >= longest_start - 1) {
        tail_.assign(data.substr(data.size() - (longest_start - 1)));
    } else {
        tail_ = seam.substr(seam.size() > longest_start - 1 ? seam.size() - (longest_start - 1)
                                                            : 0);
    }
    return seen;
}

std::string spoken_size(std::uint64_t bytes) {
    static constexpr const char *units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    if (bytes < 1000) {
        return std::to_string(bytes) + " B";
    }
    double value = static_cast<double>(bytes) / 1000;
    std::size_t unit = 0;
    // The bound is 999.95 because "%.1f" would print "1000.0" from there on: 999,950 bytes become
    // "1.0 MB", while 999,949 stay "999.9 kB".
    while (value >= 999.95 && unit + 1 < std::size(units)) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string safe_transfer_names(std::string_view names) {
    std::string safe;
    while (!names.empty()) {
        const auto character = utf8::decode(names);
        if (!character) {
            // Skipping a single byte lets a valid character right after a broken sequence still be
            // found.
            names.remove_prefix(1);
            continue;
        }
        const char32_t code = character->code;
        const bool control = code < 0x20 || (code >= 0x7f && code < 0xa0);
        if (!control) {
            // Checked before appending, so the cut falls between characters; dropped ones do not
            // count towards the limit.
            if (safe.size() + character->length > protocol::max_transfer_names) {
                break;
            }
            safe.append(names.substr(0, character->length));
        }
        names.remove_prefix(character->length);
    }
    return safe.empty() ? "files" : safe;
}

std::string transfer_words(const protocol::transfer &start) {
    std::string words = start.direction == protocol::transfer_direction::download ? "downloads "
                                                                                   : "uploads ";
    words += safe_transfer_names(start.names);
    if (start.total != 0) {
        words += " (" + spoken_size(start.total) + ")";
    }
    return words;
}

std::string transfer_start_note(std::string_view user, const protocol::transfer &start) {
    std::string note = "\r\n\xe2\x87\x85 ";
    note += user.empty() ? std::string_view("someone") : user;
    note += " " + transfer_words(start) + "\r\n";
    return note;
}

std::string transfer_end_note(transfer_end how) {
    switch (how) {
    case transfer_end::done:
        return "\r\n\xe2\x87\x85 transfer done\r\n";
    case transfer_end::cut:
        return "\r\n\xe2\x87\x85 transfer cut: the page left\r\n";
    case transfer_end::cancelled:
        break;
    }
    return "\r\n\xe2\x87\x85 transfer cancelled\r\n";
}

std::string_view transfer_abort(protocol::transfer_protocol protocol) {
    // Static storage keeps the returned view valid after the call.
    static constexpr std::string_view zmodem_abort = "\x18\x18\x18\x18\x18\x18\x18\x18"
                                                     "\x08\x08\x08\x08\x08\x08\x08\x08";
    static constexpr std::string_view trzsz_abort = "\x03";
    return protocol == protocol::transfer_protocol::zmodem ? zmodem_abort : trzsz_abort;
}

} // namespace pelicorn::console
