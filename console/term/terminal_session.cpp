// One session, held across connections (see terminal_session.hpp).
#include "term/terminal_session.hpp"

#include "serve/server.hpp"
#include "system/log.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace pelicorn::console {

namespace {

// A resume token: token_size bytes from the system's random source.
std::string new_token() {
    std::string token(protocol::token_size, '\0');
    std::size_t filled = 0;
    while (filled < token.size()) {
        const ssize_t got = ::getrandom(token.data() + filled, token.size() - filled, 0);
        if (got < 0 && errno != EINTR) {
            throw boost::system::system_error(errno, boost::system::system_category(),
                                              "getrandom");
        }
        filled += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    return token;
}

// The grace period: the setting's, unless the test suite shortens it through
// an environment variable of its own (it waits for grace ends it would
// otherwise wait a minute for), within the setting's bounds.
std::chrono::milliseconds grace(const settings &config) {
    static const std::optional<std::chrono::milliseconds> test_value =
        []() -> std::optional<std::chrono::milliseconds> {
        const char *text = std::getenv("PELICORN_TEST_GRACE_MS");
        const long ms = text ? std::strtol(text, nullptr, 10) : 0;
        if (ms > 0 && ms <= limits::longest_grace.count()) {
            return std::chrono::milliseconds(ms);
        }
        return std::nullopt;
    }();
    return test_value.value_or(config.grace);
}

// "2 s", "15 min": a limit as the page and the log say it.
std::string spoken(std::chrono::milliseconds limit) {
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    if (seconds % 3600 == 0) {
        return std::to_string(seconds / 3600) + " h";
    }
    if (seconds % 60 == 0) {
        return std::to_string(seconds / 60) + " min";
    }
    return std::to_string(seconds) + " s";
}

std::string describe(const std::string &command, pid_t pid) {
    return command + " (pid " + std::to_string(pid) + ")";
}

} // namespace

std::shared_ptr<terminal_session> terminal_session::start(server &owner,
                                                          const client_identity &client) {
    std::shared_ptr<terminal_session> session(new terminal_session(owner, new_token()));
    session->user_ = client.user;
    const settings &config = owner.config();
    // Set (empty when unknown) rather than inherited: the console's own
    // environment must not pass for a client's.
    const std::vector<std::string> variables{"PELICORN_USER=" + client.user,
                                             "PELICORN_REMOTE_ADDR=" + client.address};
    session->process_ = pty_process::spawn(owner.context(), config.program, config.argv,
                                           config.cwd, variables, session->weak_from_this());
    owner.track(session->process_);
    session->start_limits();
    return session;
}

terminal_session::terminal_session(server &owner, std::string token)
    : owner_(owner), token_(std::move(token)), grace_(owner.context()), idle_(owner.context()),
      lifetime_(owner.context()), last_active_(std::chrono::steady_clock::now()) {}

// The idle timeout and the session time, when set: each a timer of its own.
void terminal_session::start_limits() {
    const settings &config = owner_.config();
    if (config.idle_timeout) {
        idle_.expires_after(*config.idle_timeout);
        idle_.async_wait(beast::bind_front_handler(&terminal_session::on_idle_check,
                                                   shared_from_this()));
    }
    if (config.session_time) {
        lifetime_.expires_after(*config.session_time);
        lifetime_.async_wait([weak = weak_from_this(), limit = *config.session_time](
                                 beast::error_code ec) {
            if (auto self = weak.lock(); self && !ec) {
                self->hang_up_for_limit("the session reached its time limit of " +
                                        spoken(limit) + ": the console hung it up");
            }
        });
    }
}

// Input and output only note the time; the timer looks when the timeout
// would end and waits again for what remains, so a busy session costs nothing.
void terminal_session::on_idle_check(beast::error_code ec) {
    if (ec || ended_) {
        return;
    }
    const std::chrono::milliseconds limit = *owner_.config().idle_timeout;
    const auto due = last_active_ + limit;
    if (std::chrono::steady_clock::now() >= due) {
        hang_up_for_limit("the session was idle for " + spoken(limit) +
                          ": the console hung it up");
        return;
    }
    idle_.expires_at(due);
    idle_.async_wait(beast::bind_front_handler(&terminal_session::on_idle_check,
                                               shared_from_this()));
}

// The attached page learns why first, and detaches; then the command is hung up.
void terminal_session::hang_up_for_limit(std::string reason) {
    if (ended_) {
        return;
    }
    limit_reached_ = true;
    log_line(describe(owner_.config().argv.front(), pid()) + ": " + reason);
    if (auto who = viewer_.lock()) {
        who->on_hung_up(protocol::close_code::hung_up, reason);
    }
    hang_up("");
}

terminal_session::~terminal_session() = default;

terminal_session::attachment terminal_session::attach(const std::shared_ptr<viewer> &who,
                                                      std::uint64_t offset) {
    const bool resumed = attached_before_;
    attached_before_ = true;
    // The new viewer first: the old one leaves as it is told, and must find
    // the session no longer its own.
    const std::shared_ptr<viewer> previous = viewer_.lock();
    viewer_ = who;
    viewer_key_ = who.get();
    grace_.cancel();
    if (previous && previous != who) {
        previous->on_taken_over();
    }

    const output_history::resume_point from = history_.resume(offset);
    attachment result;
    result.resumed = resumed;
    result.gap = from.gap;
    result.offset = from.offset;
    result.replay = history_.from(from.offset);
    result.finished = finished_;
    if (result.gap && !finished_) {
        // Output the page never saw is gone: a size change makes full-screen
        // programs repaint, and the page's own resize, which follows its
        // attach, sets the size back.
        process_->resize(columns_, rows_ > 1 ? rows_ - 1 : rows_ + 1);
    }
    if (paused_) {
        paused_ = false; // the connection's flow control decides from here
        process_->resume();
    }
    return result;
}

void terminal_session::detach(const viewer *who) {
    if (!attached_to(who)) {
        return;
    }
    viewer_.reset();
    viewer_key_ = nullptr;
    if (owner_.stopping() || limit_reached_) {
        hang_up("");
    } else if (finished_ || ended_) {
        end();
    } else if (grace(owner_.config()).count() == 0) {
        hang_up("its page left, and resuming is off (grace 0): hanging up");
    } else {
        hold();
    }
}

void terminal_session::acknowledge_to(const viewer *who, std::uint64_t offset) {
    if (attached_to(who)) {
        history_.acknowledge_to(offset);
    }
}

void terminal_session::write(const viewer *who, std::string_view data) {
    if (attached_to(who)) {
        last_active_ = std::chrono::steady_clock::now();
        process_->write(data);
    }
}

void terminal_session::resize(const viewer *who, std::uint16_t columns, std::uint16_t rows) {
    if (attached_to(who)) {
        columns_ = columns;
        rows_ = rows;
        process_->resize(columns, rows);
    }
}

void terminal_session::pause(const viewer *who) {
    if (attached_to(who)) {
        paused_ = true;
        process_->pause();
    }
}

void terminal_session::resume(const viewer *who) {
    if (attached_to(who)) {
        paused_ = false;
        process_->resume();
    }
}

void terminal_session::hang_up(std::string_view why) {
    if (ended_) {
        return;
    }
    if (!why.empty()) {
        log_line(describe(owner_.config().argv.front(), pid()) + ": " + std::string(why));
    }
    process_->hang_up();
    end();
}

void terminal_session::on_output(std::string_view data) {
    last_active_ = std::chrono::steady_clock::now();
    history_.append(data);
    if (auto who = viewer_.lock()) {
        who->on_output(data);
    } else if (history_.size() >= detached_window && !paused_) {
        paused_ = true; // nobody reads: the command blocks until a page returns
        process_->pause();
    }
}

void terminal_session::on_finished(int status) {
    finished_ = status;
    if (auto who = viewer_.lock()) {
        who->on_finished(status);
    } else if (owner_.config().once) {
        end(); // the once-console's call returns when its command exits
    }
}

void terminal_session::on_input_drained() {
    if (auto who = viewer_.lock()) {
        who->on_input_drained();
    }
}

bool terminal_session::attached_to(const viewer *who) const {
    return who != nullptr && who == viewer_key_;
}

// No connection: wait for a page to return, pausing the command once the
// output nobody has acknowledged fills the window.
void terminal_session::hold() {
    if (history_.size() >= detached_window && !paused_) {
        paused_ = true;
        process_->pause();
    }
    log_line(describe(owner_.config().argv.front(), pid()) + " is held for " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(grace(owner_.config())).count()) +
             " s for its page to return");
    grace_.expires_after(grace(owner_.config()));
    grace_.async_wait(beast::bind_front_handler(&terminal_session::on_grace_end,
                                                shared_from_this()));
}

void terminal_session::on_grace_end(beast::error_code ec) {
    if (ec || ended_ || viewer_key_ != nullptr) {
        return;
    }
    if (finished_) {
        end();
        return;
    }
    hang_up("no page returned within the grace period: hanging up");
}

void terminal_session::end() {
    if (ended_) {
        return;
    }
    ended_ = true;
    grace_.cancel();
    idle_.cancel();
    lifetime_.cancel();
    owner_.forget_session(this); // after the log line: a once-console stops now
}

} // namespace pelicorn::console
