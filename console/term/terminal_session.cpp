// One session, held across connections (see terminal_session.hpp).
#include "term/terminal_session.hpp"

#include "core/address.hpp"
#include "core/printable.hpp"
#include "system/heap_trimmer.hpp"
#include "system/limited_log.hpp"
#include "system/log.hpp"
#include "term/console_observer.hpp"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>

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

// The next session's number: unique in the process, across its consoles.
std::uint64_t next_session_id() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

} // namespace

std::shared_ptr<terminal_session> terminal_session::start(net::io_context &context,
                                                         const settings &config,
                                                         session_home &registry,
                                                         const client_identity &client) {
    std::shared_ptr<terminal_session> session(
        new terminal_session(context, config, registry, new_token()));
    session->user_ = client.user;
    session->address_ = client.address;
    // Set (empty when unknown) rather than inherited: the console's own
    // environment must not pass for a client's.
    const std::vector<std::string> variables{"PELICORN_USER=" + client.user,
                                             "PELICORN_REMOTE_ADDR=" + client.address};
    session->process_ = pty_process::spawn(
        context, config.program, config.argv, config.cwd, command_name(config),
        terminal_machine::initial_columns, terminal_machine::initial_rows, variables,
        session->weak_from_this());
    registry.track(session->process_);
    session->start_limits();
    session->start_recording();
    return session;
}

void terminal_session::start_recording() {
    if (!config_.record) {
        return;
    }
    if (auto recorder = session_recorder::start(recording_options(*config_.record),
                                                terminal_machine::initial_columns,
                                                terminal_machine::initial_rows)) {
        recorders_.push_back(std::move(recorder));
    }
}

session_recorder::options terminal_session::recording_options(std::string directory) const {
    return {std::move(directory), config_.record_max_size, user_, command_name(config_),
            config_.page.title.value_or(command_name(config_)), description()};
}

void terminal_session::record_to(const std::string &path) {
    // The recordings given up take nothing more: only the live ones are kept.
    recorders_.erase(std::remove_if(recorders_.begin(), recorders_.end(),
                                    [](const auto &recorder) { return !recorder->recording(); }),
                     recorders_.end());
    recorders_.push_back(session_recorder::start_at(
        recording_options({}), path, machine_.columns(), machine_.rows(), machine_.screen()));
}

terminal_session::terminal_session(net::io_context &context, const settings &config,
                                   session_home &registry, std::string token)
    : id_(next_session_id()), config_(config), registry_(registry), token_(std::move(token)),
      machine_(config.writable, config.once, terminal_machine::history_capacity,
               terminal_machine::detached_window, config.grace.count() > 0, config.shared,
               terminal_colours::of(config.page)),
      grace_(context), limits_(context), job_timer_(context) {
    machine_.allow_transfers(config.file_transfer);
}

// The idle timeout and the session time, when set: the machine says when to
// look, and whether one has run out when the timer fires.
void terminal_session::start_limits() {
    machine_.set_limits({config_.idle_timeout, config_.session_time},
                        std::chrono::steady_clock::now());
    watch_limits();
}

// Input and output only tell the machine the time; the timer looks when a
// limit would end and waits again for what remains, so a busy session costs
// nothing.
void terminal_session::watch_limits() {
    const auto due = machine_.limit_due();
    if (!due) {
        return;
    }
    limits_.expires_at(*due);
    limits_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) {
            self->machine_.tick(std::chrono::steady_clock::now());
            self->perform();
            self->watch_limits();
        }
    });
}

terminal_session::~terminal_session() = default;

terminal_session::attachment terminal_session::attach(const std::shared_ptr<viewer> &who,
                                                      std::optional<std::uint64_t> offset,
                                                      const client_identity &client) {
    attached_[who.get()] = {who, client};
    for (const auto &recorder : recorders_) {
        recorder->joined(client.user, client.writer);
    }
    acting_ = who.get();
    attachment result = machine_.attach(who.get(), offset, client.writer);
    acting_ = nullptr;
    if (registry_.observer() != nullptr) {
        registry_.observer()->page_joined(*this, client);
    }
    foreground_job_ = process_->foreground_job();
    watch_foreground_job();
    return result;
}

void terminal_session::detach(const viewer *who) {
    if (attached_.count(who) != 0) {
        for (const auto &recorder : recorders_) {
            recorder->left(name_of(who));
        }
    }
    machine_.detach(who, registry_.stopping());
    forget_page(who);
    perform();
}

void terminal_session::acknowledge_to(const viewer *who, std::uint64_t offset) {
    machine_.acknowledge_to(who, offset);
}

void terminal_session::hold_at_most(const viewer *who, std::size_t bytes) {
    machine_.hold_at_most(who, bytes);
}

void terminal_session::write(const viewer *who, std::string_view data) {
    machine_.active(std::chrono::steady_clock::now());
    watch_foreground_job();
    acting_ = who;
    machine_.input(who, data);
    perform();
    acting_ = nullptr;
}

void terminal_session::resize(const viewer *who, std::uint16_t columns, std::uint16_t rows) {
    acting_ = who;
    machine_.resize(who, columns, rows);
    perform();
    acting_ = nullptr;
}

