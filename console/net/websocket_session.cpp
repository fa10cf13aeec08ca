#include "net/websocket_session.hpp"

#include "core/http_checks.hpp"
#include "core/http_policy.hpp"
#include "core/printable.hpp"
#include "core/protocol.hpp"
#include "system/log.hpp"
#include "term/console_observer.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace pelicorn::console {

// The session passes each read of the terminal on as it comes; the machine
// merges reads into messages but never splits one.
static_assert(pty_process::read_chunk <= protocol::max_output,
              "one read of the terminal must fit in one output message");

namespace {

session_machine::clock::time_point now() { return session_machine::clock::now(); }

// Pages served by every console of the process, which tells them apart in
// the log's counts.
std::atomic<std::uint64_t> pages_served{0};

// "1 page", "3 pages": how the log counts a shared session's pages.
std::string page_count(std::size_t pages) {
    return std::to_string(pages) + (pages == 1 ? " page" : " pages");
}

} // namespace

websocket_session::websocket_session(connection_stream stream, const serving &parts,
                                     client_identity client, std::string peer,
                                     connection_slot slot)
    : ws_(std::move(stream)), parts_(parts), client_(std::move(client)),
      peer_(client_.user.empty() ? std::move(peer)
                                 : peer + " (user " + printable(client_.user) + ")"),
      slot_(std::move(slot)),
      page_key_(slot_.client() + " page " + std::to_string(++pages_served)),
      machine_(may_type(), now()),
      wake_(parts.context) {
    machine_.keep_alive(parts.config.ping_interval);
}

websocket_session::~websocket_session() {
    parts_.connections.leave(this);
    if (connected_ && !taken_over_ && !parts_.config.shared) { // said already otherwise
        log_line("client " + peer_ + " left");
    }
}

void websocket_session::run(request_type request) {
    parts_.connections.join(this, weak_from_this());
    // Keep-alive is the machine's; the stream only times the handshakes.
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = handshake_timeout;
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    // A page that does not ask for this protocol's version is out of date:
    // accepted all the same, so that the close can tell it so.
    // The offer may be split over several header lines (RFC 6455, 11.3.4).
    current_page_ = http_checks::offers_subprotocol(
        joined_field(request, "Sec-WebSocket-Protocol").value_or(""), protocol::subprotocol);
    ws_.set_option(websocket::stream_base::decorator(
        [current = current_page_](websocket::response_type &response) {
            response.set(http::field::server, server_name);
            if (current) {
                response.set(http::field::sec_websocket_protocol, protocol::subprotocol);
            }
        }));
    ws_.control_callback([this](websocket::frame_type, std::string_view) { machine_.heard(now()); });
    limit_unacknowledged();
    ws_.read_message_max(protocol::max_message);
    ws_.auto_fragment(false);
    ws_.binary(true);
    ws_.async_accept(request,
                     beast::bind_front_handler(&websocket_session::on_accept, shared_from_this()));
}

// A client gone without a word leaves our pings unacknowledged: the system
// gives up on the connection after unacknowledged_limit. TCP only: a UNIX
// socket's other end is on this machine, and its going is seen at once.
void websocket_session::limit_unacknowledged() {
    beast::error_code ec;
    const auto local = socket().local_endpoint(ec);
    if (ec || local.protocol().family() == AF_UNIX) {
        return; // a connection already broken ends on its first read
    }
    const unsigned milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(unacknowledged_limit).count();
    if (::setsockopt(socket().native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds,
                     sizeof milliseconds) != 0) {
        log_repeatable("socket options", "cannot set TCP_USER_TIMEOUT on the connection of " +
                                             peer_ + ": " + std::strerror(errno) +
                                             " (a client gone without a word is noticed by the "
                                             "keep-alive alone)");
    }
}

