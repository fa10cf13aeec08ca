// Decides the answer to one HTTP request (see http_policy.hpp).
#include "http_policy.hpp"

#include "http_checks.hpp"
#include "printable.hpp"
#include "protocol.hpp"
#include "text.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace pelicorn::console {

namespace {

// What a client sent, as the log shows it: enough to tell what it was.
std::string shown(std::string_view text) { return printable(text, 200); }

// The body of a 431, which names the limit.
const std::string &header_too_large_text() {
    static const std::string text =
        "Request Header Fields Too Large: a request's header may take " +
        std::to_string(header_limit / 1024) + " KiB.\n";
    return text;
}

std::optional<std::string_view> optional_field(const request_type &request, http::field field) {
    const auto found = request.find(field);
    return found == request.end() ? std::nullopt
                                  : std::optional<std::string_view>(found->value());
}

std::string_view field_or_empty(const request_type &request, http::field field) {
    return optional_field(request, field).value_or(std::string_view());
}

// The path of a request target, without its query.
std::string_view target_path(std::string_view target) {
    return target.substr(0, target.find_first_of("?#"));
}

response_type::body_type::value_type text_body(std::string_view text) {
    return response_type::body_type::value_type(text.data(), text.size());
}

// A refusal with a short text body; HEAD gets the headers alone.
request_decision refuse(const request_type &request, http::status status, std::string refusal,
                        std::string_view body) {
    request_decision decision;
    decision.refusal = std::move(refusal);
    response_type &response = decision.response;
    response.result(status);
    response.version(request.version());
    response.set(http::field::server, server_name);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    // After a request we read differently from how another server might, the
    // connection's next bytes are not to be trusted either.
    response.keep_alive(status != http::status::bad_request && request.keep_alive());
    if (request.method() != http::verb::head) {
        response.body() = text_body(body);
    }
    response.prepare_payload();
    return decision;
}

// Why a request cannot be read one way only, or has no valid Host at all;
// empty when its header is sound. Host, Authorization and Origin each hold a
// single value: two of them, or a Host that a proxy joined from two, would
// let a proxy in front and this server act on different ones.
std::string unsound_header(const request_type &request) {
    for (const auto &[field, name] : {std::pair{http::field::host, "Host"},
                                      std::pair{http::field::authorization, "Authorization"},
                                      std::pair{http::field::origin, "Origin"}}) {
        if (request.count(field) > 1) {
            return std::string("more than one ") + name + " header";
        }
    }
    const auto host = optional_field(request, http::field::host);
    if (!host) {
        return request.version() >= 11 ? "no Host header" : "";
    }
    if (!http_checks::parse_host(text::trim(*host))) {
        return "Host \"" + shown(*host) + "\" is not a host name";
    }
    return "";
}

request_decision serve_page(const request_type &request, const page::asset &page,
                            const request_policy &policy) {
    const bool gzip = !page.gzip.empty() &&
                      http_checks::accepts_gzip(field_or_empty(request, http::field::accept_encoding));
    const std::string_view content = gzip ? page.gzip : page.identity;
    const std::string etag = http_checks::encoding_etag(page.etag, gzip);
    const bool not_modified =
        !etag.empty() &&
        http_checks::etag_matches(field_or_empty(request, http::field::if_none_match), etag);

    request_decision decision;
    response_type &response = decision.response;
    response.result(not_modified ? http::status::not_modified : http::status::ok);
    response.version(request.version());
    response.set(http::field::server, server_name);
    response.set(http::field::content_type, page.content_type);
    response.set(http::field::cache_control, "no-cache");
    response.set(http::field::vary, "Accept-Encoding");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Content-Security-Policy",
                 "frame-ancestors " + std::string(policy.frame_ancestors));
    if (!policy.node_cookie.empty()) {
        response.set(http::field::set_cookie, policy.node_cookie);
    }
    response.set("Referrer-Policy", "no-referrer");
    if (!etag.empty()) {
        response.set(http::field::etag, etag);
    }
    response.keep_alive(request.keep_alive());
    if (not_modified) {
        return decision;
    }
    if (gzip) {
        response.set(http::field::content_encoding, "gzip");
    }
    if (request.method() == http::verb::head) {
        response.content_length(content.size());
    } else {
        response.body() = text_body(content);
        response.prepare_payload();
    }
    return decision;
}

