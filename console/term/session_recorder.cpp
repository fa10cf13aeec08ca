// One session's recording (see session_recorder.hpp).
#include "term/session_recorder.hpp"

#include "core/printable.hpp"
#include "system/log.hpp"

#include <boost/system/system_error.hpp>

#include <sys/random.h>

#include <cstdio>
#include <ctime>
#include <utility>

namespace pelicorn::console {

namespace {

// Eight hexadecimal digits from the system's random source: which session,
// in the file's name (never the resume token, which is a secret).
std::string session_name() {
    std::uint32_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != sizeof random) {
        random = static_cast<std::uint32_t>(std::clock());
    }
    char name[9];
    std::snprintf(name, sizeof name, "%08x", random);
    return name;
}

// An empty user name stands for someone not identified, so markers read "anonymous left" and not "
// left".
std::string who(std::string_view user) {
    return user.empty() ? std::string("anonymous") : std::string(user);
}

} // namespace

std::unique_ptr<session_recorder> session_recorder::start(const options &about,
                                                          std::uint16_t columns,
                                                          std::uint16_t rows) {
    // The random name keeps apart two sessions of one user that start within the same second,
    // since std::time counts whole seconds.
    const std::string path =
        about.directory + "/" + asciicast::file_name(std::time(nullptr), about.user, session_name());
    // Only a system_error, thrown when the file cannot be made, turns into null here; other
    // exceptions still reach the caller.
    try {
        return std::unique_ptr<session_recorder>(new session_recorder(about, path, columns, rows));
    } catch (const boost::system::system_error &e) {
        log_line(about.description + ": not recorded: cannot make " + quoted(path) + ": " +
                 e.code().message());
        return nullptr;
    }
}

// start_ is set before the file is made, so no event gets a negative time. The header holds the
// calendar time, while events are timed on the steady clock.
session_recorder::session_recorder(const options &about, const std::string &path,
                                   std::uint16_t columns, std::uint16_t rows)
    : start_(std::chrono::steady_clock::now()),
      file_(path, about.description + ": " + quoted(path),
            {columns, rows, std::time(nullptr), about.title, about.command}, about.max_size) {}

std::unique_ptr<session_recorder> session_recorder::start_at(const options &about,
                                                             const std::string &path,
                                                             std::uint16_t columns,
                                                             std::uint16_t rows,
                                                             std::string_view screen) {
    // Unlike start(), this lets the constructor's exception through, so that the caller learns why
    // the file could not be made.
    std::unique_ptr<session_recorder> recorder(new session_recorder(about, path, columns, rows));
    recorder->output(screen);
    return recorder;
}

double session_recorder::now() const {
    // A steady clock never runs backwards when the system's time is set; 1500 ms after the start
    // gives 1.5.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void session_recorder::add(recording_file::event happened) {
    // The first refusal by the file is final: stopped_ is never cleared, and later events are
    // dropped without asking the file again.
    if (!stopped_ && !file_.add(std::move(happened))) {
        stopped_ = true;
    }
}

void session_recorder::marker(std::string label) {
    add({recording_file::event::marker, now(), std::move(label)});
}

void session_recorder::output(std::string_view data) {
    // add() checks this too, but testing first spares copying the output into a string once the
    // recording has stopped.
    if (!stopped_) {
        add({recording_file::event::output, now(), std::string(data)});
    }
}

// Once per change of typist: a marker per keystroke would time a password's keys.
void session_recorder::typed(std::string_view user) {
    // typed_ is needed because last_typist_ starts empty, just like an anonymous user's name:
    // without it their first input would get no marker. Input from ann, ann, bob, ann gives three
    // markers.
    if (typed_ && user == last_typist_) {
        return;
    }
    typed_ = true;
    last_typist_ = user;
    marker(who(user) + " typed");
}

void session_recorder::input(std::string_view data) {
    if (!stopped_) {
        add({recording_file::event::input, now(), std::string(data)});
    }
}

void session_recorder::resize(const std::string *user, std::uint16_t columns, std::uint16_t rows) {
    // Null means the console itself, which gets no marker; an empty name is still a user, shown as
    // anonymous. The marker precedes the size change it explains.
    if (user != nullptr) {
        marker(who(*user) + " resized to " + std::to_string(columns) + "x" + std::to_string(rows));
    }
    add({recording_file::event::resize, now(), {}, columns, rows});
}

void session_recorder::joined(std::string_view user, bool writer) {
    marker(who(user) + (writer ? " joined as a writer" : " joined as a viewer"));
}

void session_recorder::left(std::string_view user) { marker(who(user) + " left"); }

} // namespace pelicorn::console
