// Decides the answer to one HTTP request from the request and the console's
// policy: which checks it passes (header sanity, Host, credential, method and
// path, Origin) and what is sent back. Pure: the HTTP session
// carries the decision out; the unit tests and the fuzzer call it directly.
#pragma once

#include "address.hpp"
#include "page.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/span_body.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelicorn::console {

namespace http = boost::beast::http;

/// A request as the HTTP session reads it (no body is accepted).
using request_type = http::request<http::empty_body>;
/// A response whose body is the page or a fixed text: nothing is copied.
using response_type = http::response<http::span_body<const char>>;

/// The Server header of every response, HTTP and WebSocket alike.
constexpr std::string_view server_name = "pelicorn";
/// The largest request header read.
constexpr std::uint32_t header_limit = 8 * 1024;

/// What answering a request depends on besides the request and its
/// connection: the console's, fixed once it listens.
struct request_policy {
    bool loopback_host_only = false;            ///< Host must name loopback (against DNS rebinding)
    std::vector<std::string> allowed_hosts;     ///< names a loopback-only Host may also have
    std::optional<std::string_view> auth_header; ///< the header a trusted proxy names the user in
    std::vector<address_block> trusted_proxies; ///< whose X-Forwarded-For and user header count
    std::string_view node_cookie;               ///< Set-Cookie of the page naming this console; empty: none
    std::optional<std::string_view> credential; ///< the "user:password" required, if any
    std::optional<std::string_view> viewer_credential; ///< a "user:password" that only watches
    std::vector<std::string> viewers;           ///< users named by a proxy or certificate who only watch
    std::string_view frame_ancestors = "'none'"; ///< the CSP sources that may frame the page
};

/// What answering a request depends on that its connection and client bring.
struct request_context {
    bool from_trusted_proxy = false;   ///< this connection comes from a trusted proxy
    std::string_view certificate_user; ///< the name on this connection's client certificate
    /// How long the client still waits after a wrong credential: until then
    /// a credential of its is answered 429 without being checked.
    std::chrono::steady_clock::duration login_wait{};
};

/// The answer to one request.
struct request_decision {
    enum class action {
        respond, ///< send `response`: the page, a 304, or a refusal
        upgrade, ///< hand the connection to a WebSocket session
    };
    action what = action::respond;
    response_type response;         ///< the response to send, for respond
    std::string refusal;            ///< why it was refused, for the log; empty: not logged
    bool wrong_credential = false;  ///< a credential was given and is wrong: the client must wait
    std::string user;               ///< for upgrade: who the client is (empty: unknown)
    bool writer = true;             ///< for upgrade: may type (false: a viewer, by its login)
};

/// Decides what to do with a request whose header was read in full; `page`
/// is the document served at "/". An upgrade's user is a trusted proxy's
/// header, else the client certificate's name, else the login's user name;
/// it is a viewer when it logged in with the viewer credential or its name
/// from the proxy or certificate is one of the viewers.
request_decision decide(const request_type &request, const request_policy &policy,
                        const request_context &context, const page::asset &page);

/// The answer to a request that could not be read, by the read's error: 431
/// for a header too large, 413 for a body, 400 for a malformed request;
/// nullopt when the connection failed and nothing is worth sending.
std::optional<request_decision> decide_unreadable(boost::beast::error_code error);

/// The cookie a load balancer routes a page's requests by.
inline constexpr std::string_view node_cookie_name = "pelicorn_node";

/// The Set-Cookie value that names this console `node` to the page's
/// requests (Secure when the console serves TLS).
std::string node_cookie(std::string_view node, bool secure);

/// The answer to a client that speaks plain HTTP (anything but a TLS
/// handshake) to a console that serves HTTPS: a 400 that says so, in the
/// clear, so that a person who typed http:// reads what to do.
request_decision decide_plain_on_tls();

/// The answer to a request whose client (named by a trusted proxy) holds
/// its share of connections already (`reason` says so, for the log): a 429
/// that closes the connection.
request_decision decide_too_many_connections(const request_type &request, std::string reason);

/// The answer to an upgrade that the program holding the console did not
/// admit (`reason` says why, for the log): a 403.
request_decision decide_not_admitted(const request_type &request, std::string reason);

/// Every line of a list-valued header field as one list: several lines mean
/// the same as one that joins them with commas (RFC 9110, 5.3); nullopt when
/// there is none.
std::optional<std::string> joined_field(const request_type &request, std::string_view name);

/// The log line for a refusal: "refused GET /x from PEER (404): reason".
std::string describe_refusal(const request_type &request, const request_decision &decision,
                             std::string_view peer);

} // namespace pelicorn::console
