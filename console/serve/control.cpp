// A console held by a program, and the C API over it (see control.hpp).
#include "serve/control.hpp"

#include "core/admission.hpp"
#include "core/printable.hpp"
#include "system/log.hpp"

#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace pelicorn::console {

namespace {

// The bracketed paste markers of terminals: a command that turned the mode on takes what stands
// between them as pasted text, not as typed keys. paste() puts them around the text, so the text
// itself must hold neither.
constexpr std::string_view paste_start = "\x1b[200~";
constexpr std::string_view paste_end = "\x1b[201~";

// Text as a JSON string.
std::string json(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, a byte such as 0xc3 is negative and would pass for a control
        // character below.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            // Six characters and the NUL make 7 bytes, so the escape fits.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The text of a paste, less the markers that would end the bracketing early
// (or start one); removed until none is left, as a removal can join two halves.
std::string without_paste_markers(std::string_view text) {
    // The outer loop is needed as well as the inner one. Take ESC[20, then a whole end marker,
    // then 0~: the first round finds no start marker, removes the end marker at position 4 and so
    // joins a start marker, which only the second round removes. The third round finds nothing and
    // ends the loop.
    std::string out(text);
    for (bool found = true; found;) {
        found = false;
        for (const std::string_view marker : {paste_start, paste_end}) {
            // Searched from the beginning each time, since a removal can form a marker that starts
            // before the place just cut.
            for (std::size_t at; (at = out.find(marker)) != std::string::npos;) {
                out.erase(at, marker.size());
                found = true;
            }
        }
    }
    return out;
}

} // namespace

// Copies `text` into the caller's buffer of `size` bytes, cut, NUL-terminated.
void tell(const std::string &text, char *buffer, std::size_t size) {
    // A caller that wants no text may pass no buffer. With a size of 0 there is no room even for
    // the NUL, and size - 1 below would wrap around.
    if (buffer == nullptr || size == 0) {
        return;
    }
    // One byte is held back for the NUL: "console" into a buffer of 5 arrives as "cons".
    const std::size_t length = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

// -- program_page --------------------------------------------------------

program_page::program_page(net::io_context &context, bool answers,
                           std::function<void(program_page &)> done)
    : context_(context), answers_(answers), done_(std::move(done)),
      model_(terminal_machine::initial_columns, terminal_machine::initial_rows,
             screen_keeper::scrollback_lines) {}

// Joins the session as a viewer of its own. This can't be done in the constructor, as
// shared_from_this() needs a shared_ptr that already owns the page. The replay goes to the model
// only, not through keep(), so a program that reads the page's output doesn't get what was on the
// screen before it joined.
void program_page::attach_to(std::shared_ptr<terminal_session> session) {
    session_ = std::move(session);
    const terminal_session::attachment attached =
        session_->attach(shared_from_this(), std::nullopt, client_identity{"", "", true});
    // Sized before the replay is written: drawn at another width, its lines would wrap elsewhere.
    model_.resize(attached.columns, attached.rows);
    // The session's offset, used for acknowledgements. The mailbox counts its own bytes from
    // kept_from_, so the offsets given to read() are not these.
    offset_ = attached.offset;
    for (const std::string_view piece : attached.replay) {
        model_.write(piece); // the screen it joins at: drawn, but not output
    }
    session_->settle();
    // A session that had finished by the time of the attachment reports it in the answer, so the
    // end is handled here by the same path as a later one.
    if (attached.finished) {
        on_finished(*attached.finished);
    }
}

// Runs on the console's thread, like everything here that touches session_ or model_. Without a
// session the data is dropped.
void program_page::send(std::string_view data) {
    if (session_) {
        session_->write(this, data);
    }
}

// Whether to bracket depends on the mode the command has set by its output, which is one reason
// why the model has to follow all of that output. The text is cleaned in both cases.
void program_page::paste(std::string_view text) {
    const std::string cleaned = without_paste_markers(text);
    if (model_.tracked_modes().bracketed_paste) {
        send(std::string(paste_start) + cleaned + std::string(paste_end));
    } else {
        send(cleaned);
    }
}

// The model takes the size read back from the session, not the one asked for, so that it draws as
// the session's terminal does whatever the session made of the request.
void program_page::resize(std::uint16_t columns, std::uint16_t rows) {
    if (session_) {
        session_->resize(this, columns, rows);
        model_.resize(session_->columns(), session_->rows());
    }
}

// New output goes three ways: to the model for the screen and modes, to the mailbox for readers on
// other threads, and into offset_ for the acknowledgement. The offset must be advanced before
// acknowledge_soon(), which copies it.
void program_page::on_output(std::string_view data) {
    model_.write(data);
    keep(data);
    offset_ += data.size();
    acknowledge_soon();
    // Set by attach_program for a console that is not shared: there the program's page has to
    // answer the command's queries to the terminal itself.
    if (answers_) {
        if (std::string answers = model_.take_answers(); !answers.empty()) {
            // Posted, as this runs inside an event of the session and send() writes to that same
            // session. The handler owns the answers and holds the page until they are sent.
            net::post(context_, [self = shared_from_this(), answers = std::move(answers)] {
                self->send(answers);
            });
        }
    }
}

// A whole screen stands in for output up to `offset`, so the offset is set and not added to. It is
// drawn on the model but not kept: readers of the mailbox get the command's output, not redrawn
// screens.
void program_page::on_screen(std::uint64_t offset, std::shared_ptr<const std::string> screen) {
    model_.write(*screen);
    offset_ = offset;
    acknowledge_soon();
}

// Follows a size the session has taken, whoever asked for it; nothing is sent back, so this can't
// set off another resize.
void program_page::on_size(std::uint16_t columns, std::uint16_t rows) {
    model_.resize(columns, rows);
}

// Wakes the waiting threads with the status at once, but leaves the session later: done_ ends in
// control::leave(), which detaches this page, and the session is still in the middle of its event
// here. The posted handler keeps the page alive until then.
void program_page::on_finished(int status) {
    {
        std::lock_guard lock(mutex_);
        status_ = status;
    }
    changed_.notify_all();
    net::post(context_, [self = shared_from_this()] { self->done_(*self); });
}

// Acknowledged after the event that brought the output: the machine's data
// stays valid only until the next event.
void program_page::acknowledge_soon() {
    // Holds the page weakly, so that a pending acknowledgement doesn't prolong its life, and looks
    // at session_ again because the page may have let go of it by then. The offset is the one at
    // the time of posting; later output posts its own.
    net::post(context_, [weak = weak_from_this(), offset = offset_] {
        if (const auto self = weak.lock(); self && self->session_) {
            self->session_->acknowledge_to(self.get(), offset);
        }
    });
}

// Appends to the mailbox, the part of the page that other threads read under mutex_. Byte i of
// kept_ has the offset kept_from_ + i, and trimming keeps that true. Were output_kept 100, then at
// 201 bytes kept the oldest 101 would go and kept_from_ would rise by 101, while the end,
// kept_from_ + kept_.size(), stays where it was.
void program_page::keep(std::string_view data) {
    {
        std::lock_guard lock(mutex_);
        kept_.append(data);
        // Trimmed to the newest output_kept once twice that is kept: a copy
        // now and then, not at every read of the terminal.
        if (kept_.size() > 2 * output_kept) {
            const std::size_t dropped = kept_.size() - output_kept;
            kept_.erase(0, dropped);
            kept_from_ += dropped;
        }
        last_output_ = std::chrono::steady_clock::now();
    }
    // Notified after the lock is released, so that a woken reader doesn't run straight into a
    // mutex still held.
    changed_.notify_all();
}

// The session is over. A status that on_finished() has stored stays; the one given here only fills
// the gap, and may itself be empty when the command left none.
void program_page::ended(std::optional<int> status) {
    {
        std::lock_guard lock(mutex_);
        if (!status_) {
            status_ = status;
        }
        closed_ = true;
    }
    changed_.notify_all();
}

// No more output will come, whatever is known of the status. Kept output stays readable, and
// waiters are woken so that none sleeps on past the end.
void program_page::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

// Waits on changed_ until `ready` holds, with the caller's lock on mutex_ held whenever it is
// tested. A negative timeout waits without limit, 0 tests once and returns. False means that time
// ran out with `ready` still false, so callers needn't test again.
template <class Ready>
bool program_page::wait_until(std::unique_lock<std::mutex> &lock, long long timeout_ms,
                              Ready ready) {
    if (timeout_ms < 0) {
        changed_.wait(lock, ready);
        return true;
    }
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
}

// Reads from `offset` on and moves it past what was copied, so passing it back in continues the
// stream. With kept_from_ at 300, 50 bytes kept, an offset of 120 and a size of 20, `skipped`
// becomes 180, bytes 300 to 319 are copied and the offset ends at 320. A reader that keeps up
// within output_kept bytes skips nothing.
int program_page::read(std::uint64_t &offset, char *buffer, std::size_t size, std::size_t &got,
                       std::uint64_t &skipped, long long timeout_ms) {
    std::unique_lock lock(mutex_);
    got = 0;
    skipped = 0;
    const auto end = [this] { return kept_from_ + kept_.size(); };
    // The end of the command also ends the wait, but not the reading: what is still kept is handed
    // out first.
    if (!wait_until(lock, timeout_ms, [&] { return offset < end() || closed_ || status_; })) {
        return PELICORN_RUNNING;
    }
    if (offset < kept_from_) {
        skipped = kept_from_ - offset;
        offset = kept_from_;
    }
    // Only reached without new bytes when the page is closed or the command has finished, so this
    // is the end and not a pause.
    if (offset >= end()) {
        return PELICORN_ENDED;
    }
    // Copied under the lock: keep() on the console's thread may move or trim the storage at any
    // other time.
    got = std::min<std::uint64_t>(size, end() - offset);
    std::memcpy(buffer, kept_.data() + (offset - kept_from_), got);
    offset += got;
    return PELICORN_OK;
}

// Gives the offset the next byte will have and the time since the last one. Taken under one lock,
// the two belong together: a program can judge the output settled and then pass `end` to
// wait_output() to wait for what follows.
void program_page::output_state(std::uint64_t &end, long long &quiet_ms) const {
    std::lock_guard lock(mutex_);
    end = kept_from_ + kept_.size();
    quiet_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - last_output_)
                   .count();
}

// Waits as read() does but takes nothing and leaves the offset alone. Output before the end wins:
// with bytes past `offset` the answer is PELICORN_OK even when the command has finished.
int program_page::wait_output(std::uint64_t offset, long long timeout_ms) {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return offset < kept_from_ + kept_.size() || closed_ || status_; };
    if (!wait_until(lock, timeout_ms, ready)) {
        return PELICORN_RUNNING;
    }
    return offset < kept_from_ + kept_.size() ? PELICORN_OK : PELICORN_ENDED;
}

