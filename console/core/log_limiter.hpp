// Holds back repeats of a kind of log line: the first of each kind in an
// interval is printed, the rest are counted and summarised in one line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pelicorn::console {

/// Decides which lines of a repeated kind reach the log. A kind is a key the
/// caller chooses ("idle connections closed", "wrong credentials from
/// 1.2.3.4"). The first line of a key is printed and opens an interval; lines
/// of that key within the interval are held back and counted; when the
/// interval ends, the count is handed back as a summary, once. Pure: the
/// caller passes the time and prints what it is told to. Memory is bounded:
/// past max_keys keys, the oldest interval ends early.
///
///     const auto verdict = limiter.admit(key, now);
///     if (verdict.held) print "<key>: <held_back> more in the last <interval>"
///     if (verdict.print) print the line
///
/// and, from a timer due at next_expiry(), print each of expire(now).
class log_limiter {
public:
    using clock = std::chrono::steady_clock;

    /// Lines of one key held back during an interval that has ended.
    struct summary {
        std::string key;          ///< the kind of line
        std::uint64_t held_back;  ///< how many lines were not printed
    };

    /// What to do with one line.
    struct verdict {
        bool print = false;             ///< print the line now
        std::optional<summary> held; ///< a summary to print before it, if any
    };

    explicit log_limiter(clock::duration interval, std::size_t max_keys = 1024);

    /// A line of kind key at time now.
    verdict admit(std::string_view key, clock::time_point now);
    /// Ends the intervals that are over at now; returns the summaries of
    /// those that held lines back, oldest first.
    std::vector<summary> expire(clock::time_point now);
    /// Every open interval ended now, as at shutdown.
    std::vector<summary> expire_all();
    /// When the oldest open interval ends; nullopt when none is open.
    std::optional<clock::time_point> next_expiry() const;
    /// The length of an interval.
    clock::duration interval() const { return interval_; }
    /// Open intervals, one per key.
    std::size_t size() const { return order_.size(); }

private:
    struct entry {
        std::string key;           ///< the kind of line
        clock::time_point opened;  ///< when its interval began
        std::uint64_t held_back;   ///< lines counted since
    };

    std::optional<summary> close_front();

    clock::duration interval_;  ///< how long one printed line speaks for its kind
    std::size_t max_keys_;      ///< the most intervals open at once
    std::list<entry> order_;    ///< open intervals, oldest first
    std::unordered_map<std::string_view, std::list<entry>::iterator> by_key_; ///< keys into order_
};

/// "1,234,567": a count for a log line.
std::string format_count(std::uint64_t count);

/// "<key>: 1,234 more in the last 10 s": the log line for a summary.
std::string describe_summary(const log_limiter::summary &summary, log_limiter::clock::duration interval);

} // namespace pelicorn::console