void terminal_session::pause(const viewer *who) {
    machine_.pause(who);
    perform();
}

void terminal_session::resume(const viewer *who) {
    machine_.resume(who);
    perform();
}

void terminal_session::transfer(const viewer *who, const protocol::transfer &message) {
    machine_.transfer(who, message, name_of(who));
    perform();
}

void terminal_session::stop() {
    machine_.stop();
    perform();
}

void terminal_session::hang_up_for(std::string why) {
    if (machine_.ended()) {
        return;
    }
    hang_up_reason_ = std::move(why); // the machine's actions point into it
    machine_.limit_reached(hang_up_reason_);
    perform();
}

void terminal_session::on_output(std::string_view data) {
    machine_.active(std::chrono::steady_clock::now());
    watch_foreground_job();
    registry_.heap().passed(data.size());
    if (machine_.transfer_owner() == nullptr) { // a transfer's bytes are never recorded
        for (const auto &recorder : recorders_) {
            recorder->output(data);
        }
    }
    machine_.output_read(data);
    perform();
}

void terminal_session::on_finished(int status) {
    exit_status_ = status;
    machine_.command_ended(status);
    perform();
}

void terminal_session::on_input_drained() {
    machine_.input_drained();
    perform();
}

// Carries out the machine's actions until it has none. An event that arrives
// while an action runs (a viewer that answers output with input or a pause)
// carries out its own actions there and then, as a direct call would: the
// input it hands over is only valid until its caller goes on.
void terminal_session::perform() {
    // Kept alive until the loop is done: ending forgets the session.
    const auto self = shared_from_this();
    while (const auto action = machine_.next_action()) {
        carry_out(*action);
    }
}

void terminal_session::carry_out(const terminal_action &action) {
    switch (action.kind) {
    case terminal_action::show_output:
        if (auto who = page_for(action.to)) {
            who->on_output(action.data);
        }
        break;
    case terminal_action::show_screen:
        if (auto who = page_for(action.to)) {
            who->on_screen(action.offset, action.data);
        }
        break;
    case terminal_action::show_size:
        for (const auto &who : every_page()) {
            who->on_size(action.columns, action.rows);
        }
        break;
    case terminal_action::show_presence:
        tell_presence();
        break;
    case terminal_action::show_finished:
        for (const auto &who : every_page()) {
            who->on_finished(action.status);
        }
        break;
    case terminal_action::show_input_drained:
        for (const auto &who : every_page()) {
            who->on_input_drained();
        }
        break;
    case terminal_action::tell_taken_over:
        if (auto who = page_for(action.to)) {
            forget_page(action.to);
            who->on_taken_over();
        }
        break;
    case terminal_action::tell_hung_up:
        for (const auto &who : every_page()) {
            who->on_hung_up(protocol::close_code::hung_up, action.reason);
        }
        attached_.clear();
        break;
    case terminal_action::write_input:
        if (!recorders_.empty()) {
            // Checked at each write: a program reading a password turns echo off.
            const bool keep_input = config_.record_input && process_->echoing();
            for (const auto &recorder : recorders_) {
                recorder->typed(name_of(action.to));
                if (keep_input) {
                    recorder->input(action.data);
                }
            }
        }
        process_->write(action.data);
        break;
    case terminal_action::write_answers:
        if (process_->input_backlog() < unread_answers_limit) {
            process_->write(action.data);
        }
        break;
    case terminal_action::resize_terminal:
        if (!recorders_.empty()) {
            const std::string by = name_of(acting_);
            for (const auto &recorder : recorders_) {
                recorder->resize(acting_ != nullptr ? &by : nullptr, action.columns, action.rows);
            }
        }
        process_->resize(action.columns, action.rows);
        break;
    case terminal_action::pause_reading:
        process_->pause();
        break;
    case terminal_action::resume_reading:
        process_->resume();
        break;
    case terminal_action::start_grace:
        hold(action.grace);
        break;
    case terminal_action::cancel_grace:
        grace_.cancel();
        break;
    case terminal_action::hang_up:
        if (!action.reason.empty()) {
            log_line(description() + ": " + std::string(action.reason));
        }
        process_->hang_up();
        break;
    case terminal_action::record_output:
        for (const auto &recorder : recorders_) {
            recorder->output(action.data);
        }
        break;
    case terminal_action::show_transfer_data:
        if (auto who = page_for(action.to)) {
            who->on_transfer_data(action.data);
        }
        break;
    case terminal_action::tell_transfer:
        if (auto who = page_for(action.to)) {
            who->on_transfer_state(action.answer);
        }
        break;
    case terminal_action::write_transfer:
        process_->write(action.data);
        break;
    case terminal_action::log_transfer:
        log_transfer(action);
        break;
    case terminal_action::end:
        recorders_.clear();
        job_timer_.cancel();
        limits_.cancel();
        registry_.forget(this); // after the log line: a once-console stops now
        break;
    }
}