int program_page::wait_exit(long long timeout_ms, int &status) {
    std::unique_lock lock(mutex_);
    if (!wait_until(lock, timeout_ms, [this] { return status_ || closed_; })) {
        return PELICORN_RUNNING;
    }
    // Closed without a status, as when the console ended first: the caller gets -1.
    status = status_.value_or(-1);
    return PELICORN_OK;
}

// -- control -------------------------------------------------------------

control::control(settings config, int events_read, int events_write)
    : config_(std::move(config)), events_read_(events_read), events_out_(context_, events_write) {}

// Brings a console up in steps, each of which can refuse: settings, recording directory, pipe,
// listening. `status` is set ahead of each group of steps, so an early return already carries the
// right code, and `why` the reason. The thread starts last, once nothing can fail by a refusal any
// more.
std::unique_ptr<control> control::start(const pelicorn_settings *given, std::string &why,
                                        int &status) {
    pelicorn_settings copy;
    std::optional<settings> checked = checked_settings(given, copy, why);
    status = PELICORN_BAD_ARGUMENT;
    if (!checked) {
        return nullptr;
    }
    // As a console in the foreground does: the directory is made, or refused, before it listens.
    if (checked->record) {
        // An empty reason means that the directory is ready.
        why = prepare_recording_directory(*checked->record, checked->names("record"));
        if (!why.empty()) {
            return nullptr;
        }
    }
    status = PELICORN_INTERNAL_ERROR;
    int pipe_ends[2];
    // Close-on-exec keeps both ends out of the commands the console runs. A command holding a copy
    // of the write end would keep the reader from seeing the end of the events after the console
    // has closed its own.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        why = std::string("cannot make the events pipe: ") + std::strerror(errno);
        return nullptr;
    }
    ::fcntl(pipe_ends[1], F_SETFL, O_NONBLOCK);
    // From here the control owns both ends: its destructor closes the read end, and events_out_
    // the write end, on the refusal below as well.
    std::unique_ptr<control> held(new control(std::move(*checked), pipe_ends[0], pipe_ends[1]));
    held->server_ = std::make_unique<server>(held->context_, held->config_);
    if (!held->server_->open(why)) {
        status = PELICORN_LISTEN_FAILED;
        // No thread will run the context, so the stop() in the destructor must not post to it:
        // call() would wait for an answer that nobody gives.
        held->accepting_ = false;
        held->server_.reset();
        return nullptr;
    }
    // Read while this is still the only thread, so that asking for the address later needs no call
    // to the console's thread.
    held->url_ = held->server_->url();
    // Observing begins before the server starts, so that no session can begin unreported.
    held->server_->parts().sessions.set_observer(held.get());
    held->server_->start(false);
    // The raw pointer holds for as long as the thread runs, because the destructor joins it first.
    held->thread_ = std::thread([raw = held.get()] { raw->run(); });
    status = PELICORN_OK;
    return held;
}

