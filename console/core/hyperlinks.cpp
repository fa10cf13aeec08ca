// Hyperlinks taken out of the output and numbered (see hyperlinks.hpp).
#include "hyperlinks.hpp"

namespace pelicorn::console {

// Cuts terminal output into text pieces and link markers, one byte at a time. The state, the held
// bytes and the sequence body outlive the call, so a sequence split between two reads is still
// recognised. A finished sequence first flushes the text gathered before it, which keeps the
// pieces in output order, then adds a marker whose number comes from the table of known links.
std::vector<hyperlinks::piece> hyperlinks::split(std::string_view output) {
    std::vector<piece> pieces;
    for (const char c : output) {
        take(static_cast<unsigned char>(c), pieces);
    }
    // Only text_ is flushed here: held_ and body_ wait for the next call to settle them.
    if (!text_.empty()) {
        pieces.push_back({false, 0, std::move(text_)});
        text_.clear();
    }
    return pieces;
}

// As xterm.js reads an OSC: it ends at BEL or ST (ESC \); CAN and SUB cancel
// it, and so does an ESC that begins anything else, which then runs.
void hyperlinks::take(unsigned char byte, std::vector<piece> &into) {
    constexpr unsigned char escape = 0x1b;
    switch (state_) {
    case state::plain:
        if (byte == escape) {
            held_ = "\x1b";
            state_ = state::escape;
        } else {
            text_ += static_cast<char>(byte);
        }
        return;
    case state::escape:
    case state::osc:
    case state::osc_8: {
        const char wanted = state_ == state::escape ? ']' : state_ == state::osc ? '8' : ';';
        if (byte == static_cast<unsigned char>(wanted)) {
            held_ += wanted;
            state_ = state_ == state::escape ? state::osc
                     : state_ == state::osc  ? state::osc_8
                                             : state::body;
            body_.clear();
            return;
        }
        // For ESC ] 0, the held "ESC ]" joins the text and '0' is taken again as plain. The state
        // must be plain before that call, so that an ESC arriving here opens a new sequence.
        text_ += held_; // not a link's sequence: it goes on as it came
        held_.clear();
        state_ = state::plain;
        take(byte, into);
        return;
    }
    case state::body:
        if (byte == 0x07) {
            end_sequence(into);
        } else if (byte == escape) {
            state_ = state::body_escape;
        } else if (byte == 0x18 || byte == 0x1a) {
            // The stale held_ does no harm, as the next ESC overwrites it.
            state_ = state::plain;
        } else if (byte >= 0x20 && body_.size() <= longest) {
            // The body can grow to longest + 1 bytes, 2049, and no further; that extra byte is how
            // end_sequence knows it was too long.
            body_ += static_cast<char>(byte);
        }
        return;
    case state::body_escape:
        if (byte == '\\') {
            end_sequence(into);
            return;
        }
        state_ = state::escape;
        held_ = "\x1b";
        take(byte, into);
        return;
    }
}

// "parameters;target": an empty target ends the link.
void hyperlinks::end_sequence(std::vector<piece> &into) {
    state_ = state::plain;
    held_.clear();
    if (!text_.empty()) {
        into.push_back({false, 0, std::move(text_)});
        text_.clear();
    }
    const std::size_t separator = body_.find(';');
    std::uint32_t number = 0;
    // The first ';' splits, so a target may contain more of them. "id=a;x" gives "id=a" and "x";
    // ";" alone has an empty target and leaves number at 0.
    if (separator != std::string::npos && separator + 1 < body_.size() && body_.size() <= longest) {
        number = number_of(body_.substr(0, separator), body_.substr(separator + 1));
    }
    into.push_back({true, number, {}});
}

std::uint32_t hyperlinks::number_of(std::string parameters, std::string target) {
    auto key = std::make_pair(std::move(parameters), std::move(target));
    if (const auto found = numbers_.find(key); found != numbers_.end()) {
        return found->second;
    }
    // With the table full, pairs already known still get their number; new ones get 0.
    if (links_.size() == most_links) {
        return 0;
    }
    links_.push_back({key.first, key.second});
    // Taken after the push, so the first link is 1 and find() reads index number - 1.
    const auto number = static_cast<std::uint32_t>(links_.size());
    numbers_.emplace(std::move(key), number);
    return number;
}

} // namespace pelicorn::console
