// The sessions of one console and the commands they started: whether there
// is room for another session (the once rule, the limit), which session a
// resume token names, and what a stop must reach.
#pragma once

#include "core/admission.hpp"
#include "term/terminal_session.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace pelicorn::console {

class console_observer;

/// The sessions, attached or held, and the commands not yet reaped.
class session_registry : public session_home {
public:
    /// A once-console serves one session, and calls `once_ended` when it ends;
    /// at most `limit` sessions run at once; `log` takes the sessions' lines
    /// that a client can repeat; `heap` hears of the output they pass on.
    session_registry(bool once, std::size_t limit, std::function<void()> once_ended,
                     limited_log &log, heap_trimmer &heap);

    /// Whether a new session may start now.
    session_room room() const;
    /// Claims a session slot, which room() granted: start a session and add() it.
    void claim();
    /// Gives back a claim whose session could not start, so that a
    /// once-console's single session is still to be had.
    void release_claim();
    /// The sessions an attach with `token` may go to, and what admission
    /// needs to know of them and of the room for a new one.
    struct attach_candidates {
        registry_snapshot snapshot;                 ///< what decide_attach() looks at
        std::shared_ptr<terminal_session> named;    ///< the session the token names
        std::shared_ptr<terminal_session> running;  ///< a shared console's running session
    };
    /// Looks up what an attach with `token` depends on.
    attach_candidates look_up(std::string_view token) const;
    /// Holds a session started on a granted claim until forget().
    void add(std::shared_ptr<terminal_session> session);
    /// The session whose resume token this is, if any (compared in constant time).
    std::shared_ptr<terminal_session> find(std::string_view token) const;
    /// A shared console's one session whose command runs, attached or held,
    /// if any: every page joins it. (One whose command has ended is only
    /// waiting for its pages to leave; the next page starts anew.)
    std::shared_ptr<terminal_session> running() const;
    /// A session has ended: its slot is free, and a once-console stops.
    void forget(const terminal_session *session) override;
    /// The most sessions that run at once.
    std::size_t limit() const { return limit_; }
    /// Whether this console serves a single session and then stops.
    bool once() const { return once_; }
    /// The console's log for the lines a client can repeat.
    limited_log &repeated_log() const override { return log_; }
    /// What trims the heap after the sessions' bursts of output.
    heap_trimmer &heap() const override { return heap_; }
    /// The sessions, attached or held, in the order they started.
    const std::vector<std::shared_ptr<terminal_session>> &all() const { return sessions_; }
    /// The program that holds the console, which hears of its events; null when none.
    console_observer *observer() const override { return observer_; }
    void set_observer(console_observer *observer) { observer_ = observer; }

    /// Keeps a command within reach of kill_all_now() until it has been reaped.
    void track(std::weak_ptr<pty_process> process) override;
    /// True when every command has been reaped.
    bool all_reaped();

    /// The console stops: a session left by its connection is hung up, not held.
    void stop();
    /// True once stop() has been called.
    bool stopping() const override { return stopping_; }
    /// Hangs up every session's command and ends the session.
    void hang_up_all();
    /// Kills every command not yet reaped.
    void kill_all_now();

private:
    bool once_;                                              ///< a single session, then stop
    std::size_t limit_;                                      ///< the most sessions at once
    std::function<void()> once_ended_;                       ///< a once-console's session ended
    limited_log &log_;                                       ///< for lines a client can repeat
    heap_trimmer &heap_;                                     ///< told of output passed on
    std::vector<std::shared_ptr<terminal_session>> sessions_; ///< sessions, attached or held
    std::vector<std::weak_ptr<pty_process>> processes_;      ///< commands not yet reaped
    bool claimed_ = false;                                   ///< a session has begun
    bool stopping_ = false;                                  ///< the console stops
    console_observer *observer_ = nullptr;                   ///< the program holding it, if any
};

} // namespace pelicorn::console