// The console's thread: serves until everything is gone, then carries out the
// calls that came meanwhile (against a console that is over), and lets go of
// everything on the thread that made it.
void control::run() {
    // Blocks for the whole life of the console.
    const int status = run_until_drained(context_, *server_);
    {
        // Set under the mutex that call() holds while it checks and posts. A call is therefore
        // either posted before this point, and run by the poll() below, or turned away: none is
        // left waiting for an answer.
        std::lock_guard lock(mutex_);
        accepting_ = false;
    }
    // A context that has run out of work stays stopped until it is restarted, and poll() would do
    // nothing. poll() runs what is ready and doesn't wait for more.
    context_.restart();
    context_.poll();
    console_drained();
    std::map<std::uint64_t, std::shared_ptr<program_page>> pages;
    {
        std::lock_guard lock(mutex_);
        // Copied, so that mutex_ is not held while the pages are closed. programs_ itself stays
        // filled: mailbox() still finds the pages, and their last output can be read after the
        // console has ended.
        pages = programs_;
    }
    for (const auto &[id, page] : pages) {
        page->close();
        page->release();
    }
    server_.reset();
    {
        std::lock_guard lock(mutex_);
        // Published last: whoever wait() releases finds the pages closed and the server gone.
        status_ = status;
    }
    ended_cv_.notify_all();
}

control::~control() {
    stop();
    ::close(events_read_);
}

// Returns once the console's thread has begun the stop, not when it is over. On a console that has
// ended, call() turns it away and nothing happens.
void control::request_stop() {
    call([this] {
        server_->stop();
        return PELICORN_OK;
    });
}

