// One session, held across connections (see terminal_session.hpp).
#include "term/terminal_session.hpp"

#include "core/grace_override.hpp"
#include "serve/server.hpp"
#include "system/log.hpp"

#include <sys/random.h>

#include <algorithm>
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

// The grace period, which the test suite shortens through an environment
// variable of its own (it waits for grace ends it would otherwise wait a
// minute for); deliberately not a setting.
std::chrono::milliseconds grace() {
    static const std::chrono::milliseconds value =
        grace_override(std::getenv("PELICORN_TEST_GRACE_MS"), terminal_session::grace_period);
    return value;
}

std::string describe(const std::string &command, pid_t pid) {
    return command + " (pid " + std::to_string(pid) + ")";
}

} // namespace

std::shared_ptr<terminal_session> terminal_session::start(server &owner) {
    std::shared_ptr<terminal_session> session(new terminal_session(owner, new_token()));
    const settings &config = owner.config();
    session->process_ = pty_process::spawn(owner.context(), config.program, config.argv,
                                           config.cwd, session->weak_from_this());
    owner.track(session->process_);
    return session;
}

terminal_session::terminal_session(server &owner, std::string token)
    : owner_(owner), token_(std::move(token)), grace_(owner.context()) {}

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
    history_.limit(history_capacity); // what the connection gave up stays given up
    if (owner_.stopping()) {
        hang_up("");
    } else if (finished_ || ended_) {
        end();
    } else {
        hold();
    }
}

void terminal_session::acknowledge_to(const viewer *who, std::uint64_t offset) {
    if (attached_to(who)) {
        history_.acknowledge_to(offset);
    }
}

void terminal_session::hold_at_most(const viewer *who, std::size_t bytes) {
    if (attached_to(who)) {
        history_.limit(std::min(bytes, history_capacity));
    }
}

void terminal_session::write(const viewer *who, std::string_view data) {
    if (attached_to(who)) {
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
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(grace()).count()) +
             " s for its page to return");
    grace_.expires_after(grace());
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
    owner_.forget_session(this); // after the log line: a once-console stops now
}

} // namespace pelicorn::console
