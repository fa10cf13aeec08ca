#include "net/http_session.hpp"

#include "net/websocket_session.hpp"
#include "page.hpp"
#include "system/log.hpp"

namespace pelicorn::console {

http_session::http_session(socket_type socket, const serving &parts, std::string peer,
                           connection_slot slot)
    : stream_(std::move(socket)), parts_(parts), peer_(std::move(peer)), slot_(std::move(slot)) {}

http_session::~http_session() { parts_.connections.leave(this); }

void http_session::run() {
    parts_.connections.join(this, weak_from_this());
    do_read();
}

void http_session::stop() {
    beast::error_code ignored;
    stream_.socket().shutdown(net::socket_base::shutdown_both, ignored);
    stream_.cancel();
}

void http_session::do_read() {
    parser_.emplace();
    parser_->header_limit(console::header_limit);
    parser_->body_limit(0);
    stream_.expires_after(request_timeout);
    // Only the header: no request of ours has a body, so none is ever parsed
    // (Beast's chunk parser asserts on some inputs fed to it piecemeal).
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&http_session::on_read, shared_from_this()));
}

void http_session::on_read(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream || ec == net::error::operation_aborted ||
        parts_.connections.stopping()) {
        shut_down();
        return;
    }
    if (ec == beast::error::timeout) {
        parts_.repeated_log.log("closed idle or slow connections", slot_.client(),
                                  "closed an idle or slow connection from " + peer_);
        return;
    }
    if (!ec && !parser_->is_done()) {
        ec = http::error::unexpected_body; // a chunked body follows the header
    }
    if (ec) {
        if (auto decision = decide_unreadable(ec)) {
            parts_.repeated_log.log(
                "refused requests (" + std::to_string(decision->response.result_int()) + ")",
                slot_.client(), "refused a request from " + peer_ + ": " + decision->refusal);
            send(std::move(decision->response));
        }
        return;
    }
    handle(parser_->release());
}

void http_session::handle(request_type request) {
    const auto now = login_throttle::clock::now();
    request_policy policy = parts_.policy;
    policy.login_wait = parts_.logins.wait_left(slot_.client(), now);
    request_decision decision = decide(request, policy, parts_.page);
    if (decision.what == request_decision::action::upgrade) {
        upgrade(std::move(request));
        return;
    }
    log_refusal(request, decision);
    if (decision.wrong_credential) {
        // Answered at once like any other: it is the next check that waits.
        parts_.logins.failure(slot_.client(), now);
    }
    send(std::move(decision.response));
}

void http_session::upgrade(request_type request) {
    stream_.expires_never();
    parts_.connections.leave(this);
    std::make_shared<websocket_session>(stream_.release_socket(), parts_, peer_, std::move(slot_))
        ->run(std::move(request));
}

void http_session::log_refusal(const request_type &request, const request_decision &decision) {
    if (decision.refusal.empty()) {
        return;
    }
    // A client can repeat a refusal as fast as it likes: one line per client
    // and kind in each interval, a few per kind over all clients, and a count
    // of the rest.
    const std::string kind =
        decision.wrong_credential
            ? "wrong credentials"
            : "refused requests (" + std::to_string(decision.response.result_int()) + ")";
    parts_.repeated_log.log(kind, slot_.client(), describe_refusal(request, decision, peer_));
}

void http_session::send(response_type response) {
    response_ = std::make_unique<response_type>(std::move(response));
    stream_.expires_after(response_timeout);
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
    do_read();
}

void http_session::shut_down() {
    beast::error_code ignored;
    stream_.socket().shutdown(net::socket_base::shutdown_send, ignored);
}

} // namespace pelicorn::console
