/*
 * Drives the request policy without a network: a test writes a request head as text, parse turns
 * it into a Beast request, and decide weighs it against a console_state and one fixed page. The
 * decision is either an upgrade or a finished response, with a reason for the log where the
 * refusal is logged. A console_state starts without restrictions and each test adds the settings
 * it needs. The constants shared by the tests are read-only, so no test depends on another having
 * run.
 */
#include "core/http_policy.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <gtest/gtest.h>

#include <string>

namespace pc = pelicorn::console;
namespace http = boost::beast::http;

namespace {

// The compressed form is a plain marker, not real gzip data, so the body alone shows which form
// was picked and that its stored bytes were sent unchanged. The quotes are part of the ETag.
const pelicorn::page::asset document{"text/html; charset=utf-8", "<html>page</html>", "GZIP", "\"e1\""};

// The next line holds this text in base64, so a change here needs that line encoded anew, and the
// tests that expect the user "alice" changed with it.
constexpr std::string_view credential = "alice:s3cret";
constexpr std::string_view right = "Authorization: Basic YWxpY2U6czNjcmV0\r\n";   // alice:s3cret
constexpr std::string_view wrong = "Authorization: Basic YWxpY2U6d3Jvbmc=\r\n";   // alice:wrong
// Holds just what makes a request a WebSocket upgrade. Host, Origin and credential are left out so
// that each case can add, repeat or drop them.
constexpr std::string_view upgrade_headers = "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                             "Sec-WebSocket-Version: 13\r\n";

// A request as the session reads it, from its head written out.
pc::request_type parse(const std::string &head) {
    // The empty body type fits because the cases write heads alone.
    http::request_parser<http::empty_body> parser;
    boost::beast::error_code error;
    // Adds the blank line that ends a head, so callers pass header lines that each end in CRLF.
    // The text needs a name of its own because the buffer below just refers to its bytes, which
    // must live until put returns.
    const std::string text = head + "\r\n";
    parser.put(boost::asio::buffer(text), error);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has to
    // return a request.
    EXPECT_FALSE(error) << error.message() << " in " << head;
    return parser.release();
}

// The console's fixed policy, and what a request's connection adds to it.
struct console_state : pc::request_policy {
    // Tests set here what belongs to one connection: the wait left after a wrong credential,
    // whether the peer is a trusted proxy, and the user named by a certificate.
    pc::request_context context;
};

// The state serves as the policy through its base class, while its context goes in as a separate
// argument.
pc::request_decision decide(const pc::request_type &request, const console_state &state) {
    return pc::decide(request, state, state.context, document);
}

// The usual starting point, returned by value so that a test can change its copy without touching
// another's.
console_state loopback_with_credential() {
    console_state policy;
    policy.loopback_host_only = true;
    policy.credential = credential;
    return policy;
}

struct request_case {
    const char *name;
    std::string head;          ///< request line and header lines
    console_state policy; ///< the console's state
    unsigned status;           ///< 0: an upgrade
    const char *refusal;       ///< a part of the log reason ("" when not logged)
    // Comes last with a default, so a row names it just when a credential was checked and found
    // wrong. A missing credential also gives 401 but leaves this false.
    bool wrong_credential = false;
};

// The headers must each end in CRLF; parse adds the closing blank line, so a caller that added one
// would end the head too early.
std::string get(std::string_view path, std::string_view headers) {
    return "GET " + std::string(path) + " HTTP/1.1\r\n" + std::string(headers);
}

const std::string host = "Host: localhost:1998\r\n";
// Must name the same host and port as the Host line above, or the upgrades meant to pass would be
// refused with 403.
const std::string origin = "Origin: http://localhost:1998\r\n";

std::vector<request_case> request_cases() {
    // Without settings a foreign Host is fine, but a repeated or malformed one still gets 400.
    // HTTP/1.1 must send a Host here, while HTTP/1.0 may leave it out.
    const console_state open{};
    const console_state guarded = loopback_with_credential();
    console_state proxied = guarded;
    // Adds a name to the loopback rule instead of lifting it: evil.example is still refused, with
    // a reason that mentions both.
    proxied.allowed_hosts = {"console.example.org"};
    console_state waiting = guarded;
    // A wait blocks requests that carry a credential, right or wrong, with 429. One without a
    // credential still gets the ordinary 401.
    waiting.context.login_wait = std::chrono::milliseconds(1200);
    const std::string ok = host + std::string(right);
    const std::string upgrade = ok + std::string(upgrade_headers);
    // Several rows break two rules at once to show which answer wins. A wrong credential on /nope
    // gives 401, not 404, so which paths exist is told only after the login, and the upgrade row
    // without a credential gives 401 before any handshake.
    return {
        {"page", get("/", ok), guarded, 200, ""},
        {"page by its name, with a query", get("/index.html?x=1", ok), guarded, 200, ""},
        {"HEAD of the page", "HEAD / HTTP/1.1\r\n" + ok, guarded, 200, ""},
        {"other method on the page", "POST / HTTP/1.1\r\n" + ok, guarded, 405, "method not allowed"},
        {"unknown path, not logged", get("/nope", ok), guarded, 404, ""},
        {"upgrade", get("/ws", upgrade + origin), guarded, 0, ""},
        {"WebSocket path without an upgrade", get("/ws", ok), guarded, 426, "not a WebSocket upgrade"},
        {"foreign Origin", get("/ws", upgrade + "Origin: http://evil.example\r\n"), guarded, 403,
         "Origin \"http://evil.example\" does not match"},
        {"Origin named by a second X-Forwarded-Host line",
         get("/ws", upgrade + "Origin: https://proxy.example\r\nX-Forwarded-Host: a.example\r\n"
                              "X-Forwarded-Host: proxy.example\r\n"),
         guarded, 0, ""},
        // Host.
        {"foreign Host on loopback", get("/", "Host: evil.example\r\n" + std::string(right)),
         guarded, 403, "Host \"evil.example\" is not a loopback name"},
        {"foreign Host elsewhere", get("/", "Host: console.example\r\n"), open, 200, ""},
        {"allowed Host on loopback", get("/", "Host: console.example.org:8089\r\n" + std::string(right)),
         proxied, 200, ""},
        {"allowed Host's Origin", get("/ws", "Host: console.example.org\r\n" + std::string(right) +
                                                 std::string(upgrade_headers) + "Origin: https://console.example.org\r\n"),
         proxied, 0, ""},
        {"Host not allowed", get("/", "Host: evil.example\r\n" + std::string(right)), proxied, 403,
         "Host \"evil.example\" is not a loopback name nor an allowed host"},
        {"two Hosts", get("/", ok + "Host: evil.example\r\n"), guarded, 400, "more than one Host"},
        {"two equal Hosts", get("/", ok + host), open, 400, "more than one Host"},
        {"Host joined from two", get("/", "Host: localhost, evil.example\r\n"), open, 400,
         "is not a host name"},
        {"Host joined without a space", get("/", "Host: localhost,evil.example\r\n"), open, 400,
         "is not a host name"},
        {"Host with a path", get("/", "Host: localhost/x\r\n"), open, 400, "is not a host name"},
        {"no Host in HTTP/1.1", get("/", ""), open, 400, "no Host header"},
        {"no Host in HTTP/1.0", "GET / HTTP/1.0\r\n", open, 200, ""},
        {"no Host in HTTP/1.0 on loopback", "GET / HTTP/1.0\r\n" + std::string(right), guarded,
         403, "not a loopback name"},
        {"two Origins", get("/ws", upgrade + origin + "Origin: http://evil.example\r\n"), guarded,
         400, "more than one Origin"},
        // The credential.
        {"no credential", get("/", host), guarded, 401, "no credentials"},
        {"wrong credential", get("/", host + std::string(wrong)), guarded, 401,
         "wrong credentials", true},
        {"not Basic", get("/", host + "Authorization: Bearer x\r\n"), guarded, 401,
         "wrong credentials", true},
        {"two Authorizations, the right one first", get("/", ok + std::string(wrong)), guarded,
         400, "more than one Authorization"},
        {"credential before the path", get("/nope", host + std::string(wrong)), guarded, 401,
         "wrong credentials", true},
        {"credential before the upgrade", get("/ws", host + std::string(upgrade_headers) + origin),
         guarded, 401, "no credentials"},
        // While the address waits after a wrong credential, no credential is checked.
        {"the right credential while waiting", get("/", ok), waiting, 429,
         "while its address waits after a wrong one"},
        {"a wrong credential while waiting", get("/ws", host + std::string(wrong)), waiting, 429,
         "while its address waits after a wrong one"},
        {"no credential while waiting", get("/", host), waiting, 401, "no credentials"},
        // Order: an unsound header first, then Host, then the credential.
        {"two Hosts without a credential", get("/", host + "Host: evil.example\r\n"), guarded, 400,
         "more than one Host"},
        {"foreign Host without a credential", get("/", "Host: evil.example\r\n"), guarded, 403,
         "not a loopback name"},
    };
}

} // namespace

