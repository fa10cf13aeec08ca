/*
 * Takes one accepted socket through optional TLS detection and handshake, then loops: read a
 * request header, ask admission, write the response, until the connection ends or a
 * websocket_session takes it over. Asynchronous steps bind shared_from_this(), so the pending
 * operation keeps the session alive; a handler that starts nothing more lets it be destroyed, and
 * with it the socket. Detection, handshake and header reads share buffer_, so bytes that one step
 * read too early reach the next.
 */
#include "net/http_session.hpp"

#include "net/tls_context.hpp"
#include "net/websocket_session.hpp"
#include "page.hpp"
#include "system/log.hpp"
#include "term/console_observer.hpp"

namespace pelicorn::console {

http_session::http_session(socket_type socket, const serving &parts, peer_info peer,
                           connection_slot slot, std::shared_ptr<net::ssl::context> tls)
    : stream_(std::move(socket)), tls_(std::move(tls)), parts_(parts), peer_(std::move(peer)),
      slot_(std::move(slot)) {}

http_session::~http_session() { parts_.connections.leave(this); }

void http_session::run() {
    // Joined here and not in the constructor: weak_from_this() is empty until a shared_ptr owns
    // the object.
    parts_.connections.join(this, weak_from_this());
    if (tls_) {
        detect_tls();
    } else {
        do_read();
    }
}

// A TLS connection begins with a handshake record; anything else is most
// likely a person who typed http://, who is told so in plain HTTP.
void http_session::detect_tls() {
    // One deadline covers detection and handshake together, as on_detected() does not renew it: a
    // client whose first bytes take 10 of the 15 seconds has 5 left for the handshake.
    stream_.plain().expires_after(handshake_timeout);
    beast::async_detect_ssl(stream_.plain(), buffer_,
                            beast::bind_front_handler(&http_session::on_detected,
                                                      shared_from_this()));
}

void http_session::on_detected(beast::error_code ec, bool tls) {
    if (ec || parts_.connections.stopping()) {
        return;
    }
    // start_tls() has not run yet, so send() writes this answer unencrypted, which is what a plain
    // HTTP client can read.
    if (!tls) {
        request_admission refused = admit_plain_on_tls(peer_);
        log(refused.log);
        send(std::move(refused.decision.response));
        return;
    }
    // Every handshake that fails has cost a share of the one thread: a
    // client with too many failed or unfinished gets no more for a while.
    if (!parts_.handshakes.begin(peer_.client, std::chrono::steady_clock::now())) {
        parts_.repeated_log.log("connections closed before their TLS handshake", peer_.client,
                                "closed a connection from " + peer_.name +
                                    " before its TLS handshake: too many of its address's "
                                    "handshakes failed or are unfinished");
        return;
    }
    // Must come before tls() is used below, which gives null while the stream is plain.
    stream_.start_tls(*tls_);
    // The bytes read to tell TLS from HTTP are the handshake's first.
    stream_.tls()->async_handshake(net::ssl::stream_base::server, buffer_.data(),
                                   beast::bind_front_handler(&http_session::on_handshake,
                                                             shared_from_this()));
}

void http_session::on_handshake(beast::error_code ec, std::size_t used) {
    if (ec) {
        // A handshake cut short by a stop is not the client's failure and is not logged; a timeout
        // is another error, and is.
        if (ec != net::error::operation_aborted && !parts_.connections.stopping()) {
            parts_.repeated_log.log("failed TLS handshakes", peer_.client,
                                      "TLS handshake with " + peer_.name + " failed: " +
                                          ec.message());
        }
        return;
    }
    // The handshake took only the first used bytes. Left in the buffer, they would be parsed as
    // the start of the first HTTP request.
    buffer_.consume(used);
    // Without a certificate name the session still goes on, and certificate_user_ stays empty for
    // admission to see.
    if (auto name = client_certificate_name(stream_.tls()->native_handle())) {
        if (!name->refusal.empty()) {
            parts_.repeated_log.log("refused client certificates", peer_.client,
                                    "refused the client certificate of " + peer_.name + ": " +
                                        name->refusal);
            shut_down();
            return;
        }
        certificate_user_ = std::move(name->user);
    }
    // Reported only after the certificate check, so a refused certificate, like a failed
    // handshake, never counts as a success for this client.
    parts_.handshakes.succeeded(peer_.client, std::chrono::steady_clock::now());
    do_read();
}

void http_session::stop() {
    beast::error_code ignored;
    stream_.socket().shutdown(net::socket_base::shutdown_both, ignored);
    // A read cancelled here completes with operation_aborted, which on_read() turns into a quiet
    // end, with no log line and no response.
    stream_.plain().cancel();
}

void http_session::do_read() {
    // A parser reads one message only, and on_read() has moved the last request out of it, so each
    // request gets a new one.
    parser_.emplace();
    parser_->header_limit(console::header_limit);
    // With a limit of 0, a header saying "Content-Length: 5" already fails the header read. A
    // chunked body announces no length and passes, so on_read() checks for it.
    parser_->body_limit(0);
    stream_.plain().expires_after(request_timeout);
    // Only the header: no request of ours has a body, so none is ever parsed
    // (Beast's chunk parser asserts on some inputs fed to it piecemeal).
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&http_session::on_read, shared_from_this()));
}

