// A session's unacknowledged output by byte offset (see output_history.hpp).
#include "output_history.hpp"

#include <algorithm>

namespace pelicorn::console {

void output_history::append(std::string_view data) {
    if (data.empty()) {
        return;
    }
    chunks_.emplace_back(data);
    size_ += data.size();
    end_ += data.size();
    limit(capacity_);
}

void output_history::limit(std::size_t capacity) {
    capacity_ = capacity;
    if (size_ > capacity_) {
        drop_front(size_ - capacity_);
    }
}

void output_history::acknowledge_to(std::uint64_t offset) {
    if (offset > start()) {
        drop_front(static_cast<std::size_t>(std::min(offset, end_) - start()));
    }
}

output_history::resume_point output_history::resume(std::uint64_t offset) {
    const resume_point point{holds(offset) ? offset : end_, !holds(offset)};
    acknowledge_to(point.offset);
    return point;
}

std::vector<std::string_view> output_history::from(std::uint64_t offset) const {
    std::vector<std::string_view> pieces;
    if (!holds(offset)) {
        return pieces;
    }
    std::size_t skip = static_cast<std::size_t>(offset - start()) + front_skip_;
    for (const std::string &chunk : chunks_) {
        if (skip >= chunk.size()) {
            skip -= chunk.size();
            continue;
        }
        pieces.emplace_back(std::string_view(chunk).substr(skip));
        skip = 0;
    }
    return pieces;
}

void output_history::drop_front(std::size_t bytes) {
    size_ -= bytes;
    bytes += front_skip_;
    while (!chunks_.empty() && bytes >= chunks_.front().size()) {
        bytes -= chunks_.front().size();
        chunks_.pop_front();
    }
    front_skip_ = bytes;
}

} // namespace pelicorn::console