TEST(RequestPolicy, DecidesEachRequest) {
    for (const request_case &c : request_cases()) {
        // Adds the row's name to any failure below, as all rows share the same assertions.
        SCOPED_TRACE(c.name);
        const pc::request_decision decision = decide(parse(c.head), c.policy);
        // An upgrade carries no response to examine, so the row ends here; the checks below are
        // for finished responses.
        if (c.status == 0) {
            EXPECT_EQ(decision.what, pc::request_decision::action::upgrade);
            continue;
        }
        ASSERT_EQ(decision.what, pc::request_decision::action::respond);
        EXPECT_EQ(decision.response.result_int(), c.status);
        EXPECT_EQ(decision.response[http::field::server], "pelicorn");
        // An empty reason means nothing to log. That covers the served page and also the 404,
        // which is a refusal but is kept out of the log.
        if (*c.refusal == '\0') {
            EXPECT_EQ(decision.refusal, "");
        } else {
            // Looks for a part of the reason, so the wording around it may change without breaking
            // the row.
            EXPECT_NE(decision.refusal.find(c.refusal), std::string::npos) << decision.refusal;
        }
        EXPECT_EQ(decision.wrong_credential, c.wrong_credential);
        if (c.status == 400) {
            // A request read differently elsewhere leaves the connection untrusted.
            EXPECT_FALSE(decision.response.keep_alive());
        }
    }
}