request_decision decide_websocket(const request_type &request) {
    if (!boost::beast::websocket::is_upgrade(request)) {
        request_decision decision =
            refuse(request, http::status::upgrade_required, "not a WebSocket upgrade",
                   "Upgrade Required: this is the console's WebSocket endpoint.\n");
        decision.response.set(http::field::upgrade, "websocket");
        decision.response.set(http::field::connection, "Upgrade");
        // The protocol version spoken here: a page whose WebSocket failed to
        // open asks, to tell an older console from a network fault.
        decision.response.set(http::field::sec_websocket_protocol, protocol::subprotocol);
        return decision;
    }
    const auto origin = optional_field(request, http::field::origin);
    // Proxies in a chain may each add an X-Forwarded-Host line of their own.
    const auto forwarded = joined_field(request, "X-Forwarded-Host");
    if (!http_checks::origin_allowed(origin, optional_field(request, http::field::host),
                                     forwarded ? std::optional<std::string_view>(*forwarded)
                                               : std::nullopt)) {
        return refuse(request, http::status::forbidden,
                      "Origin \"" + shown(origin.value_or("")) + "\" does not match the host",
                      "Forbidden: cross-origin WebSocket connections are refused.\n");
    }
    request_decision decision;
    decision.what = request_decision::action::upgrade;
    return decision;
}

// A credential from a client that waits after a wrong one: answered at once
// and never checked, so that neither the answer nor its timing says whether
// it was right. The right user from that address waits too.
request_decision refuse_while_waiting(const request_type &request,
                                      std::chrono::steady_clock::duration wait) {
    request_decision decision =
        refuse(request, http::status::too_many_requests,
               "a credential while its address waits after a wrong one",
               "Too Many Requests: a wrong user name or password came from your address; "
               "wait for the time in Retry-After, then try again.\n");
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    decision.response.set(http::field::retry_after, std::to_string(seconds));
    return decision;
}

request_decision decide_page(const request_type &request, const page::asset &page,
                             const request_policy &policy) {
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        request_decision decision = refuse(request, http::status::method_not_allowed,
                                           "method not allowed", "Method Not Allowed\n");
        decision.response.set(http::field::allow, "GET, HEAD");
        return decision;
    }
    // Served even while a once-console's session runs: a reload of that
    // session's own page must come back to it, and any other page is
    // refused by the WebSocket, which says why.
    return serve_page(request, page, policy);
}

request_decision no_credentials(const request_type &request, std::string refusal,
                                bool wrong_credential) {
    request_decision decision =
        refuse(request, http::status::unauthorized, std::move(refusal),
               "Unauthorized: this console needs a user name and password.\n");
    decision.response.set(http::field::www_authenticate,
                          "Basic realm=\"pelicorn\", charset=\"UTF-8\"");
    decision.wrong_credential = wrong_credential;
    return decision;
}

// The Basic login: the writers' credential or the viewers'. Both are
// compared, each in constant time, whichever matches, so that the time taken
// does not tell a guesser which of them a guess came near.
std::optional<request_decision> log_in(const request_type &request,
                                       const request_policy &policy,
                                       const request_context &context, std::string &user,
                                       bool &writer) {
    const auto authorization = optional_field(request, http::field::authorization);
    if (!authorization) {
        return no_credentials(request, "no credentials", false);
    }
    if (context.login_wait > std::chrono::steady_clock::duration::zero()) {
        return refuse_while_waiting(request, context.login_wait);
    }
    const bool as_writer = http_checks::authorization_matches(*authorization, *policy.credential);
    const bool as_viewer =
        policy.viewer_credential &&
        http_checks::authorization_matches(*authorization, *policy.viewer_credential);
    if (!as_writer && !as_viewer) {
        return no_credentials(request, "wrong credentials", true);
    }
    const std::string_view login = as_writer ? *policy.credential : *policy.viewer_credential;
    user = std::string(login.substr(0, login.find(':')));
    writer = as_writer;
    return std::nullopt;
}

// Who the client is: the user a trusted proxy names in its header, else the
// client certificate's name, else the login's user name (empty without any
// of them); the refusal when none stands. The header counts only from a
// trusted proxy: from anyone else it is refused, not ignored, so that a
// mistake in front shows at once.
std::optional<request_decision> identify(const request_type &request,
                                         const request_policy &policy,
                                         const request_context &context, std::string &user,
                                         bool &writer) {
    if (policy.auth_header) {
        const std::string name = printable(*policy.auth_header);
        if (request.count(*policy.auth_header) > 1) {
            return refuse(request, http::status::bad_request, "more than one " + name + " header",
                          "Bad Request: the user header is repeated.\n");
        }
        const auto named = request.find(*policy.auth_header);
        if (named != request.end()) {
            if (!context.from_trusted_proxy) {
                return refuse(request, http::status::forbidden,
                              name + " header from an address that is not a trusted proxy",
                              "Forbidden: only a trusted proxy may name the user.\n");
            }
            const std::string_view value = text::trim(named->value());
            if (!http_checks::is_user_name(value)) {
                return refuse(request, http::status::bad_request,
                              name + " header \"" + printable(value) + "\" is not a user name",
                              "Bad Request: the user header is malformed.\n");
            }
            user = std::string(value);
            writer = !http_checks::is_listed_user(user, policy.viewers);
            return std::nullopt;
        }
        if (!policy.credential) {
            return refuse(request, http::status::unauthorized, "no " + name + " header",
                          "Unauthorized: sign in through the proxy in front of this console.\n");
        }
    }
    if (policy.credential) {
        if (auto refusal = log_in(request, policy, context, user, writer)) {
            return refusal;
        }
    }
    if (!context.certificate_user.empty()) {
        // Named by its certificate; a viewer by its login or by this name watches.
        user = std::string(context.certificate_user);
        writer = writer && !http_checks::is_listed_user(user, policy.viewers);
    }
    return std::nullopt;
}

} // namespace