void http_session::on_read(beast::error_code ec, std::size_t) {
    // Tested before the other errors, so that a peer that has finished, or a console that is
    // stopping, causes neither a response nor a log line.
    if (ec == http::error::end_of_stream || ec == net::error::operation_aborted ||
        parts_.connections.stopping()) {
        shut_down();
        return;
    }
    if (ec == beast::error::timeout) {
        parts_.repeated_log.log("closed idle or slow connections", peer_.client,
                                  "closed an idle or slow connection from " + peer_.name);
        // Beast closes the socket when its timer expires, so no response can be sent any more.
        return;
    }
    if (!ec && !parser_->is_done()) {
        ec = http::error::unexpected_body; // a chunked body follows the header
    }
    if (ec) {
        // Admission chooses which read errors deserve an answer. For the others nothing is
        // started, and the session ends.
        if (auto refused = admit_unreadable(ec, peer_)) {
            log(refused->log);
            send(std::move(refused->decision.response));
        }
        return;
    }
    handle(parser_->release());
}

// Asks admission once, and carries out what it says.
void http_session::handle(request_type request) {
    // Read once, so that the login check and a failure recorded below use the same instant.
    const auto now = login_throttle::clock::now();
    request_admission admitted = admit_request(
        request, parts_.policy, {peer_, certificate_user_, slot_, parts_.logins, now}, parts_.page);
    // Done before the decision is carried out, so that an upgrade hands over a slot already
    // counted against the right client.
    if (admitted.count_against) {
        slot_.move_to(*admitted.count_against);
    }
    request_decision &decision = admitted.decision;
    if (decision.what == request_decision::action::upgrade) {
        client_identity client{std::move(decision.user), admitted.client.address,
                               decision.writer};
        const console_observer *program = parts_.sessions.observer();
        if (program != nullptr && program->decides_admission()) {
            ask_program(std::move(request), admitted.client, std::move(client));
        } else {
            upgrade(std::move(request), admitted.client, std::move(client));
        }
        return;
    }
    log(admitted.log);
    tell_program_refused(decision.refusal, admitted.client.address);
    if (decision.wrong_credential) {
        // Answered at once like any other: it is the next check that waits.
        parts_.logins.failure(admitted.client.client, now);
    }
    send(std::move(decision.response));
}

void http_session::upgrade(request_type request, const peer_info &peer, client_identity client) {
    // The deadline set for reading the header would otherwise move along with the stream and cut
    // off the WebSocket.
    stream_.plain().expires_never();
    // Left now, not just in the destructor: the stream is about to be moved away, and a stop must
    // not reach this object any more. The destructor's second leave() then finds nothing to erase.
    parts_.connections.leave(this);
    std::make_shared<websocket_session>(std::move(stream_), parts_, std::move(client), peer.name,
                                        std::move(slot_))
        ->run(std::move(request));
}

// The program holding the console decides who may connect: the upgrade
// waits for its answer (which it gives within its bound, or it is a refusal).
// A writer by its login may be made a viewer, never a viewer a writer.
void http_session::ask_program(request_type request, const peer_info &peer,
                               client_identity client) {
    console_observer::admission asked{client.user, client.address, {}};
    for (const auto &field : request) {
        asked.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    }
    auto held = std::make_shared<request_type>(std::move(request));
    // The answer may come after handle() has returned, so the callback owns what it needs: the
    // session, the request, and a copy of peer, which refers to a local of handle(). No read is
    // pending meanwhile, so self is what keeps the session alive.
    parts_.sessions.observer()->admit(
        std::move(asked), [self = shared_from_this(), held, peer,
                           client = std::move(client)](std::optional<bool> writer) mutable {
            // No value is a refusal; false still admits the client, but as a viewer.
            if (!writer) {
                request_decision decision =
                    decide_not_admitted(*held, "the program holding the console did not admit it");
                self->log(log_entry{"refused requests (403)", peer.client,
                                    describe_refusal(*held, decision, peer.name)});
                self->tell_program_refused(decision.refusal, peer.address);
                self->send(std::move(decision.response));
                return;
            }
            client.writer = client.writer && *writer;
            self->upgrade(std::move(*held), peer, std::move(client));
        });
}

void http_session::log(const std::optional<log_entry> &entry) {
    if (entry) {
        parts_.repeated_log.log(entry->kind, entry->client, entry->line);
    }
}

void http_session::tell_program_refused(const std::string &refusal, const std::string &address) {
    if (console_observer *program = parts_.sessions.observer(); program && !refusal.empty()) {
        program->refused(refusal, address);
    }
}

void http_session::send(response_type response) {
    // The write only refers to the response, so it is kept in a member until on_write(). That
    // resets it, which is why need_eof() is asked beforehand and bound to the handler.
    response_ = std::make_unique<response_type>(std::move(response));
    stream_.plain().expires_after(response_timeout);
    http::async_write(stream_, *response_,
                      beast::bind_front_handler(&http_session::on_write, shared_from_this(),
                                                response_->need_eof()));
}

void http_session::on_write(bool close, beast::error_code ec, std::size_t) {
    response_.reset();
    if (ec) {
        return;
    }
    if (close || parts_.connections.stopping()) {
        shut_down();
        return;
    }
    // The connection is kept for the next request, whose first bytes may already be in buffer_.
    do_read();
}

void http_session::shut_down() {
    beast::error_code ignored;
    // Only the sending side is closed, so a response already written still goes out; the socket
    // closes with the session.
    stream_.socket().shutdown(net::socket_base::shutdown_send, ignored);
}

} // namespace pelicorn::console