// Retry-After counts in whole seconds, so 1200 ms is rounded up to 2. Rounded down to 1, it would
// send the client back 200 ms before the wait is over.
TEST(RequestPolicy, AWaitingAddressIsToldHowLongInWholeSeconds) {
    console_state policy = loopback_with_credential();
    policy.context.login_wait = std::chrono::milliseconds(1200);
    const auto decision = decide(parse(get("/", host + std::string(right))), policy);
    EXPECT_EQ(decision.response[http::field::retry_after], "2");
    EXPECT_FALSE(decision.wrong_credential) << "nothing was checked";
}

// The values are joined by a bare comma in the order of their lines, and the space inside the
// first one stays as sent. A field that is absent gives no value, not an empty string.
TEST(RequestPolicy, JoinsAListSplitOverHeaderLines) {
    const auto request = parse(get("/ws", host + "Sec-WebSocket-Protocol: a, b\r\n"
                                                 "Sec-WebSocket-Protocol: pelicorn.2\r\n"));
    EXPECT_EQ(pc::joined_field(request, "Sec-WebSocket-Protocol"), "a, b,pelicorn.2");
    EXPECT_EQ(pc::joined_field(request, "X-Forwarded-Host"), std::nullopt);
}

TEST(RequestPolicy, RefusalsSayWhatToDo) {
    const console_state policy = loopback_with_credential();
    const auto unauthorized = decide(parse(get("/", host)), policy);
    EXPECT_EQ(unauthorized.response[http::field::www_authenticate],
              "Basic realm=\"pelicorn\", charset=\"UTF-8\"");
    // Keeps a cache from storing the 401 and showing it again after the user has logged in.
    EXPECT_EQ(unauthorized.response[http::field::cache_control], "no-store");
    EXPECT_TRUE(unauthorized.response.keep_alive()); // a browser asks again on it
    const auto method = decide(parse("DELETE / HTTP/1.1\r\n" + host + std::string(right)),
                                   policy);
    // A 405 has to list the methods the path does take, just as the 426 below names the protocol
    // to upgrade to.
    EXPECT_EQ(method.response[http::field::allow], "GET, HEAD");
    const auto no_upgrade = decide(parse(get("/ws", host + std::string(right))), policy);
    EXPECT_EQ(no_upgrade.response[http::field::upgrade], "websocket");
    const auto head = decide(parse("HEAD /nope HTTP/1.1\r\n" + host + std::string(right)),
                                 policy);
    // A HEAD answer must not have a body. This refusal gives its length as 0, unlike HEAD of the
    // page, which gives the length that GET would send.
    EXPECT_EQ(head.response.body().size(), 0u);
    EXPECT_EQ(head.response[http::field::content_length], "0");
}