int control::stop() {
    // Asks first and joins afterwards, as the thread ends only when the server has drained. It
    // must not be called on the console's own thread, which can't join itself.
    request_stop();
    {
        // Threads that stop at the same time take turns: the first joins, the others find nothing
        // left to join and go on to the status. mutex_ can't serve here, since run() needs it to
        // finish.
        std::lock_guard joining(joining_);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::lock_guard lock(mutex_);
    // There is no status when the thread was never started.
    return status_.value_or(PELICORN_INTERNAL_ERROR);
}

// Only waits and asks for nothing: the console has to end by itself or by a stop request. The same
// timeout rule holds as for the pages' waits, with a negative value waiting without limit.
int control::wait(long long timeout_ms) {
    std::unique_lock lock(mutex_);
    const auto ended = [this] { return status_.has_value(); };
    if (timeout_ms < 0) {
        ended_cv_.wait(lock, ended);
    } else if (!ended_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ended)) {
        return PELICORN_RUNNING;
    }
    return *status_;
}

// Carries a call from the program's thread to the console's and blocks until it is done; this is
// how the sessions, the server and the admissions are reached without locks of their own. `work`
// must not wait for anything that the console's thread has to bring about.
int control::call(std::function<int()> work) {
    std::packaged_task<int()> task([&work, this] {
        // A call that comes after the end finds the console over.
        return server_ ? work() : int{PELICORN_ENDED};
    });
    std::future<int> answer = task.get_future();
    {
        std::lock_guard lock(mutex_);
        // On the console's own thread the wait below could never end, as that thread would have to
        // run the task itself.
        if (!accepting_ || std::this_thread::get_id() == thread_.get_id()) {
            return PELICORN_ENDED;
        }
        // Taken by reference, as the task and what `work` refers to are on the caller's stack; the
        // caller has to stay until the answer is there.
        net::post(context_, [&task] { task(); });
    }
    try {
        // Rethrows here what `work` threw on the other thread, so an exception ends up as a status
        // for the caller and doesn't tear down the console's loop.
        return answer.get();
    } catch (const std::exception &e) {
        log_line(std::string("internal error in a program's call: ") + e.what());
        return PELICORN_INTERNAL_ERROR;
    }
}

std::shared_ptr<terminal_session> control::find_session(std::uint64_t id) const {
    // Walks the registry, so it belongs on the console's thread, inside call(). page() below takes
    // the mutex and may be used from any thread.
    for (const auto &session : server_->parts().sessions.all()) {
        if (session->id() == id) {
            return session;
        }
    }
    return nullptr;
}

std::shared_ptr<program_page> control::page(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    const auto found = programs_.find(id);
    return found == programs_.end() ? nullptr : found->second;
}

// The program's page in a session, joining it at need. A known page is returned even when its
// session has ended, which leaves its screen and output within reach. A new one is made only in a
// shared console and for a session still running; otherwise the answer is null, and the caller
// tells the cases apart.
std::shared_ptr<program_page> control::drive(std::uint64_t id) {
    if (auto known = page(id)) {
        return known;
    }
    const auto session = find_session(id);
    if (!config_.shared || !session || session->finished()) {
        return nullptr;
    }
    return attach_program(session);
}

std::shared_ptr<program_page>
control::attach_program(const std::shared_ptr<terminal_session> &session) {
    auto page = std::make_shared<program_page>(context_, !config_.shared,
                                               [this](program_page &done) { leave(done); });
    {
        std::lock_guard lock(mutex_);
        // Entered before the attachment: an event of the session that comes during it, such as its
        // end, must find the page here.
        programs_[session->id()] = page;
    }
    // The observer hears of every page, the program's included; muted_ keeps the program from
    // being told of its own joining and leaving.
    muted_ = true;
    page->attach_to(session);
    muted_ = false;
    return page;
}

// The command has ended: the program's page leaves, so that the session ends.
void control::leave(program_page &page) {
    // Called through the handler that on_finished() posted, outside the session's events, so
    // detaching is possible here. The page is closed even if it holds no session any more.
    if (terminal_session *session = page.session()) {
        muted_ = true;
        session->detach(&page);
        muted_ = false;
    }
    page.close();
}

// The program's session is admitted as a page's would be (core/admission): in
// a shared console it joins the running session while that has room, and
// a new one needs the registry's room.
int control::open_session(std::uint64_t &id, std::string &why) {
    session_registry &sessions = server_->parts().sessions;
    if (sessions.stopping()) {
        why = "the console is stopping";
        return PELICORN_REFUSED;
    }
    const session_registry::attach_candidates candidates = sessions.look_up("");
    // Checked before admission, so that asking twice gives the same id and doesn't count as one
    // more viewer.
    if (config_.shared && candidates.running && page(candidates.running->id())) {
        id = candidates.running->id(); // the program is in the shared session already
        return PELICORN_OK;
    }
    const attach_decision decision =
        decide_attach("", 0, "", candidates.snapshot,
                      {config_.shared, static_cast<std::size_t>(config_.max_viewers)});
    std::shared_ptr<terminal_session> session;
    switch (decision.what) {
    case attach_decision::action::refuse:
        why = decision.refusal;
        return PELICORN_REFUSED;
    case attach_decision::action::resume:
    case attach_decision::action::join:
        session = candidates.running;
        break;
    case attach_decision::action::start:
        // The place is claimed before the command is started and given back if the start fails;
        // otherwise a failed command would go on taking up room.
        sessions.claim();
        try {
            session = terminal_session::start(context_, config_, sessions,
                                              client_identity{"", "", true});
        } catch (const boost::system::system_error &e) {
            sessions.release_claim();
            why = std::string("cannot start the command: ") + e.what();
            return PELICORN_REFUSED;
        }
        // Adding the session reports it through session_started(), and opening_ makes that event
        // say that the program opened it.
        opening_ = true;
        sessions.add(session);
        opening_ = false;
        break;
    }
    // Set before the attachment, as the id is needed to read the output of even a command that
    // ends at once.
    id = session->id();
    attach_program(session);
    return PELICORN_OK;
}

