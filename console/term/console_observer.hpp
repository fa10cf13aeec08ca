// What a program that holds the console (serve/control) hears of it: sessions
// that start and end, pages that join and leave, refusals, and the
// connections it is asked to admit. Called on the console's thread only,
// never while an answer is owed; an observer must not block.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pelicorn::console {

class terminal_session;
struct client_identity;

/// The console's events, for a program that holds it.
class console_observer {
public:
    virtual ~console_observer() = default;
    virtual void session_started(const terminal_session &session) = 0;
    virtual void session_ended(const terminal_session &session) = 0;
    virtual void page_joined(const terminal_session &session, const client_identity &page) = 0;
    virtual void page_left(const terminal_session &session, const client_identity &page) = 0;
    virtual void refused(std::string_view reason, std::string_view address) = 0;
    /// The console stops: admissions still unanswered are dropped.
    virtual void console_stopping() = 0;
    /// Every connection and command is gone: the loop is about to end.
    virtual void console_drained() = 0;

    /// A connection to admit: who it is and its request's headers.
    struct admission {
        std::string user;
        std::string address;
        std::multimap<std::string, std::string> headers;
    };
    /// The program's answer: writer (true) or viewer (false), or refused (empty).
    using verdict = std::function<void(std::optional<bool> writer)>;
    /// Whether the program decides who may connect.
    virtual bool decides_admission() const = 0;
    /// Asks the program; `answer` is called once, on the console's thread,
    /// within the program's time bound, and may never be called if the console
    /// stops first.
    virtual void admit(admission request, verdict answer) = 0;
};

} // namespace pelicorn::console
