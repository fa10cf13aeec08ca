// Feeds arbitrary bytes to the server's HTTP request handling: Beast's parser
// under the server's limits (the HTTP session's header limit, no body), then
// the checks a request goes through: loopback Host names, Basic authorization,
// the WebSocket Origin against Host and X-Forwarded-Host, and the page's
// Accept-Encoding and If-None-Match. The first input byte sets the size of the
// pieces the parser is fed in, as a network would split them.
#include "http_checks.hpp"
#include "http_session.hpp"
#include "require.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace beast = boost::beast;
namespace http = beast::http;
namespace checks = pelicorn::console::http_checks;
using pelicorn::console::http_session;

namespace {

constexpr std::string_view credential = "alice:s3cr:et";

template <class Name>
std::optional<std::string_view> field(const http::request<http::empty_body> &request, Name name) {
    const auto found = request.find(name);
    if (found == request.end()) {
        return std::nullopt;
    }
    return std::string_view(found->value().data(), found->value().size());
}

void run_checks(const http::request<http::empty_body> &request) {
    const auto authorization = field(request, http::field::authorization);
    const auto host = field(request, http::field::host);
    const auto origin = field(request, http::field::origin);
    const auto forwarded_host = field(request, std::string_view("X-Forwarded-Host"));

    checks::is_loopback_host(host.value_or(""));
    // Whatever the encoding games, only the exact credential gets in.
    if (checks::authorization_matches(authorization.value_or(""), credential)) {
        const auto decoded = checks::parse_basic_authorization(*authorization);
        require(decoded && *decoded == credential);
    }
    if (beast::websocket::is_upgrade(request)) {
        checks::origin_allowed(origin, host, forwarded_host);
    }
    checks::accepts_gzip(field(request, http::field::accept_encoding).value_or(""));
    checks::etag_matches(field(request, http::field::if_none_match).value_or(""), "\"3f2a9c\"");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t piece = std::max<std::size_t>(1, data[0]);
    const char *bytes = reinterpret_cast<const char *>(data) + 1;
    const std::size_t length = size - 1;

    http::request_parser<http::empty_body> parser;
    parser.header_limit(http_session::header_limit);
    parser.body_limit(0);

    // Like a socket read loop: bytes the parser leaves stay buffered until
    // the next piece arrives; the end of input is the peer closing.
    beast::flat_buffer buffer;
    std::size_t offset = 0;
    beast::error_code error;
    // As the session does: the header only, never a body.
    while (!error && !parser.is_header_done()) {
        if (offset == length) {
            // As Beast's read does: end of stream before any byte is no request.
            if (parser.got_some()) {
                parser.put_eof(error);
            }
            break;
        }
        const std::size_t n = std::min(piece, length - offset);
        std::copy_n(bytes + offset, n, static_cast<char *>(buffer.prepare(n).data()));
        buffer.commit(n);
        offset += n;
        std::size_t used = 1;
        while (!error && !parser.is_header_done() && buffer.size() > 0 && used > 0) {
            used = parser.put(buffer.data(), error);
            buffer.consume(used);
        }
        if (error == http::error::need_more) {
            error = {};
        }
    }
    if (parser.is_header_done()) {
        run_checks(parser.get());
    }
    return 0;
}
