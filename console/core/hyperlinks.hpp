// Hyperlinks (OSC 8) in a command's output, which libvterm 0.1.4 neither
// keeps nor reads whole (its parser cuts a string at 64 bytes): they are
// taken out of the output before libvterm's parser sees it, and kept in a
// table that the screen's cells point into by number, so that a joiner's
// screen draws the links a live page drew. Kept across writes, as a
// sequence can be cut between two reads. Pure: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelicorn::console {

/// The hyperlinks a terminal's output opened, by number from 1.
class hyperlinks {
public:
    /// One link: its parameters (`id=...`, which join cells into one link
    /// on the page) and its target.
    struct link {
        std::string parameters;
        std::string target;
    };
    /// The most links kept, and the longest a sequence's text may be: a
    /// link past either is not kept, and its text shows as plain text.
    static constexpr std::size_t most_links = 1024;
    static constexpr std::size_t longest = 2048;

    /// A part of the output: text for the terminal, or where the text after
    /// it is drawn in a link (`link`, 0: in none).
    struct piece {
        bool starts_link = false;
        std::uint32_t link = 0;
        std::string text;
    };
    /// This output in its parts, in order. Bytes that may begin a
    /// hyperlink's sequence are held for the next call.
    std::vector<piece> split(std::string_view output);

    /// The link with this number, or none.
    const link *find(std::uint32_t number) const {
        return number == 0 || number > links_.size() ? nullptr : &links_[number - 1];
    }

private:
    enum class state { plain, escape, osc, osc_8, body, body_escape };
    void take(unsigned char byte, std::vector<piece> &into);
    void end_sequence(std::vector<piece> &into);
    std::uint32_t number_of(std::string parameters, std::string target);

    std::vector<link> links_;
    std::map<std::pair<std::string, std::string>, std::uint32_t> numbers_;
    state state_ = state::plain;
    std::string held_;     ///< "ESC", "ESC ]", "ESC ] 8": not yet known to be a link's
    std::string body_;     ///< the sequence's text after "ESC ] 8 ;"
    std::string text_;     ///< text gathered for the current piece
};

} // namespace pelicorn::console
