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
    for (const char c : text) {
        if (line_.size() == columns_) {
            fill(std::move(line_));
            line_.clear();
        }
        line_ += c;
    }
    return true;
}

bool line_gatherer::line_feed() {
    if (!returned_ && !line_.empty()) {
        return false;
    }
    fill(std::move(line_));
    line_.clear();
    returned_ = false;
    return true;
}

void line_gatherer::fill(std::string row) {
    ++filled_;
    rows_.push_back(std::move(row));
    if (rows_.size() > kept_) {
        rows_.pop_front();
    }
}

} // namespace pelicorn::console