void websocket_session::on_accept(beast::error_code ec) {
    if (ec) {
        if (ec != net::error::operation_aborted && !closed_) {
            log_repeatable("failed WebSocket handshakes",
                           "WebSocket handshake with " + peer_ + " failed: " + ec.message());
        }
        machine_.handshake_failed();
    } else {
        // From here on the machine times everything, the close handshake
        // included: a timeout of the stream's own that ended a close while a
        // read waits behind it would break the stream's assertions, and with
        // them the host process.
        ws_.set_option(websocket::stream_base::timeout{
            websocket::stream_base::none(), websocket::stream_base::none(), false});
        machine_.handshake_done(now(), current_page_);
        watch_peer();
    }
    perform();
}

// Attaches where admission says (the session the token names, a shared
// console's one session, or a new one), says hello, and lets the session
// tell the rest.
void websocket_session::attach(std::string_view token, std::uint64_t offset) {
    const session_registry::attach_candidates candidates = parts_.sessions.look_up(token);
    const attach_decision decision =
        decide_attach(token, offset, client_.user, candidates.snapshot,
                      {parts_.config.shared, static_cast<std::size_t>(parts_.config.max_viewers),
                       may_type()});
    if (!decision.note.empty()) {
        log_line("client " + peer_ + " " + decision.note);
    }
    switch (decision.what) {
    case attach_decision::action::refuse:
        refuse(decision);
        return;
    case attach_decision::action::resume:
        session_ = candidates.named;
        break;
    case attach_decision::action::join:
        session_ = candidates.running;
        break;
    case attach_decision::action::start:
        if (!start_session()) {
            return;
        }
        break;
    }
    const bool joining = decision.what != attach_decision::action::start;
    const terminal_session::attachment attached =
        session_->attach(shared_from_this(), decision.offset, client_);
    first_offset_ = attached.offset;
    connected_ = true;
    log_attach(attached, joining);
    machine_.command_started(protocol::encode_hello(
        attached.hello_flags, session_->token(), attached.offset,
        static_cast<std::uint32_t>(session_->grace_period().count()), attached.columns,
        attached.rows, parts_.title));
    if (session_->foreground_job()) {
        machine_.foreground_job(true);
    }
    for (const std::string_view piece : attached.replay) {
        machine_.output(piece, now());
    }
    if (attached.finished) {
        machine_.command_finished(*attached.finished);
    }
    session_->settle();
}

// Who joined a shared session, and how many pages it has now; who started or
// resumed a session of its own.
void websocket_session::log_attach(const terminal_session::attachment &attached, bool joining) {
    const std::string role = this->role();
    const std::string pages = page_count(session_->pages());
    if (parts_.config.shared && joining) {
        log_page_line("joined shared sessions", "client " + peer_ + " joined the shared " +
                                                    session_->description() + " as " + role +
                                                    ": " + pages);
        return;
    }
    const std::string line = "client " + peer_ +
                             (attached.resumed ? " resumed " : " connected: running ") +
                             session_->description() +
                             (attached.gap ? ", without the output it missed" : "") +
                             (parts_.config.shared ? ", shared, as " + role : "");
    if (attached.resumed) {
        log_repeatable("resumed sessions", line); // as often as a client likes
    } else {
        log_line(line); // a new command: the session limit bounds these
    }
}

// Whether the client's input reaches the command: its login's role decides,
// in a console that takes input. (The session checks the role again.)
bool websocket_session::may_type() const { return parts_.config.writable && client_.writer; }

// How the log names the client's role.
std::string websocket_session::role() const { return may_type() ? "a writer" : "a viewer"; }

// Done with the session: it is held, hung up or ends (terminal_session::detach).
void websocket_session::leave_session() {
    session_->detach(this);
    if (parts_.config.shared && connected_) {
        log_page_line("left shared sessions", "client " + peer_ + ", " + role() +
                                                  ", left the shared " +
                                                  session_->description() + ": " +
                                                  page_count(session_->pages()) + " left");
    }
}

