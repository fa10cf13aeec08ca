/*
 * Keeps the console's sessions alive and decides whether another may start. A session enters
 * through add(), can then be found by its token or as the first one unfinished, and leaves through
 * forget(), which in a console meant for a single session also sets off the shutdown. The claim
 * covers the time before a new session is added, when the list alone would still show a free
 * place. An observer, when set, hears of each arrival and departure after the list has changed.
 */
#include "term/session_registry.hpp"

#include "core/constant_time.hpp"
#include "term/console_observer.hpp"
#include "system/log.hpp"
#include "term/pty_process.hpp"
#include "term/terminal_session.hpp"

#include <algorithm>

namespace pelicorn::console {

namespace {

// The live ones among weakly held objects; forgets the others.
template <class T> std::vector<std::shared_ptr<T>> live(std::vector<std::weak_ptr<T>> &held) {
    std::vector<std::shared_ptr<T>> alive;
    held.erase(std::remove_if(held.begin(), held.end(),
                              [&alive](const std::weak_ptr<T> &weak) {
                                  auto strong = weak.lock();
                                  if (strong) {
                                      alive.push_back(std::move(strong));
                                  }
                                  return !strong;
                              }),
               held.end());
    return alive;
}

} // namespace

session_registry::session_registry(bool once, std::size_t limit, std::function<void()> once_ended,
                                   limited_log &log, heap_trimmer &heap)
    : once_(once), limit_(limit), once_ended_(std::move(once_ended)), log_(log), heap_(heap) {}

// The claim counts only for a once-console, and is tested first, so busy wins over full. Otherwise
// the list decides: with a limit of 2, one session leaves room and two are full.
session_room session_registry::room() const {
    if (once_ && claimed_) {
        return session_room::busy;
    }
    return sessions_.size() >= limit_ ? session_room::full : session_room::granted;
}

// Has to come before the session is added, or a second request in between would be granted the
// same slot. forget() does not undo it.
void session_registry::claim() { claimed_ = true; }

void session_registry::release_claim() {
    // A once-console's slot is taken by its one session: free only while none runs.
    claimed_ = !sessions_.empty();
}

void session_registry::add(std::shared_ptr<terminal_session> session) {
    sessions_.push_back(std::move(session));
    // The argument has been moved from by now, so the observer is given the list's own entry.
    if (observer_ != nullptr) {
        observer_->session_started(*sessions_.back());
    }
}

// Every token is compared, each in constant time, so that the time taken
// tells nothing about how close a guess came.
std::shared_ptr<terminal_session> session_registry::find(std::string_view token) const {
    std::shared_ptr<terminal_session> found;
    for (const auto &session : sessions_) {
        if (constant_time_equal(token, session->token())) {
            // No early return on a match, as that would make the time depend on the session's
            // position. Null when nothing matches.
            found = session;
        }
    }
    return found;
}

session_registry::attach_candidates session_registry::look_up(std::string_view token) const {
    attach_candidates found;
    const auto facts = [](const terminal_session &session) {
        return registry_snapshot::session_facts{session.user(), session.pages(),
                                                session.viewers()};
    };
    registry_snapshot &snapshot = found.snapshot;
    // An empty token names no session, so it is not compared at all. A session found by token may
    // already have finished, as find() does not check.
    if (!token.empty()) {
        found.named = find(token);
    }
    if (found.named) {
        snapshot.named = facts(*found.named);
    }
    found.running = running();
    // The comparison stays inside this test: with neither a named nor a running session, two null
    // pointers would compare equal.
    if (found.running) {
        snapshot.running = facts(*found.running);
        snapshot.named_is_running = found.named == found.running;
    }
    snapshot.room = room();
    snapshot.limit = limit_;
    return found;
}

// A finished session stays listed until forget() is called, so being in the list is not enough to
// count as running.
std::shared_ptr<terminal_session> session_registry::running() const {
    for (const auto &session : sessions_) {
        if (!session->finished()) {
            return session;
        }
    }
    return nullptr;
}

void session_registry::forget(const terminal_session *session) {
    const auto held = std::find_if(sessions_.begin(), sessions_.end(),
                                   [session](const auto &s) { return s.get() == session; });
    // Forgetting a session twice does nothing the second time, so its end is neither reported nor
    // acted on again.
    if (held == sessions_.end()) {
        return;
    }
    // Kept alive until this call returns: the session may be what called.
    const std::shared_ptr<terminal_session> ending = *held;
    sessions_.erase(held);
    if (observer_ != nullptr) {
        observer_->session_ended(*ending);
    }
    if (once_) {
        log_line("the single session has ended: stopping");
        once_ended_();
    }
}

// Ends no session by itself: hang_up_all() does that.
void session_registry::stop() {
    stopping_ = true;
    if (observer_ != nullptr) {
        observer_->console_stopping();
    }
}

void session_registry::track(std::weak_ptr<pty_process> process) {
    live(processes_); // forget the reaped ones now and then
    processes_.push_back(std::move(process));
}

bool session_registry::all_reaped() { return live(processes_).empty(); }

void session_registry::hang_up_all() {
    // Copied: each session leaves the registry as it ends.
    for (auto &session : std::vector<std::shared_ptr<terminal_session>>(sessions_)) {
        session->stop();
    }
}

void session_registry::kill_all_now() {
    for (auto &process : live(processes_)) {
        process->kill_now();
    }
}

} // namespace pelicorn::console
