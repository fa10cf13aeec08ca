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

/// Decides which lines of a repeated kind reach the log. A line has a kind
/// ("wrong credentials") and the client that caused it (a client_key; empty
/// for a line no client causes, such as a shortage). In each interval, a
/// client's first line of a kind is printed, and its further lines of that
/// kind are counted under the key "<kind> from <client>"; across all clients,
/// at most per_kind lines of a kind are printed, and the lines of clients
/// beyond those are counted under "<kind> from other clients". A line
/// without a client is printed once per interval and counted under its kind.
/// When an interval ends, its count is handed back as a summary, once. So a
/// kind costs the log at most 2 * per_kind + 1 lines an interval, however
/// many clients repeat it. Pure: the caller passes the time and prints what
/// it is told to. Memory is bounded: past max_keys keys, the oldest interval
/// ends early.
///
///     const auto verdict = limiter.admit(kind, client, now);
///     for each of verdict.held: print "<key>: <held_back> more in the last <interval>"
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
        bool print = false;          ///< print the line now
        std::vector<summary> held;   ///< summaries of ended intervals to print before it
    };

    explicit log_limiter(clock::duration interval, std::size_t max_keys = 1024,
                         std::size_t per_kind = 10);

    /// A line of `kind` caused by `client` (empty: by no client) at time now.
    verdict admit(std::string_view kind, std::string_view client, clock::time_point now);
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
        std::size_t printed = 1;   ///< lines printed under it in this interval
    };

    entry *find_open(const std::string &key, clock::time_point now, verdict &result);
    entry &open_entry(std::string key, clock::time_point now, verdict &result);
    std::optional<summary> close_front();
    void close(std::list<entry>::iterator which, verdict &result);

    clock::duration interval_;  ///< how long one printed line speaks for its kind
    std::size_t max_keys_;      ///< the most intervals open at once
    std::size_t per_kind_;      ///< lines of one kind printed per interval, over all clients
    std::list<entry> order_;    ///< open intervals, oldest first
    std::unordered_map<std::string_view, std::list<entry>::iterator> by_key_; ///< keys into order_
};

/// "1,234,567": a count for a log line.
std::string format_count(std::uint64_t count);

/// "<key>: 1,234 more in the last 10 s": the log line for a summary.
std::string describe_summary(const log_limiter::summary &summary, log_limiter::clock::duration interval);

} // namespace pelicorn::console
