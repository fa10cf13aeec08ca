// Who is let in, and to what: the pure decisions on a connection's requests
// and on its WebSocket's attach. A request's decision looks at the peer, the
// request, the console's fixed policy, the connection counter's verdict and
// the delays after wrong credentials, and says what to send or that the
// connection upgrades, against which client it counts and what to log. An
// attach's looks at a snapshot of the session registry and says which
// session the page gets (its own to resume, the shared one to join, or a
// new one) or why it is refused. net/http_session and net/websocket_session
// carry the decisions out; the unit tests and the fuzzers call them directly.
#pragma once

#include "connection_counter.hpp"
#include "http_policy.hpp"
#include "login_throttle.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelicorn::console {

/// Who is at the other end of a connection, as the listener saw it.
struct peer_info {
    std::string name;           ///< "1.2.3.4:5", "[::1]:5" or "unix", for the log
    std::string client;         ///< its client_key, which limits count against
    std::string address;        ///< the address alone, for the command ("" on a UNIX socket)
    bool trusted_proxy = false; ///< one of the trusted proxies
};

/// A line for the log that a client can repeat: its kind and the client
/// (a client_key) that the log's limits count it against.
struct log_entry {
    std::string kind;   ///< "refused requests (403)"
    std::string client; ///< whose repeats are counted together
    std::string line;   ///< the line itself
};

/// What admitting a request looks at besides the request and the policy:
/// what the connection brings, and what the console counts for its clients.
struct request_facts {
    const peer_info &peer;                    ///< the connection's other end
    std::string_view certificate_user;        ///< the name on its client certificate; empty: none
    const connection_slot &slot;              ///< how the connection is counted now
    const login_throttle &logins;             ///< the delays after wrong credentials
    login_throttle::clock::time_point now;    ///< the time of the request
};

/// The answer to one request, and what carrying it out changes.
struct request_admission {
    request_decision decision;               ///< respond (the page, a refusal) or upgrade
    peer_info client;                        ///< who it is from: behind a trusted proxy, the
                                             ///< client its X-Forwarded-For names
    std::optional<std::string> count_against; ///< count the connection against this client
                                             ///< from now on (the forwarded one)
    std::optional<log_entry> log;            ///< what to log; none: nothing
};

/// Decides a request whose header was read in full. Behind a trusted proxy
/// the client is the one X-Forwarded-For names: its connections are counted
/// (a client beyond its share is answered 429), its wrong credentials
/// delayed, and it is what the command is told. A wrong credential's delay
/// is then the caller's to record (decision.wrong_credential).
request_admission admit_request(const request_type &request, const request_policy &policy,
                                const request_facts &facts, const page::asset &page);

/// The answer to a request that could not be read (decide_unreadable), with
/// its log line; nullopt when nothing is worth sending.
std::optional<request_admission> admit_unreadable(boost::beast::error_code error,
                                                  const peer_info &peer);

/// The answer to plain HTTP on a console that serves HTTPS, with its log line.
request_admission admit_plain_on_tls(const peer_info &peer);

/// Whether the session registry has room for another session.
enum class session_room {
    granted, ///< go ahead: claim it and start a session
    busy,    ///< a once-console's single session is taken
    full,    ///< as many sessions run as the console allows
};

/// What the session registry holds that an attach depends on, looked up
/// for that attach (session_registry::look_up).
struct registry_snapshot {
    /// A session as an attach sees it.
    struct session_facts {
        std::string user;      ///< whom it was started for
        std::size_t pages = 0; ///< the pages attached now
        std::size_t viewers = 0; ///< those of them that may not type
    };
    std::optional<session_facts> named;   ///< the session the attach's token names
    std::optional<session_facts> running; ///< a shared console's session whose command runs
    bool named_is_running = false;        ///< the token names that running session
    session_room room = session_room::granted; ///< what a claim for a new session gets
    std::size_t limit = 0;                ///< the most sessions that run at once
};

/// How the console shares its sessions.
struct attach_policy {
    bool shared = false;         ///< every page joins the one running session
    std::size_t max_viewers = 0; ///< the most viewers a shared session has
    bool writer = false;         ///< the page may type: it always has a place
};

/// Which session a page attaches to.
struct attach_decision {
    enum class action {
        resume, ///< its own session, the one its token names
        join,   ///< a shared console's running session
        start,  ///< a new session: claim room for it and start the command
        refuse, ///< close with `code` and `reason`
    };
    action what = action::start;
    std::optional<std::uint64_t> offset; ///< output processed already (none: holds none of it)
    std::uint16_t code = 0;              ///< refuse: the close code
    std::string_view reason;             ///< refuse: the close reason the page shows
    std::string refusal;                 ///< refuse: why, for the log
    std::string note;                    ///< a line to log though the page goes on; empty: none
};

/// Decides where a page attaches: with `token` and the `offset` it has
/// processed, for `user`. A session is its user's alone: another user's
/// token starts anew, as an unknown or expired one does. In a shared
/// console every page joins the running session: a writer always, a viewer
/// while there are fewer than max_viewers, so that viewers never lock the
/// writers out (the token, when it is that session's, only says where the
/// page resumes);
/// with none running, the page starts it. A new session needs the
/// registry's room.
attach_decision decide_attach(std::string_view token, std::uint64_t offset,
                              std::string_view user, const registry_snapshot &registry,
                              const attach_policy &policy);

/// The refusal of a page whose command could not start: a shortage of
/// descriptors, processes, terminals or memory is "try again later", any
/// other error the command's own. `error` is the errno value, `what` its text.
attach_decision refuse_unstarted(int error, std::string_view what);

} // namespace pelicorn::console
