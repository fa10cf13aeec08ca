// The checks made on each HTTP request before it is served: Basic
// authorization, the WebSocket Origin, and loopback Host names. Pure: they
// look at header values only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelicorn::console::http_checks {

/// Decodes standard base64 (padding optional, no whitespace); nullopt when invalid.
std::optional<std::string> decode_base64(std::string_view text);

/// The "user:password" inside an `Authorization: Basic ...` header value;
/// nullopt when the value is not Basic, not valid base64, or has no colon.
std::optional<std::string> parse_basic_authorization(std::string_view header);

/// True when the Authorization header value carries exactly this "user:password".
bool authorization_matches(std::string_view header, std::string_view credential);

/// The longest user name a proxy may give, or the viewers list may hold.
constexpr std::size_t longest_user_name = 256;

/// True when `name` can name a user: 1 to longest_user_name bytes of UTF-8
/// text without control characters or marks that turn the text's direction
/// around, as it goes into the command's environment and onto the pages (the
/// log escapes all but printable ASCII).
bool is_user_name(std::string_view name);

/// True when `user` is one of `names`, ignoring ASCII case: proxies and directories differ in how they spell the same user, and
/// a viewer must not become a writer by a capital letter.
bool is_listed_user(std::string_view user, const std::vector<std::string> &names);

/// A host and an optional port, as in a Host header; host is lower case,
/// an IPv6 address keeps its brackets.
struct host_port {
    std::string host;                 ///< lower-cased host, "[...]" for IPv6
    std::optional<std::uint16_t> port; ///< the explicit port, if any
};

/// Parses "host", "host:port", "[v6]" or "[v6]:port"; nullopt when malformed.
std::optional<host_port> parse_host(std::string_view text);

/// True when a Host header names this machine's loopback: localhost,
/// *.localhost, 127.0.0.0/8 or [::1], with an optional port.
bool is_loopback_host(std::string_view host_header);

/// True when a Host header's name (any port) is one of `allowed`: names in
/// lower case, "*.example.org" for any name below example.org.
bool is_allowed_host(std::string_view host_header, const std::vector<std::string> &allowed);

/// Whether a WebSocket upgrade may go ahead given its Origin: allowed when
/// there is no Origin; refused when it is "null" or its host[:port] matches
/// neither the Host header nor any entry of X-Forwarded-Host.
bool origin_allowed(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                    std::optional<std::string_view> forwarded_host);

/// True when an Accept-Encoding header value accepts gzip (a "gzip" or "*"
/// entry whose q is not 0, unless gzip itself is listed with q=0).
bool accepts_gzip(std::string_view accept_encoding);

/// True when an If-None-Match header value lists this strong ETag or is "*"
/// (weak comparison, as RFC 9110 asks for If-None-Match).
bool etag_matches(std::string_view if_none_match, std::string_view etag);

/// True when a Sec-WebSocket-Protocol header value lists this subprotocol.
bool offers_subprotocol(std::string_view header, std::string_view subprotocol);

/// The strong ETag of one encoding of a document: each encoding is a
/// representation of its own, so the gzip one gets a suffix inside the quotes.
std::string encoding_etag(std::string_view etag, bool gzip);

} // namespace pelicorn::console::http_checks