// A new session for this client, in the room admission found.
bool websocket_session::start_session() {
    parts_.sessions.claim();
    try {
        session_ = terminal_session::start(parts_.context, parts_.config, parts_.sessions,
                                           client_);
    } catch (const boost::system::system_error &e) {
        parts_.sessions.release_claim();
        refuse(refuse_unstarted(e.code().value(), e.what()));
        return false;
    }
    parts_.sessions.add(session_);
    return true;
}

void websocket_session::refuse(const attach_decision &refusal) {
    log_repeatable("refused WebSockets (" + std::to_string(refusal.code) + ")",
                   "refused WebSocket from " + peer_ + ": " + refusal.refusal);
    if (console_observer *program = parts_.sessions.observer()) {
        program->refused(refusal.refusal, client_.address);
    }
    machine_.refuse(refusal.code, refusal.reason);
}

// A line this client can cause again and again: once per kind and client in
// each interval, a few per kind over all clients, and the rest counted.
void websocket_session::log_repeatable(std::string_view kind, const std::string &line) {
    parts_.repeated_log.log(kind, slot_.client(), line);
}

// A line each page causes once, such as its joining or leaving a shared
// session: counted by the page, not its address, so that the pages of one
// address (every page on loopback) each get theirs; a flood of pages still
// gets a few lines per kind in each interval and a count of the rest.
void websocket_session::log_page_line(std::string_view kind, const std::string &line) {
    parts_.repeated_log.log(kind, page_key_, line);
}

void websocket_session::stop() {
    machine_.stop(now());
    perform();
}

void websocket_session::stop_now() {
    if (session_) {
        session_->kill_now();
    }
    machine_.stop_now();
    perform();
}

void websocket_session::on_output(std::string_view data) {
    machine_.output(data, now());
    perform();
}

// Acknowledgements map onto session offsets from the screen's end on: the
// output after it starts at `offset`.
void websocket_session::on_screen(std::uint64_t offset, std::string_view data) {
    machine_.screen(offset, data, now());
    screen_end_ = machine_.stream_queued();
    first_offset_ = offset - screen_end_; // modulo 2^64: the sum below comes out right
    perform();
}

void websocket_session::on_size(std::uint16_t columns, std::uint16_t rows) {
    machine_.tell(protocol::encode_size(columns, rows));
    perform();
}

void websocket_session::on_presence(std::string message) {
    machine_.tell(std::move(message));
    perform();
}

void websocket_session::on_finished(int status) {
    machine_.command_finished(status);
    perform();
}

void websocket_session::on_input_drained() {
    machine_.input_drained();
    perform();
}

void websocket_session::on_taken_over() {
    taken_over_ = true;
    log_repeatable("takeovers", "client " + peer_ + ": another page took the session over");
    machine_.taken_over();
    perform();
}

void websocket_session::on_foreground_job(bool running) {
    machine_.foreground_job(running);
    perform();
}

void websocket_session::on_hung_up(std::uint16_t code, std::string_view reason) {
    machine_.hung_up(code, reason);
    perform();
}

void websocket_session::on_transfer_data(std::string_view data) {
    machine_.transfer_data(data, now());
    perform();
}

void websocket_session::on_transfer_state(protocol::transfer_answer answer) {
    machine_.tell_transfer(answer);
    perform();
}

void websocket_session::on_read(beast::error_code ec, std::size_t) {
    if (ec) {
        machine_.read_failed(ec == websocket::error::message_too_big ? read_failure::too_big
                                                                     : read_failure::closed);
    } else if (!ws_.got_binary()) {
        machine_.text_read(now());
    } else {
        const auto data = buffer_.cdata();
        const std::string_view frame(static_cast<const char *>(data.data()), data.size());
        const protocol::client_message message = protocol::decode_client_message(frame);
        if (const auto *bad = std::get_if<protocol::invalid>(&message)) {
            log_repeatable("protocol errors", "closed " + peer_ + ": " + std::string(bad->reason));
        }
        machine_.message_read(message, now());
        if (session_ && machine_.stream_acknowledged() >= screen_end_) {
            session_->acknowledge_to(this, first_offset_ + machine_.stream_acknowledged());
        }
    }
    perform();
}

