// A session's output kept by byte offset until the client acknowledges it, so
// a client that comes back after a dropped connection gets exactly what it
// missed. Pure: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace pelicorn::console {

/// The output from offset start() to end() (offsets count every output byte
/// the command has written since the session began). Acknowledged output is
/// dropped; so is the oldest output beyond the capacity, which only a client
/// that acknowledges nothing for a long time (its reads paused behind a
/// paste) can reach.
class output_history {
public:
    /// Keeps at most `capacity` bytes.
    explicit output_history(std::size_t capacity) : capacity_(capacity) {}

    /// The command wrote `data`: it ends at end() + data.size().
    void append(std::string_view data);
    /// Holds at most `capacity` bytes from now on, dropping the oldest beyond it.
    void limit(std::size_t capacity);
    /// The client has processed everything before `offset`: drop it. Offsets
    /// before start() or past end() are clamped.
    void acknowledge_to(std::uint64_t offset);

    /// Offset of the oldest byte held.
    std::uint64_t start() const { return end_ - size_; }
    /// Offset just past the newest byte.
    std::uint64_t end() const { return end_; }
    /// Bytes held.
    std::size_t size() const { return size_; }
    /// Whether the output from `offset` to end() is all held.
    bool holds(std::uint64_t offset) const { return offset >= start() && offset <= end_; }
    /// Where a client that has processed the output before `offset` goes on.
    struct resume_point {
        std::uint64_t offset; ///< where its output continues
        bool gap;             ///< not where it asked: the output in between is lost to it
    };
    /// Resumes a client: from `offset` when held (what comes before is
    /// dropped as acknowledged), else from end() (all held output is dropped).
    resume_point resume(std::uint64_t offset);
    /// The held output from `offset` (which holds() must accept), in pieces;
    /// valid until the next change.
    std::vector<std::string_view> from(std::uint64_t offset) const;

private:
    void drop_front(std::size_t bytes);

    std::size_t capacity_;          ///< the most bytes held
    std::deque<std::string> chunks_; ///< the output in the pieces it came in
    std::size_t front_skip_ = 0;    ///< bytes of chunks_.front() already dropped
    std::size_t size_ = 0;          ///< bytes held
    std::uint64_t end_ = 0;         ///< offset just past the newest byte
};

} // namespace pelicorn::console
