// Feeds arbitrary bytes to the server's HTTP request handling: Beast's parser
// under the server's limits (the request policy's header limit, no body), then
// the request policy's decision and admission's, under every combination of
// the console's state, with what each decision promises checked. The first input byte sets
// the size of the pieces the parser is fed in, as a network would split them.
#include "core/admission.hpp"
#include "core/address.hpp"
#include "core/http_checks.hpp"
#include "core/http_policy.hpp"
#include "require.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace beast = boost::beast;
namespace http = beast::http;
namespace checks = pelicorn::console::http_checks;
namespace pc = pelicorn::console;

namespace {

constexpr std::string_view credential = "alice:s3cr:et";
const pelicorn::page::asset document{"text/html", "<html></html>", "gzip", "\"3f2a9c\""};

std::string_view field(const pc::request_type &request, http::field name) {
    const auto found = request.find(name);
    return found == request.end() ? std::string_view() : std::string_view(found->value());
}

bool is_printable(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

void check_decision(const pc::request_type &request, const pc::request_policy &policy) {
    const pc::request_decision decision = pc::decide(request, policy, {}, document);
    const unsigned status = decision.response.result_int();
    const bool let_in = decision.what == pc::request_decision::action::upgrade || status == 200 ||
                        status == 304;
    require(is_printable(decision.refusal));
    require(is_printable(pc::describe_refusal(request, decision, "peer")));
    require(!decision.wrong_credential || status == 401);
    require(status != 400 || !decision.response.keep_alive());
    if (!let_in) {
        return;
    }
    // What is let in was read one way only.
    require(request.count(http::field::host) <= 1 &&
            request.count(http::field::authorization) <= 1 &&
            request.count(http::field::origin) <= 1);
    require(!policy.loopback_host_only || checks::is_loopback_host(field(request, http::field::host)));
    // Whatever the encoding games, only the exact credential gets in.
    if (policy.credential) {
        const auto decoded =
            checks::parse_basic_authorization(field(request, http::field::authorization));
        require(decoded && *decoded == credential);
    }
    if (decision.what == pc::request_decision::action::upgrade) {
        require(beast::websocket::is_upgrade(request));
    }
}

// Through admission too, from a trusted proxy whose clients may each hold
// one connection, one of them held already: whatever X-Forwarded-For says,
// the client it yields is counted, and logged in one safe line.
void check_admission(const pc::request_type &request, const pc::request_policy &policy) {
    static const auto counter =
        std::make_shared<pc::connection_counter>(pc::connection_limits{1, 0});
    static const pc::login_throttle logins;
    static pc::connection_slot held;
    if (counter->open("192.0.2.1") == 0) {
        counter->admit("192.0.2.1", 1000, held);
    }
    const pc::peer_info proxy{"10.0.0.9:1", "10.0.0.9", "10.0.0.9", true};
    pc::connection_slot slot;
    require(counter->admit(proxy.client, 1000, slot, true) == pc::connection_counter::refusal::none);
    const pc::request_admission admitted = pc::admit_request(
        request, policy, {proxy, "", slot, logins, pc::login_throttle::clock::now()}, document);
    require(!admitted.log || (is_printable(admitted.log->line) &&
                              admitted.log->client == admitted.client.client));
    require(!admitted.count_against || *admitted.count_against == admitted.client.client);
    require(admitted.count_against || admitted.client.client == proxy.client ||
            admitted.decision.response.result_int() == 429);
    require(admitted.client.client != "192.0.2.1" || !admitted.count_against);
}

void run_checks(const pc::request_type &request) {
    for (unsigned state = 0; state < 4; ++state) {
        pc::request_policy policy;
        policy.loopback_host_only = state & 1;
        policy.credential = (state & 2) ? std::optional<std::string_view>(credential) : std::nullopt;
        policy.trusted_proxies = {*pc::parse_address_block("10.0.0.0/8")};
        check_decision(request, policy);
        check_admission(request, policy);
    }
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
    parser.header_limit(pc::header_limit);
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
    } else if (error) {
        const auto refusal = pc::decide_unreadable(error);
        require(!refusal || !refusal->response.keep_alive());
    }
    return 0;
}
