/*
 * Runs one HTTP connection as a chain of asynchronous steps: read a header, check it, answer, then
 * read again. Each pending operation holds a shared_ptr to the session, so a path that returns
 * without starting another one lets the session die, which closes the socket and takes it off the
 * server's list. Answers go through send(), whose completion either loops back to do_read() or
 * half-closes the connection. An upgrade to /ws leaves the loop: the socket moves to a
 * websocket_session and this object ends.
 */
#include "http_session.hpp"

#include "http_checks.hpp"
#include "log.hpp"
#include "page.hpp"
#include "websocket_session.hpp"

namespace pelicorn::console {

namespace {

constexpr std::string_view server_name = "pelicorn";

std::string_view header(const request_type &request, http::field field) {
    const auto found = request.find(field);
    return found == request.end() ? std::string_view() : std::string_view(found->value());
}

// Keeps an absent header (nullopt) apart from one sent empty, which header() folds together; the
// Origin check receives that difference.
std::optional<std::string_view> optional_header(const request_type &request, http::field field) {
    const auto found = request.find(field);
    return found == request.end() ? std::nullopt
                                  : std::optional<std::string_view>(found->value());
}

std::optional<std::string_view> optional_header(const request_type &request,
                                                std::string_view name) {
    const auto found = request.find(name);
    return found == request.end() ? std::nullopt
                                  : std::optional<std::string_view>(found->value());
}

// The path of a request target, without its query.
std::string_view target_path(std::string_view target) {
    // Without a query find_first_of gives npos and substr keeps everything; "/ws?x=1" becomes
    // "/ws".
    return target.substr(0, target.find_first_of("?#"));
}

// Printable ASCII for the log from what a client sent: other bytes as \xNN.
std::string printable(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // At most 200 input bytes are used, so the result stays within 800 characters. The unsigned
    // type matters: a negative char would index outside hex. The backslash is escaped too, so a
    // client sending the text \x0a cannot pass it off as an escaped newline.
    for (unsigned char c : text.substr(0, 200)) {
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            out += "\\x";
            // Byte 0x1b gives 1 and 11, so it is written \x1b.
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

http_session::http_session(socket_type socket, server &owner, std::string peer)
    : stream_(std::move(socket)), owner_(owner), peer_(std::move(peer)) {}

// Harmless after an upgrade, where handle() has already left: erasing a missing key does nothing.
http_session::~http_session() { owner_.leave(this); }

void http_session::run() {
    // This cannot move into the constructor, as weak_from_this() is empty until a shared_ptr owns
    // the object. The server keeps only the weak pointer, so being listed does not prolong the
    // session.
    owner_.join(this, weak_from_this());
    do_read();
}

void http_session::stop() {
    beast::error_code ignored;
    // Ends whatever read or write is pending; its handler then runs with an error or sees
    // stopping() and starts nothing new. The shutdown error is ignored because the peer may be
    // gone already.
    stream_.socket().shutdown(net::socket_base::shutdown_both, ignored);
    stream_.cancel();
}

void http_session::do_read() {
    // A Beast parser handles a single message, so each request gets a new one. buffer_ is kept, as
    // it may already hold the start of the next pipelined request.
    parser_.emplace();
    parser_->header_limit(header_limit);
    // With a limit of 0, a Content-Length above 0 fails with body_limit, which on_read() answers
    // with 413.
    parser_->body_limit(0);
    stream_.expires_after(request_timeout);
    // Only the header: no request of ours has a body, so none is ever parsed
    // (Beast's chunk parser asserts on some inputs fed to it piecemeal).
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&http_session::on_read, shared_from_this()));
}

void http_session::on_read(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream || ec == net::error::operation_aborted ||
        owner_.stopping()) {
        shut_down();
        return;
    }
    // On a timeout Beast has already closed the socket, so no answer can be sent.
    if (ec == beast::error::timeout) {
        log_line("closed an idle or slow connection from " + peer_);
        return;
    }
    if (!ec && !parser_->is_done()) {
        ec = http::error::unexpected_body; // a chunked body follows the header
    }
    if (ec) {
        const bool too_large = ec == http::error::header_limit;
        const bool has_body = ec == http::error::body_limit || ec == http::error::unexpected_body;
        // bad_target merely supplies the category shared by Beast's HTTP errors. A malformed
        // request therefore gets a 400, while a socket error such as a connection reset falls
        // through and ends the session silently.
        if (too_large || has_body || ec.category() == http::make_error_code(http::error::bad_target).category()) {
            log_line("refused a request from " + peer_ + ": " + ec.message());
            // The version is fixed at 11 (HTTP/1.1) because a request that failed to parse may not
            // have supplied one.
            http::response<http::string_body> response{
                too_large  ? http::status::request_header_fields_too_large
                : has_body ? http::status::payload_too_large
                           : http::status::bad_request,
                11};
            response.set(http::field::server, server_name);
            response.set(http::field::content_type, "text/plain; charset=utf-8");
            response.body() = ec.message() + "\n";
            // After a parse error the start of the next request is unknown, so the connection
            // cannot be reused. This makes need_eof() true in send(), and on_write() then shuts
            // down.
            response.keep_alive(false);
            response.prepare_payload();
            send(std::move(response));
        }
        return;
    }
    handle(parser_->release());
}

// Host and credentials are checked before the path, so even an unknown path gives 401 without the
// right password. The request is taken by value to be moved into the WebSocket session; path views
// into it and must not be used after that move.
void http_session::handle(request_type request) {
    // A browser made to send a foreign Host name to a loopback server is a
    // DNS rebinding attack: refuse before anything else.
    if (owner_.host_check() && !http_checks::is_loopback_host(header(request, http::field::host))) {
        refuse(request, http::status::forbidden,
               "Host \"" + printable(header(request, http::field::host)) +
                   "\" is not a loopback name",
               "Forbidden: this console only answers to loopback host names.\n");
        return;
    }
    if (owner_.config().credential &&
        !http_checks::authorization_matches(header(request, http::field::authorization),
                                            *owner_.config().credential)) {
        // Only the log tells the two cases apart; the client gets the same answer.
        const bool tried = request.find(http::field::authorization) != request.end();
        refuse(request, http::status::unauthorized,
               tried ? "wrong credentials" : "no credentials",
               "Unauthorized: this console needs a user name and password.\n");
        return;
    }

    const std::string_view path = target_path(request.target());
    if (path == "/ws") {
        if (!websocket::is_upgrade(request)) {
            refuse(request, http::status::upgrade_required, "not a WebSocket upgrade",
                   "Upgrade Required: this is the console's WebSocket endpoint.\n");
            return;
        }
        if (!http_checks::origin_allowed(optional_header(request, http::field::origin),
                                         optional_header(request, http::field::host),
                                         optional_header(request, "X-Forwarded-Host"))) {
            refuse(request, http::status::forbidden,
                   "Origin \"" + printable(header(request, http::field::origin)) +
                       "\" does not match the host",
                   "Forbidden: cross-origin WebSocket connections are refused.\n");
            return;
        }
        stream_.expires_never();
        // Leave before the socket is released, so that server::stop() no longer reaches a session
        // whose stream has lost its socket.
        owner_.leave(this);
        std::make_shared<websocket_session>(stream_.release_socket(), owner_, peer_)
            ->run(std::move(request));
        return;
    }
    if (path == "/" || path == "/index.html") {
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            refuse(request, http::status::method_not_allowed, "method not allowed",
                   "Method Not Allowed\n");
            return;
        }
        // This only looks: serving the page claims nothing, so two browsers can both load it while
        // the session is free.
        if (owner_.session_busy()) {
            refuse(request, http::status::service_unavailable, "the single session is in use",
                   "Service Unavailable: this console serves a single session, which is in "
                   "use.\n");
            return;
        }
        serve_page(request);
        return;
    }
    // The empty reason keeps refuse() from logging, so a stray request for an icon leaves no line.
    refuse(request, http::status::not_found, "", "Not Found\n");
}