void websocket_session::on_write(beast::error_code ec, std::size_t) {
    machine_.written(!ec);
    perform();
}

// Keeps a wait for socket errors pending: while reading is paused for the
// input to drain, it is how a reset or timed-out connection is noticed.
void websocket_session::watch_peer() {
    socket().async_wait(socket_type::wait_error,
                        beast::bind_front_handler(&websocket_session::on_peer_event,
                                                  shared_from_this()));
}

void websocket_session::on_peer_event(beast::error_code ec) {
    if (ec || closed_) {
        return; // the socket was closed: the session is ending anyway
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket().native_handle(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
        error == 0) {
        watch_peer(); // urgent data, not an error
        return;
    }
    machine_.peer_lost();
    perform();
}

void websocket_session::on_wake(beast::error_code ec) {
    if (ec) {
        return;
    }
    wake_armed_.reset();
    machine_.tick(now());
    perform();
}

// Carries out the machine's actions until it has none. An event that arrives
// while this runs (a spawn's result, a terminal write) only adds actions,
// which this same loop takes: nothing re-enters the middle of an action.
void websocket_session::perform() {
    if (performing_) {
        return;
    }
    performing_ = true;
    while (const auto action = machine_.next_action(now())) {
        carry_out(*action);
    }
    performing_ = false;
    if (session_) {
        session_->hold_at_most(this, machine_.output_worth_holding());
    }
    if (machine_.ended()) {
        shut_down();
        return;
    }
    schedule_wake();
}

void websocket_session::carry_out(const session_action &action) {
    auto self = shared_from_this();
    switch (action.kind) {
    case session_action::start_command:
        attach(action.token, action.offset);
        break;
    case session_action::start_read:
        // The previous message's input has been written to the terminal by
        // now: the machine hands out one-off actions before the next read.
        buffer_.consume(buffer_.size());
        ws_.async_read(buffer_, beast::bind_front_handler(&websocket_session::on_read, self));
        break;
    case session_action::start_write:
        ws_.async_write(net::buffer(action.message.data(), action.message.size()),
                        beast::bind_front_handler(&websocket_session::on_write, self));
        break;
    case session_action::start_ping:
        ws_.async_ping({}, [self](beast::error_code ec) { self->on_write(ec); });
        break;
    case session_action::start_close:
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(action.code), action.reason),
                        [self](beast::error_code ec) { self->on_write(ec); });
        break;
    case session_action::write_input:
        session_->write(this, action.data);
        break;
    case session_action::resize_terminal:
        session_->resize(this, action.columns, action.rows);
        break;
    case session_action::pause_terminal:
        session_->pause(this);
        break;
    case session_action::resume_terminal:
        session_->resume(this);
        break;
    case session_action::leave_command:
        leave_session();
        break;
    case session_action::file_transfer:
        session_->transfer(this, action.transfer);
        break;
    case session_action::shut_down:
        if (!action.reason.empty()) {
            log_repeatable("closed WebSockets", "closed " + peer_ + ": " + std::string(action.reason));
        }
        shut_down();
        break;
    }
}

// Closing the socket ends every operation still pending on it; the session is
// gone once their handlers have run.
void websocket_session::shut_down() {
    if (closed_) {
        return;
    }
    closed_ = true;
    wake_.cancel();
    beast::error_code ignored;
    socket().shutdown(net::socket_base::shutdown_both, ignored);
    socket().close(ignored);
}

void websocket_session::schedule_wake() {
    const auto at = machine_.wake_at();
    if (at == wake_armed_ || closed_) {
        return;
    }
    wake_armed_ = at;
    if (!at) {
        wake_.cancel();
        return;
    }
    wake_.expires_at(*at);
    wake_.async_wait([weak = weak_from_this()](beast::error_code ec) {
        if (auto self = weak.lock()) {
            self->on_wake(ec);
        }
    });
}

socket_type &websocket_session::socket() { return ws_.next_layer().socket(); }

} // namespace pelicorn::console