TEST(RequestPolicy, ServesThePageInTheEncodingAsked) {
    const console_state policy{};
    const auto plain = decide(parse(get("/", host)), policy);
    EXPECT_EQ(std::string_view(plain.response.body().data(), plain.response.body().size()),
              document.identity);
    EXPECT_EQ(plain.response[http::field::etag], "\"e1\"");
    // Beast returns an empty string for a field that is not there, so this holds when no
    // Content-Encoding is sent.
    EXPECT_EQ(plain.response[http::field::content_encoding], "");

    const auto gzip = decide(parse(get("/", host + "Accept-Encoding: br, gzip\r\n")), policy);
    EXPECT_EQ(std::string_view(gzip.response.body().data(), gzip.response.body().size()), "GZIP");
    EXPECT_EQ(gzip.response[http::field::content_encoding], "gzip");
    // Made from the stored "e1" by adding the suffix inside the quotes, so the two forms can be
    // cached side by side.
    EXPECT_EQ(gzip.response[http::field::etag], "\"e1-gzip\"");

    const auto head = decide(parse("HEAD / HTTP/1.1\r\n" + host), policy);
    EXPECT_EQ(head.response.body().size(), 0u);
    // The length is that of the identity form, as this request did not ask for gzip, although no
    // bytes of it are sent.
    EXPECT_EQ(head.response[http::field::content_length], std::to_string(document.identity.size()));

    // The identity ETag does not validate the gzip form, and the other way round.
    const auto fresh = decide(parse(get("/", host + "If-None-Match: \"e1\"\r\n")), policy);
    EXPECT_EQ(fresh.response.result(), http::status::not_modified);
    const auto stale = decide(
        parse(get("/", host + "If-None-Match: \"e1\"\r\nAccept-Encoding: gzip\r\n")), policy);
    // The client holds the identity form but now accepts gzip, whose tag is "e1-gzip". The tags
    // differ, so the page is sent in full instead of a 304.
    EXPECT_EQ(stale.response.result(), http::status::ok);
}

// When the parser fails there is no request to decide on, so the answer comes from the error
// alone: 431 for a head too large, 413 for a body too large or not expected, 400 for bad syntax.
TEST(RequestPolicy, UnreadableRequests) {
    const struct {
        http::error error;
        unsigned status;
    } cases[] = {
        {http::error::header_limit, 431},   {http::error::body_limit, 413},
        {http::error::unexpected_body, 413}, {http::error::bad_target, 400},
        {http::error::bad_field, 400},       {http::error::bad_version, 400},
    };
    for (const auto &c : cases) {
        const auto decision = pc::decide_unreadable(c.error);
        // ASSERT, because the lines below dereference the optional.
        ASSERT_TRUE(decision) << c.status;
        EXPECT_EQ(decision->response.result_int(), c.status);
        // After a parse error it is unclear where the next request would start, so the connection
        // cannot be used again.
        EXPECT_FALSE(decision->response.keep_alive());
        EXPECT_NE(decision->refusal, "");
    }
    // A reset connection has no one left to read an answer, so there is no decision at all.
    EXPECT_FALSE(pc::decide_unreadable(boost::asio::error::connection_reset));
}