int control::hang_up(std::uint64_t id) {
    // Looked up directly and not through drive(), so that the program can also hang up a session
    // it has no page in, such as a page's own in a console that is not shared.
    const auto session = find_session(id);
    if (!session) {
        return PELICORN_NO_SESSION;
    }
    // Its pages are told why, as when a limit of the console ends a session.
    session->hang_up_for("the program holding the console hung the session up");
    return PELICORN_OK;
}

std::string control::role(const client_identity &page) const {
    // Both are needed: a client admitted as a writer is still a viewer in a console that isn't
    // writable.
    return config_.writable && page.writer ? "writer" : "viewer";
}

std::string control::sessions_json() const {
    std::string out = "[";
    for (const auto &session : server_->parts().sessions.all()) {
        const auto program = page(session->id());
        // Longer than the opening bracket means that an entry stands before this one.
        out += out.size() > 1 ? "," : "";
        out += "{\"id\":" + std::to_string(session->id()) +
               ",\"pid\":" + std::to_string(session->pid()) + ",\"user\":" + json(session->user()) +
               ",\"columns\":" + std::to_string(session->columns()) +
               ",\"rows\":" + std::to_string(session->rows()) +
               ",\"program\":" + (program ? "true" : "false") + ",\"pages\":[";
        // A flag and not the position, because the program's own page is left out and may come
        // first.
        bool first = true;
        for (const auto &[who, client] : session->page_identities()) {
            if (who == program.get()) {
                continue;
            }
            out += std::string(first ? "" : ",") + "{\"user\":" + json(client.user) +
                   ",\"role\":" + json(role(client)) + ",\"address\":" + json(client.address) +
                   "}";
            first = false;
        }
        out += "]}";
    }
    return out + "]";
}

// -- events --------------------------------------------------------------

void control::session_started(const terminal_session &session) {
    emit("{\"event\":\"session_started\",\"session\":" + std::to_string(session.id()) +
         ",\"pid\":" + std::to_string(session.pid()) + ",\"user\":" + json(session.user()) +
         ",\"program\":" + (opening_ ? "true" : "false") + "}");
}

void control::session_ended(const terminal_session &session) {
    const std::optional<int> status = session.exit_status();
    // page() takes and releases mutex_ itself, so the lock below may only be taken after it.
    if (const auto program = page(session.id())) {
        program->ended(status);
        std::lock_guard lock(mutex_);
        // The page stays in programs_ past the end, so that the program can fetch the last output
        // and the status. Only the newest ended_kept of them do: one more, and the oldest is
        // forgotten. A thread still waiting on that page keeps it through its own shared_ptr.
        ended_.push_back(session.id());
        if (ended_.size() > ended_kept) {
            programs_.erase(ended_.front());
            ended_.pop_front();
        }
    }
    emit("{\"event\":\"session_ended\",\"session\":" + std::to_string(session.id()) +
         ",\"status\":" + (status ? std::to_string(*status) : "null") + "}");
}

void control::page_joined(const terminal_session &session, const client_identity &page) {
    if (!muted_) {
        emit("{\"event\":\"joined\",\"session\":" + std::to_string(session.id()) +
             ",\"user\":" + json(page.user) + ",\"role\":" + json(role(page)) +
             ",\"address\":" + json(page.address) + "}");
    }
}

void control::page_left(const terminal_session &session, const client_identity &page) {
    if (!muted_) {
        emit("{\"event\":\"left\",\"session\":" + std::to_string(session.id()) +
             ",\"user\":" + json(page.user) + ",\"role\":" + json(role(page)) +
             ",\"address\":" + json(page.address) + "}");
    }
}

void control::refused(std::string_view reason, std::string_view address) {
    emit("{\"event\":\"refused\",\"reason\":" + json(reason) + ",\"address\":" + json(address) +
         "}");
}

