// Decides the answer to one HTTP request from the request and the console's
// policy: which checks it passes (header sanity, Host, credential, method and
// path, Origin) and what is sent back. Pure: the HTTP session
// carries the decision out; the unit tests and the fuzzer call it directly.
#pragma once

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

/// What answering a request depends on besides the request itself.
struct request_policy {
    bool loopback_host_only = false;            ///< Host must name loopback (against DNS rebinding)
    std::optional<std::string_view> credential; ///< the "user:password" required, if any
    /// How long the client still waits after a wrong credential: until then
    /// a credential of its is answered 429 without being checked.
    std::chrono::steady_clock::duration login_wait{};
    std::string_view frame_ancestors = "'none'"; ///< the CSP sources that may frame the page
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
};

/// Decides what to do with a request whose header was read in full; `page`
/// is the document served at "/".
request_decision decide(const request_type &request, const request_policy &policy,
                        const page::asset &page);

/// The answer to a request that could not be read, by the read's error: 431
/// for a header too large, 413 for a body, 400 for a malformed request;
/// nullopt when the connection failed and nothing is worth sending.
std::optional<request_decision> decide_unreadable(boost::beast::error_code error);

/// Every line of a list-valued header field as one list: several lines mean
/// the same as one that joins them with commas (RFC 9110, 5.3); nullopt when
/// there is none.
std::optional<std::string> joined_field(const request_type &request, std::string_view name);

/// The log line for a refusal: "refused GET /x from PEER (404): reason".
std::string describe_refusal(const request_type &request, const request_decision &decision,
                             std::string_view peer);

} // namespace pelicorn::console