void http_session::refuse(const request_type &request, http::status status, std::string reason,
                          std::string body) {
    if (!reason.empty()) {
        log_line("refused " + std::string(request.method_string()) + " " +
                 printable(target_path(request.target())) + " from " + peer_ + " (" +
                 std::to_string(static_cast<unsigned>(status)) + "): " + reason);
    }
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::server, server_name);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    if (status == http::status::unauthorized) {
        response.set(http::field::www_authenticate, "Basic realm=\"pelicorn\", charset=\"UTF-8\"");
    }
    if (status == http::status::method_not_allowed) {
        response.set(http::field::allow, "GET, HEAD");
    }
    if (status == http::status::upgrade_required) {
        response.set(http::field::upgrade, "websocket");
        response.set(http::field::connection, "Upgrade");
    }
    // Unlike the errors in on_read(), the request was parsed whole, so the connection can carry
    // another one.
    response.keep_alive(request.keep_alive());
    response.body() = request.method() == http::verb::head ? std::string() : std::move(body);
    response.prepare_payload();
    send(std::move(response));
}

void http_session::serve_page(const request_type &request) {
    const page::asset &asset = page::index_html();
    const bool gzip = !asset.gzip.empty() &&
                      http_checks::accepts_gzip(header(request, http::field::accept_encoding));
    const std::string_view content = gzip ? asset.gzip : asset.identity;
    const std::string etag = http_checks::encoding_etag(asset.etag, gzip);
    // An empty tag is neither matched nor sent; the page then goes out with 200 each time.
    const bool not_modified =
        !etag.empty() &&
        http_checks::etag_matches(header(request, http::field::if_none_match), etag);

    // span_body refers to the asset's bytes without copying them, so they must outlive the
    // asynchronous write.
    http::response<http::span_body<const char>> response{
        not_modified ? http::status::not_modified : http::status::ok, request.version()};
    response.set(http::field::server, server_name);
    response.set(http::field::content_type, asset.content_type);
    response.set(http::field::cache_control, "no-cache");
    response.set(http::field::vary, "Accept-Encoding");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Content-Security-Policy", "frame-ancestors 'none'");
    response.set("Referrer-Policy", "no-referrer");
    if (!etag.empty()) {
        response.set(http::field::etag, etag);
    }
    response.keep_alive(request.keep_alive());
    // A 304 has no body, so it goes out before any encoding or length is set.
    if (not_modified) {
        send(std::move(response));
        return;
    }
    if (gzip) {
        response.set(http::field::content_encoding, "gzip");
    }
    // The length is set by hand because prepare_payload() would count the empty body and announce
    // 0.
    if (request.method() == http::verb::head) {
        response.content_length(content.size());
    } else {
        response.body() = http::span_body<const char>::value_type(content.data(), content.size());
        response.prepare_payload();
    }
    send(std::move(response));
}

// async_write keeps only a reference to the message, so response_ owns it until on_write(). Being
// a shared_ptr<void>, it can hold either body type; need_eof() is therefore read here, while the
// type is still known.
template <class Body> void http_session::send(http::response<Body> &&response) {
    auto message = std::make_shared<http::response<Body>>(std::move(response));
    response_ = message;
    stream_.expires_after(response_timeout);
    http::async_write(stream_, *message,
                      beast::bind_front_handler(&http_session::on_write, shared_from_this(),
                                                message->need_eof()));
}

void http_session::on_write(bool close, beast::error_code ec, std::size_t) {
    response_.reset();
    // No new operation is started, so the session is destroyed once this handler returns.
    if (ec) {
        return;
    }
    if (close || owner_.stopping()) {
        shut_down();
        return;
    }
    do_read();
}

void http_session::shut_down() {
    beast::error_code ignored;
    // Closes only the sending side, after what was written; the socket itself closes with the
    // session.
    stream_.socket().shutdown(net::socket_base::shutdown_send, ignored);
}

} // namespace pelicorn::console