void control::admit(admission request, verdict answer) {
    // Numbers are not used again, so a late answer can't hit another client's request.
    const std::uint64_t id = ++last_admission_;
    std::string headers = "{";
    for (const auto &[name, value] : request.headers) {
        headers += (headers.size() > 1 ? "," : "") + json(name) + ":" + json(value);
    }
    headers += "}";
    auto bound = std::make_unique<net::steady_timer>(context_, admission_bound_);
    // Erasing the admission destroys the timer, and the handler then gets an error and does
    // nothing. On expiry it refuses the client. This also covers an authorize event that emit()
    // had to drop: the program never sees it, and the client still gets its answer.
    bound->async_wait([this, id, address = request.address](beast::error_code ec) {
        if (!ec) {
            log_line("the program did not answer in " +
                     std::to_string(admission_bound_.count()) + " ms whether " +
                     (address.empty() ? std::string("a client") : address) +
                     " may connect: refusing it");
            this->answer(id, std::nullopt, "");
        }
    });
    // The verdict waits here until answer() finds it by its number, called by the program or by
    // the timer.
    admissions_[id] = pending_admission{std::move(answer), std::move(bound)};
    emit("{\"event\":\"authorize\",\"request\":" + std::to_string(id) +
         ",\"user\":" + json(request.user) + ",\"address\":" + json(request.address) +
         ",\"headers\":" + headers + "}");
}

void control::answer(std::uint64_t request, std::optional<bool> writer,
                     const std::string &reason) {
    // A `writer` of true admits with the right to type, false as a viewer, and an empty one
    // refuses. Whichever comes first, the program or the timer, takes the entry out, so the
    // verdict is given once.
    const auto pending = admissions_.find(request);
    if (pending == admissions_.end()) {
        return; // answered late: refused already
    }
    // Moved out before the entry is erased, and called last, when admissions_ is in order again
    // whatever the verdict sets off.
    verdict given = std::move(pending->second.answer);
    admissions_.erase(pending); // cancels its timer
    if (!writer && !reason.empty()) {
        log_line("the program refused a connection: " + reason);
    }
    given(writer);
}

// Events are written as the pipe takes them; a reader that falls behind by
// more than events_held loses the newest, and is told how many.
void control::emit(std::string line) {
    // The size counts all that is queued, the event being written included, since it leaves the
    // queue only when done.
    if (events_size_ + line.size() > events_held) {
        ++events_dropped_;
        return;
    }
    // The notice goes in front of the first event accepted again, so it marks where the gap is:
    // after three losses the reader gets a count of 3 and then the new event. The notice itself is
    // not held to the limit, or it might never get through.
    if (events_dropped_ > 0) {
        std::string skipped =
            "{\"event\":\"skipped\",\"count\":" + std::to_string(events_dropped_) + "}\n";
        events_size_ += skipped.size();
        events_.push_back(std::move(skipped));
        events_dropped_ = 0;
    }
    line += '\n';
    events_size_ += line.size();
    events_.push_back(std::move(line));
    write_events();
}

// The events written so far are what the reader gets; it then reads the end.
void control::console_drained() {
    // Drops the verdicts that are still open, uncalled, together with their timers.
    admissions_.clear();
    beast::error_code ignored;
    events_out_.close(ignored);
}

void control::write_events() {
    // One write at a time keeps the lines whole and in order. The completion handler calls this
    // again, so the queue empties itself and emit() needs only to start it.
    if (events_writing_ || events_.empty() || !events_out_.is_open()) {
        return;
    }
    events_writing_ = true;
    // The buffer refers to the front string, which has to stay in the queue, unchanged, until the
    // handler runs.
    net::async_write(events_out_, net::buffer(events_.front()),
                     [this](beast::error_code ec, std::size_t) {
                         events_writing_ = false;
                         // Nobody reads the pipe any more, or it was closed: what is queued goes,
                         // so that it doesn't count against events_held.
                         if (ec) {
                             events_.clear();
                             events_size_ = 0;
                             return;
                         }
                         events_size_ -= events_.front().size();
                         events_.pop_front();
                         write_events();
                     });
}

} // namespace pelicorn::console

// -- the C API -----------------------------------------------------------

using pelicorn::console::control;
using pelicorn::console::program_page;
using pelicorn::console::tell;

// The handle C callers hold. One is made only for a console that came up, so `held` is never null,
// and the functions below check just the handle.
struct pelicorn_console {
    std::unique_ptr<control> held;
};

namespace {

// A call for session `id`'s program page, on the console's thread.
int on_page(pelicorn_console *console, unsigned long long id,
            const std::function<int(program_page &)> &work) {
    if (console == nullptr) {
        return PELICORN_BAD_ARGUMENT;
    }
    control &held = *console->held;
    // Capturing by reference is possible because call() returns only when the work is done or was
    // turned away.
    return held.call([&] {
        if (const auto page = held.drive(id)) {
            return work(*page);
        }
        // A page's session in a console that is not shared is that page's alone.
        return held.find_session(id) ? int{PELICORN_REFUSED} : int{PELICORN_NO_SESSION};
    });
}

// The program's page of session `id` for a call that waits on its mailbox.
std::shared_ptr<program_page> mailbox(pelicorn_console *console, unsigned long long id) {
    if (console == nullptr) {
        return nullptr;
    }
    // Tried first without the console's thread, which lets a page's remaining output be read after
    // the console has ended, when call() would refuse. The waits then happen on the caller's
    // thread, on the page's own mutex, and don't hold up the console.
    if (auto known = console->held->page(id)) {
        return known;
    }
    std::shared_ptr<program_page> joined;
    console->held->call([&] {
        joined = console->held->drive(id);
        return PELICORN_OK;
    });
    return joined;
}

} // namespace