// Who moved what (names and sizes, never contents): "client 10.0.0.5 (user
// ada) downloads report.pdf (2.1 MB) by ZMODEM in bash (pid 7)", then the
// same client's "transfer done".
void terminal_session::log_transfer(const terminal_action &action) {
    if (action.to != nullptr) {
        const auto known = attached_.find(action.to);
        const client_identity client =
            known == attached_.end() ? client_identity{} : known->second.client;
        transfer_by_ = "client " + printable(client.address) +
                       (client.user.empty() ? "" : " (user " + printable(client.user) + ")");
    }
    log_line(transfer_by_ + " " + printable(std::string(action.reason)) + " in " +
             description());
}

void terminal_session::hold(std::uint64_t grace_number) {
    // A client that resumes and leaves again and again repeats this line.
    registry_.repeated_log().log(
        "held sessions", client_key_of(address_),
        description() + " is held for " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(config_.grace).count()) +
            " s for its page to return");
    grace_.expires_after(config_.grace);
    grace_.async_wait([self = shared_from_this(), grace_number](beast::error_code ec) {
        if (!ec) {
            self->machine_.grace_ended(grace_number);
            self->perform();
        }
    });
}

std::chrono::milliseconds terminal_session::grace_period() const { return config_.grace; }

// The user a page's login carries ("" for none or a page not attached).
std::string terminal_session::name_of(const void *id) const {
    const auto found = attached_.find(id);
    return found == attached_.end() ? std::string() : found->second.client.user;
}

std::shared_ptr<terminal_session::viewer> terminal_session::page_for(const void *id) const {
    const auto found = attached_.find(id);
    return found == attached_.end() ? nullptr : found->second.page.lock();
}

// Copied out: a page told something may leave, and the list with it.
std::vector<std::shared_ptr<terminal_session::viewer>> terminal_session::every_page() const {
    std::vector<std::shared_ptr<viewer>> pages;
    pages.reserve(attached_.size());
    for (const auto &[id, each] : attached_) {
        if (auto page = each.page.lock()) {
            pages.push_back(std::move(page));
        }
    }
    return pages;
}

// One presence message lists every page; each page gets it with its own
// entry marked.
void terminal_session::tell_presence() {
    std::vector<protocol::presence_entry> entries;
    std::vector<std::shared_ptr<viewer>> recipients;
    for (const terminal_machine::page &each : machine_.pages()) {
        const auto known = attached_.find(each.who);
        if (known == attached_.end()) {
            continue;
        }
        entries.push_back({static_cast<std::uint8_t>(each.writer ? protocol::presence_flag::writer : 0),
                           known->second.client.user});
        recipients.push_back(known->second.page.lock());
    }
    const std::string message = protocol::encode_presence(entries);
    const std::vector<std::size_t> flags_at = protocol::presence_flags_at(message);
    for (std::size_t at = 0; at < recipients.size(); ++at) {
        if (recipients[at]) {
            std::string own = message;
            own[flags_at[at]] = static_cast<char>(own[flags_at[at]] | protocol::presence_flag::you);
            recipients[at]->on_presence(std::move(own));
        }
    }
}

// Polled: a terminal tells nobody when its foreground process group changes.
// A job starts or ends around input or output (the command typed and its
// echo, the shell's prompt after it), so the terminal is looked at for a
// few polls after each: a session at rest sets no timer at all, which kept
// 500 idle sessions' console busy.
void terminal_session::watch_foreground_job() {
    job_polls_left_ = job_polls_after_activity;
    if (!job_polling_) {
        poll_foreground_job();
    }
}

void terminal_session::poll_foreground_job() {
    job_polling_ = true;
    job_timer_.expires_after(job_poll);
    job_timer_.async_wait(beast::bind_front_handler(&terminal_session::on_job_poll,
                                                    shared_from_this()));
}

void terminal_session::on_job_poll(beast::error_code ec) {
    job_polling_ = false;
    if (ec || attached_.empty()) {
        return; // the next attach looks again
    }
    const bool running = process_->foreground_job();
    if (running != foreground_job_) {
        foreground_job_ = running;
        for (const auto &who : every_page()) {
            who->on_foreground_job(running);
        }
    }
    if (--job_polls_left_ > 0) {
        poll_foreground_job();
    }
}

} // namespace pelicorn::console

namespace pelicorn::console {

int terminal_session::pid() const { return process_->pid(); }

std::vector<std::pair<const terminal_session::viewer *, client_identity>>
terminal_session::page_identities() const {
    std::vector<std::pair<const viewer *, client_identity>> pages;
    for (const terminal_machine::page &each : machine_.pages()) {
        if (const auto known = attached_.find(each.who); known != attached_.end()) {
            pages.emplace_back(static_cast<const viewer *>(each.who), known->second.client);
        }
    }
    return pages;
}

// A page is gone (it left, or another took the session over): the program
// holding the console hears of it.
void terminal_session::forget_page(const void *who) {
    const auto known = attached_.find(who);
    if (known == attached_.end()) {
        return;
    }
    const client_identity client = known->second.client;
    attached_.erase(known);
    if (registry_.observer() != nullptr) {
        registry_.observer()->page_left(*this, client);
    }
}

} // namespace pelicorn::console