// The user: a trusted proxy's header, else the credential's user name; the
// header from anyone else is refused, and a proxy's request without it needs
// the credential.
TEST(RequestPolicy, IdentifiesTheUser) {
    // Carries no credential and no user header, so each row shows exactly what identity it adds.
    const std::string upgrade = get("/ws", host + std::string(upgrade_headers) + origin);
    const std::string named = "X-Forwarded-User: ann@example.org\r\n";
    console_state proxied;
    proxied.loopback_host_only = true;
    // Lower case on purpose against the X-Forwarded-User that the requests send: field names match
    // in any letter case, and the reasons quote the name as it is set here.
    proxied.auth_header = "x-forwarded-user";
    proxied.context.from_trusted_proxy = true;
    // Differs from proxied just in the peer's address, so the 403 for a named user comes from who
    // sent the header, not from what it says.
    console_state direct = proxied;
    direct.context.from_trusted_proxy = false;
    console_state proxied_with_credential = proxied;
    proxied_with_credential.credential = credential;
    const struct {
        const char *name;
        std::string head;
        console_state policy;
        unsigned status; // 0: upgrade
        // Read in two ways: for an upgrade it is the exact user, otherwise a part of the reason.
        // The Latin-1 row expects its byte e9 written out as \xe9, which keeps raw bytes out of
        // the log.
        const char *user_or_refusal;
    } cases[] = {
        {"named by the proxy", upgrade + named, proxied, 0, "ann@example.org"},
        {"named by the proxy, credential not needed", upgrade + named, proxied_with_credential, 0,
         "ann@example.org"},
        {"named by anyone else", upgrade + named, direct, 403,
         "x-forwarded-user header from an address that is not a trusted proxy"},
        {"named twice", upgrade + named + named, proxied, 400, "more than one x-forwarded-user"},
        {"named in UTF-8", upgrade + "X-Forwarded-User: Jos\xc3\xa9\r\n", proxied, 0,
         "Jos\xc3\xa9"},
        {"named in Latin-1", upgrade + "X-Forwarded-User: Jos\xe9\r\n", proxied, 400,
         "header \"Jos\\xe9\" is not a user name"},
        {"not named, no credential set", upgrade, proxied, 401, "no x-forwarded-user header"},
        {"not named, credential given", upgrade + std::string(right), proxied_with_credential, 0,
         "alice"},
        {"not named, credential wrong", upgrade + std::string(wrong), proxied_with_credential,
         401, "wrong credentials"},
        {"not named, directly, no credential set", upgrade, direct, 401, "no x-forwarded-user"},
        {"credential alone", upgrade + std::string(right), loopback_with_credential(), 0, "alice"},
        {"no identity settings", upgrade, console_state{}, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const pc::request_decision decision = decide(parse(c.head), c.policy);
        if (c.status == 0) {
            ASSERT_EQ(decision.what, pc::request_decision::action::upgrade) << decision.refusal;
            EXPECT_EQ(decision.user, c.user_or_refusal);
        } else {
            EXPECT_EQ(decision.response.result_int(), c.status);
            EXPECT_NE(decision.refusal.find(c.user_or_refusal), std::string::npos)
                << decision.refusal;
        }
    }
}

// The role: the viewers' login, or a name from the proxy or certificate in
// the viewers list, only watches; a client holding both kinds of word gets
// the lesser. Nothing else the client sends picks it.
TEST(RequestPolicy, TellsViewersFromWritersByTheirLogin) {
    const std::string upgrade = get("/ws", host + std::string(upgrade_headers) + origin);
    // Takes text already in base64, so each row's encoded pair has to be made by hand.
    const auto login = [](const char *base64) {
        return "Authorization: Basic " + std::string(base64) + "\r\n";
    };
    const std::string viewer = login("Ym9iOndhdGNo");              // bob:watch
    console_state logins = loopback_with_credential();
    logins.viewer_credential = "bob:watch";
    logins.viewers = {"ann@example.org", "Carol Smith"};
    console_state waiting = logins;
    waiting.context.login_wait = std::chrono::seconds(2);
    console_state proxied = logins;
    proxied.auth_header = "x-forwarded-user";
    proxied.context.from_trusted_proxy = true;
    // Starts from an empty state, not from logins, to show that a certificate's name is enough
    // when no credential is set.
    console_state certified;
    certified.loopback_host_only = true;
    certified.viewers = logins.viewers;
    certified.context.certificate_user = "carol smith";
    console_state certified_with_logins = logins;
    // Dave is not in the viewers list, so the login settles the role while the certificate still
    // gives the name: with bob's login he only watches, with alice's he may write.
    certified_with_logins.context.certificate_user = "Dave";
    const struct {
        const char *name;
        std::string head;
        console_state policy;
        unsigned status; // 0: upgrade
        const char *user;
        // Compared for upgrades alone, like user, so the values in the 200, 401 and 429 rows have
        // no effect. The rows that mix one login's name with the other's password show that a pair
        // must match as a whole.
        bool writer;
    } cases[] = {
        {"the writers' login", upgrade + std::string(right), logins, 0, "alice", true},
        {"the viewers' login", upgrade + viewer, logins, 0, "bob", false},
        {"the viewers' login, asking to write", upgrade + viewer + "X-Role: writer\r\n", logins, 0,
         "bob", false},
        {"the viewers' login gets the page", get("/", host + viewer), logins, 200, "", true},
        {"the viewer's name, the writers' password", upgrade + login("Ym1uVvVuU4AzxX=="), logins,
         401, "", true},
        {"the writer's name, the viewers' password", upgrade + login("YWinN7B6d1A8P2q="), logins,
         401, "", true},
        {"both wrong", upgrade + login("Ym9iOndyb25n"), logins, 401, "", true},
        {"the viewers' login while waiting", upgrade + viewer, waiting, 429, "", true},
        {"a proxy's listed user, in other letters", upgrade + "X-Forwarded-User: Ann@Example.ORG\r\n",
         proxied, 0, "Ann@Example.ORG", false},
        {"a proxy's other user", upgrade + "X-Forwarded-User: alice\r\n", proxied, 0, "alice", true},
        {"a listed certificate", upgrade, certified, 0, "carol smith", false},
        {"an unlisted certificate, the viewers' login", upgrade + viewer, certified_with_logins, 0,
         "Dave", false},
        {"an unlisted certificate, the writers' login", upgrade + std::string(right),
         certified_with_logins, 0, "Dave", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const pc::request_decision decision = decide(parse(c.head), c.policy);
        if (c.status == 0) {
            ASSERT_EQ(decision.what, pc::request_decision::action::upgrade) << decision.refusal;
            EXPECT_EQ(decision.user, c.user);
            EXPECT_EQ(decision.writer, c.writer);
        } else {
            EXPECT_EQ(decision.response.result_int(), c.status) << decision.refusal;
            // Holds because each 401 row here sends a credential that fails. A new row without any
            // credential would also give 401 but leave the flag false, and would need its own
            // expectation.
            EXPECT_EQ(decision.wrong_credential, c.status == 401);
        }
    }
}

TEST(RequestPolicy, ThePageNamesItsConsoleInACookie) {
    console_state policy;
    // The second argument is true here and the cookie ends in Secure, which makes a browser send
    // it back over HTTPS alone.
    const std::string cookie = pc::node_cookie("console-a", true);
    EXPECT_EQ(cookie, "pelicorn_node=console-a; Path=/; HttpOnly; SameSite=Lax; Secure");
    // The policy takes the finished header value, which the page's response repeats unchanged.
    policy.node_cookie = cookie;
    EXPECT_EQ(decide(parse(get("/", host)), policy).response[http::field::set_cookie],
              cookie);
    // Only the page: a refusal names no console.
    EXPECT_EQ(decide(parse(get("/nope", host)), policy).response.count(http::field::set_cookie), 0u);
}

TEST(RequestPolicy, PlainHttpOnTheTlsPortIsToldToUseHttps) {
    const auto decision = pc::decide_plain_on_tls();
    EXPECT_EQ(decision.response.result_int(), 400);
    EXPECT_FALSE(decision.response.keep_alive());
    const auto body = decision.response.body();
    EXPECT_NE(std::string_view(body.data(), body.size()).find("https://"), std::string::npos);
}

TEST(RequestPolicy, DescribesRefusalsInOneSafeLine) {
    const auto request = parse(get("/a%0a\\?q", "Host: evil\xff\r\n"));
    // The request has no credential either, yet the answer is 400: a Host that cannot be read is
    // refused before the loopback rule and the login are looked at.
    const auto decision = decide(request, loopback_with_credential());
    EXPECT_EQ(pc::describe_refusal(request, decision, "1.2.3.4:5"),
              "refused GET /a%0a\\x5c from 1.2.3.4:5 (400): Host \"evil\\xff\" is not a host "
              "name");
}