extern "C" int pelicorn_console_start(const pelicorn_settings *settings,
                                      pelicorn_console **console, char *why,
                                      std::size_t why_size) {
    std::string reason;
    // Stands for a missing `console`; control::start() replaces it in the other cases.
    int status = PELICORN_BAD_ARGUMENT;
    // No exception may cross into C, so failures such as a lack of memory become a status and a
    // reason here.
    try {
        if (console == nullptr) {
            reason = "no place for the console's handle was given";
        } else if (auto held = control::start(settings, reason, status)) {
            *console = new pelicorn_console{std::move(held)};
        }
    } catch (const std::exception &e) {
        reason = std::string("internal error: ") + e.what();
        status = PELICORN_INTERNAL_ERROR;
    }
    tell(reason, why, why_size);
    return status;
}

extern "C" const char *pelicorn_console_url(const pelicorn_console *console) {
    return console == nullptr ? "" : console->held->url().c_str();
}

extern "C" int pelicorn_console_stop(pelicorn_console *console) {
    return console == nullptr ? int{PELICORN_BAD_ARGUMENT} : console->held->stop();
}

extern "C" int pelicorn_console_request_stop(pelicorn_console *console) {
    if (console == nullptr) {
        return PELICORN_BAD_ARGUMENT;
    }
    console->held->request_stop();
    return PELICORN_OK;
}

extern "C" int pelicorn_console_wait(pelicorn_console *console, long long timeout_ms) {
    return console == nullptr ? int{PELICORN_BAD_ARGUMENT} : console->held->wait(timeout_ms);
}

// Stops a console that still runs and blocks until its thread has ended; the read end of the
// events pipe is closed with it. A null handle does nothing.
extern "C" void pelicorn_console_free(pelicorn_console *console) { delete console; }

extern "C" int pelicorn_console_events(pelicorn_console *console) {
    return console == nullptr ? -1 : console->held->events_descriptor();
}

extern "C" int pelicorn_console_authorize(pelicorn_console *console, long long timeout_ms) {
    if (console == nullptr || timeout_ms < 0) {
        return PELICORN_BAD_ARGUMENT;
    }
    // 0 stands for the default bound; a negative one was refused above, as every client has to get
    // an answer in the end.
    const auto bound = timeout_ms == 0 ? control::default_admission_bound
                                       : std::chrono::milliseconds(timeout_ms);
    return console->held->call([&] {
        console->held->decide_admissions(bound);
        return PELICORN_OK;
    });
}

extern "C" int pelicorn_console_answer(pelicorn_console *console, unsigned long long request,
                                       const char *role, const char *reason) {
    // A null role is valid and refuses the client; any other string than the two is an error and
    // leaves the request waiting.
    if (console == nullptr ||
        (role != nullptr && std::strcmp(role, "writer") != 0 && std::strcmp(role, "viewer") != 0)) {
        return PELICORN_BAD_ARGUMENT;
    }
    std::optional<bool> writer;
    if (role != nullptr) {
        writer = std::strcmp(role, "writer") == 0;
    }
    const std::string why = reason == nullptr ? "" : reason;
    // Also PELICORN_OK when the request is no longer waiting: answer() then finds nothing and
    // passes over it.
    return console->held->call([&] {
        console->held->answer(request, writer, why);
        return PELICORN_OK;
    });
}

extern "C" char *pelicorn_console_sessions(pelicorn_console *console) {
    if (console == nullptr) {
        return nullptr;
    }
    std::string listed;
    if (console->held->call([&] {
            listed = console->held->sessions_json();
            return PELICORN_OK;
        }) != PELICORN_OK) {
        return nullptr;
    }
    // The caller owns this copy, to be released with free(). Null stands for a missing handle, a
    // console that has ended or a lack of memory.
    return ::strdup(listed.c_str());
}

extern "C" int pelicorn_console_open_session(pelicorn_console *console, unsigned long long *id,
                                             char *why, std::size_t why_size) {
    if (console == nullptr || id == nullptr) {
        return PELICORN_BAD_ARGUMENT;
    }
    std::string reason;
    // Stays 0 when the session is refused, and is handed out as such.
    std::uint64_t opened = 0;
    const int status = console->held->call([&] { return console->held->open_session(opened, reason); });
    if (status == PELICORN_ENDED) {
        reason = "the console has ended";
    }
    *id = opened;
    tell(reason, why, why_size);
    return status;
}

namespace {

// Hands `size` bytes at `data` to a program page's `take` (send or paste).
int give_text(pelicorn_console *console, unsigned long long id, const char *data,
              std::size_t size, void (program_page::*take)(std::string_view)) {
    // No data is fine as long as the size says so too. The size alone sets the length, so NUL
    // bytes are sent like others.
    if (data == nullptr && size > 0) {
        return PELICORN_BAD_ARGUMENT;
    }
    const std::string_view text(data == nullptr ? "" : data, size);
    return on_page(console, id, [text, take](program_page &page) {
        (page.*take)(text);
        return PELICORN_OK;
    });
}

} // namespace

extern "C" int pelicorn_session_send(pelicorn_console *console, unsigned long long id,
                                     const char *data, std::size_t size) {
    return give_text(console, id, data, size, &program_page::send);
}

