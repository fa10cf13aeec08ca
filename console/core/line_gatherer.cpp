// Lines of plain text gathered at the foot of a screen (see line_gatherer.hpp).
#include "line_gatherer.hpp"

#include <algorithm>

namespace pelicorn::console {

// Printable ASCII: each character fills one cell.
bool line_gatherer::text(std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte <= 0x7e;
    });
    if (!plain || (returned_ && !text.empty())) {
        return false;
    }
    // A character past the edge wraps: the full row scrolls up, as a line
    // feed's does. A row exactly full waits at the edge until then.
    while (!text.empty()) {
        if (line_.size() == columns_) {
            fill();
        }
        const std::size_t room = std::min<std::size_t>(columns_ - line_.size(), text.size());
        line_.append(text.data(), room);
        text.remove_prefix(room);
    }
    return true;
}

bool line_gatherer::line_feed() {
    if (!returned_ && !line_.empty()) {
        return false;
    }
    fill();
    returned_ = false;
    return true;
}

// The foot row scrolls up into the rows kept; the oldest row's storage, once
// it is no longer kept, holds the next foot row.
void line_gatherer::fill() {
    ++filled_;
    rows_.push_back(std::move(line_));
    line_ = std::string();
    if (rows_.size() > kept_) {
        line_ = std::move(rows_.front());
        rows_.pop_front();
        line_.clear();
    }
}

} // namespace pelicorn::console
