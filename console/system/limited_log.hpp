// The log for lines that a client or a shortage can repeat many times a
// second: the first of each kind in ten seconds is printed, the rest are
// counted and summarised in one line when the ten seconds are over.
#pragma once

#include "core/log_limiter.hpp"
#include "system/asio.hpp"

#include <chrono>
#include <string_view>

namespace pelicorn::console {

/// A log_limiter with the timer that prints its summaries.
class limited_log {
public:
    /// How long one printed line speaks for its kind.
    static constexpr std::chrono::seconds interval{10};

    explicit limited_log(net::io_context &context);
    limited_log(const limited_log &) = delete;
    limited_log &operator=(const limited_log &) = delete;

    /// Logs line, a line of `kind` caused by `client` (a client_key; empty
    /// for a line no client causes), unless log_limiter holds it back: then
    /// it is only counted, and the count is logged when that interval is
    /// over ("<kind> from <client>: 1,234 more in the last 10 s").
    void log(std::string_view kind, std::string_view client, std::string_view line);
    /// Logs the counts held back and lets lines through as they come from
    /// now on, with no timer left to keep a stopping server running.
    void stop();

private:
    void schedule();
    void on_timer(beast::error_code ec);
    void print(const std::vector<log_limiter::summary> &summaries);

    log_limiter limiter_;       ///< which lines to hold back
    net::steady_timer timer_;   ///< due when the oldest interval ends
    bool timer_armed_ = false;  ///< a wait is pending on timer_
    bool stopped_ = false;      ///< the server is stopping: no more holding back
};

} // namespace pelicorn::console