extern "C" int pelicorn_session_paste(pelicorn_console *console, unsigned long long id,
                                      const char *text, std::size_t size) {
    return give_text(console, id, text, size, &program_page::paste);
}

extern "C" int pelicorn_session_resize(pelicorn_console *console, unsigned long long id,
                                       int columns, int rows) {
    // Checked as int before the casts below: 65537 columns would otherwise turn into 1.
    if (columns < 1 || columns > 1000 || rows < 1 || rows > 1000) {
        return PELICORN_BAD_ARGUMENT;
    }
    return on_page(console, id, [columns, rows](program_page &page) {
        page.resize(static_cast<std::uint16_t>(columns), static_cast<std::uint16_t>(rows));
        return PELICORN_OK;
    });
}

extern "C" int pelicorn_session_hang_up(pelicorn_console *console, unsigned long long id) {
    if (console == nullptr) {
        return PELICORN_BAD_ARGUMENT;
    }
    return console->held->call([&] { return console->held->hang_up(id); });
}

extern "C" int pelicorn_session_record(pelicorn_console *console, unsigned long long id,
                                       const char *path, int *error, char *why,
                                       std::size_t why_size) {
    if (path == nullptr || *path == '\0' || error == nullptr) {
        return PELICORN_BAD_ARGUMENT;
    }
    *error = 0;
    std::string reason;
    const int status = on_page(console, id, [&](program_page &page) {
        // Caught inside the work, where the system's error number is still at hand; past this,
        // call() would make it an internal error without one.
        try {
            page.session()->record_to(path);
            return int{PELICORN_OK};
        } catch (const boost::system::system_error &e) {
            *error = e.code().value();
            reason = "cannot record session " + std::to_string(id) + " into " +
                     pelicorn::console::quoted(path) + ": " + e.code().message();
        }
        return int{PELICORN_REFUSED};
    });
    tell(reason, why, why_size);
    return status;
}

extern "C" int pelicorn_session_screen(pelicorn_console *console, unsigned long long id,
                                       pelicorn_screen **screen) {
    if (screen == nullptr) {
        return PELICORN_BAD_ARGUMENT;
    }
    // Filled on the console's thread, where the model is changed, and then read by the caller at
    // leisure as a copy of its own. If the call fails, the unique_ptr frees it.
    auto taken = std::make_unique<pelicorn::console::screen_snapshot>();
    const int status = on_page(console, id, [&taken](program_page &page) {
        page.take_screen(*taken);
        return PELICORN_OK;
    });
    if (status != PELICORN_OK) {
        return status;
    }
    // The snapshot travels as its view, the first member: freed through it.
    *screen = &taken.release()->view;
    return PELICORN_OK;
}

// Takes only what pelicorn_session_screen() gave out; null does nothing.
extern "C" void pelicorn_screen_free(pelicorn_screen *screen) {
    static_assert(std::is_standard_layout_v<pelicorn_screen>);
    // view is the snapshot's first member, at its address.
    delete reinterpret_cast<pelicorn::console::screen_snapshot *>(screen);
}

extern "C" int pelicorn_session_read(pelicorn_console *console, unsigned long long id,
                                     unsigned long long *offset, char *buffer, std::size_t size,
                                     std::size_t *got, unsigned long long *skipped,
                                     long long timeout_ms) {
    if (offset == nullptr || got == nullptr || skipped == nullptr ||
        (buffer == nullptr && size > 0)) {
        return PELICORN_BAD_ARGUMENT;
    }
    const auto page = mailbox(console, id);
    if (!page) {
        return PELICORN_NO_SESSION;
    }
    // Locals of the page's types: std::uint64_t need not be the same type as unsigned long long,
    // and a reference can't bind across the two.
    std::uint64_t at = *offset, missed = 0;
    const int status = page->read(at, buffer, size, *got, missed, timeout_ms);
    *offset = at;
    *skipped = missed;
    return status;
}

extern "C" int pelicorn_session_output_state(pelicorn_console *console, unsigned long long id,
                                             unsigned long long *end, long long *quiet_ms) {
    if (end == nullptr || quiet_ms == nullptr) {
        return PELICORN_BAD_ARGUMENT;
    }
    const auto page = mailbox(console, id);
    if (!page) {
        return PELICORN_NO_SESSION;
    }
    std::uint64_t at = 0;
    page->output_state(at, *quiet_ms);
    *end = at;
    return PELICORN_OK;
}

extern "C" int pelicorn_session_wait_output(pelicorn_console *console, unsigned long long id,
                                            unsigned long long offset, long long timeout_ms) {
    // Null here also covers a missing handle, so that case too is reported as no session.
    const auto page = mailbox(console, id);
    return page ? page->wait_output(offset, timeout_ms) : int{PELICORN_NO_SESSION};
}

extern "C" int pelicorn_session_wait(pelicorn_console *console, unsigned long long id,
                                     long long timeout_ms, int *status) {
    if (status == nullptr) {
        return PELICORN_BAD_ARGUMENT;
    }
    const auto page = mailbox(console, id);
    // *status is written only with PELICORN_OK; when time runs out it keeps its old value.
    return page ? page->wait_exit(timeout_ms, *status) : int{PELICORN_NO_SESSION};
}