request_decision decide(const request_type &request, const request_policy &policy,
                        const request_context &context, const page::asset &page) {
    if (std::string unsound = unsound_header(request); !unsound.empty()) {
        return refuse(request, http::status::bad_request, std::move(unsound),
                      "Bad Request: the request's Host, Authorization or Origin header is "
                      "missing, repeated or malformed.\n");
    }
    // A browser made to send a foreign Host name to a loopback server is a
    // DNS rebinding attack: refuse before anything else.
    const std::string_view host = field_or_empty(request, http::field::host);
    if (policy.loopback_host_only && !http_checks::is_loopback_host(host) &&
        !http_checks::is_allowed_host(host, policy.allowed_hosts)) {
        return refuse(request, http::status::forbidden,
                      "Host \"" + shown(host) + "\" is not a loopback name" +
                          (policy.allowed_hosts.empty() ? " (a proxy that passes it on "
                                                          "needs --allow-host)"
                                                        : " nor an allowed host"),
                      "Forbidden: this console only answers to loopback host names.\n");
    }
    std::string user;
    bool writer = true;
    if (auto refusal = identify(request, policy, context, user, writer)) {
        return std::move(*refusal);
    }
    const std::string_view path = target_path(request.target());
    if (path == "/ws") {
        request_decision decision = decide_websocket(request);
        decision.user = std::move(user);
        decision.writer = writer;
        return decision;
    }
    if (path == "/" || path == "/index.html") {
        return decide_page(request, page, policy);
    }
    return refuse(request, http::status::not_found, "", "Not Found\n");
}

std::optional<request_decision> decide_unreadable(boost::beast::error_code error) {
    request_type unread;
    unread.version(11);
    unread.keep_alive(false);
    if (error == http::error::header_limit) {
        return refuse(unread, http::status::request_header_fields_too_large, error.message(),
                      header_too_large_text());
    }
    if (error == http::error::body_limit || error == http::error::unexpected_body) {
        return refuse(unread, http::status::payload_too_large, error.message(),
                      "Payload Too Large: this console accepts no request bodies.\n");
    }
    if (error.category() == http::make_error_code(http::error::bad_target).category()) {
        return refuse(unread, http::status::bad_request, error.message(),
                      "Bad Request: the request could not be parsed.\n");
    }
    return std::nullopt;
}

std::string node_cookie(std::string_view node, bool secure) {
    // Only the load balancer reads it: no script, and never sent to another site.
    return std::string(node_cookie_name) + "=" + std::string(node) +
           "; Path=/; HttpOnly; SameSite=Lax" + (secure ? "; Secure" : "");
}

request_decision decide_plain_on_tls() {
    request_type unread;
    unread.version(11);
    unread.keep_alive(false);
    return refuse(unread, http::status::bad_request, "plain HTTP on the HTTPS port",
                  "Bad Request: this console speaks HTTPS only. Open it with https:// in "
                  "place of http://.\n");
}

request_decision decide_too_many_connections(const request_type &request, std::string reason) {
    request_decision decision =
        refuse(request, http::status::too_many_requests, std::move(reason),
               "Too Many Requests: too many connections from your address are open; close "
               "some of them, then try again.\n");
    decision.response.keep_alive(false);
    return decision;
}

request_decision decide_not_admitted(const request_type &request, std::string reason) {
    return refuse(request, http::status::forbidden, std::move(reason),
                  "Forbidden: the application serving this terminal did not let you in.\n");
}

std::optional<std::string> joined_field(const request_type &request, std::string_view name) {
    std::optional<std::string> joined;
    const auto [first, last] = request.equal_range(name);
    for (auto line = first; line != last; ++line) {
        joined = joined ? *joined + "," + std::string(line->value()) : std::string(line->value());
    }
    return joined;
}

std::string describe_refusal(const request_type &request, const request_decision &decision,
                             std::string_view peer) {
    return "refused " + std::string(request.method_string()) + " " +
           shown(target_path(request.target())) + " from " + std::string(peer) + " (" +
           std::to_string(decision.response.result_int()) + "): " + decision.refusal;
}

} // namespace pelicorn::console
