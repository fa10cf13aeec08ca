/*
 * Calls the header checks directly with literal values and compares their answers, with no socket,
 * parser or shared state, so the tests can run alone and in any order. The parsing functions
 * return an optional, where empty means the value was refused. The tables pair accepted spellings
 * with near misses that must fail, and each loop streams its input into the message, as the
 * failing line alone would not tell the row.
 */
#include "core/http_checks.hpp"

#include <gtest/gtest.h>

namespace checks = pelicorn::console::http_checks;

// Each base64 character carries six bits. YQ has twelve, one byte and four spare, so it gives "a"
// with or without its padding; a lone Y has less than a byte and is refused. Empty input decodes
// to empty text, which is not the same as a refusal.
TEST(Base64, Decodes) {
    EXPECT_EQ(checks::decode_base64("dXNlcjpwYXNz"), "user:pass");
    EXPECT_EQ(checks::decode_base64("YQ=="), "a");
    EXPECT_EQ(checks::decode_base64("YQ"), "a");
    EXPECT_EQ(checks::decode_base64("YWI="), "ab");
    EXPECT_EQ(checks::decode_base64(""), "");
    EXPECT_FALSE(checks::decode_base64("Y"));
    EXPECT_FALSE(checks::decode_base64("dXNl cjpw"));
    EXPECT_FALSE(checks::decode_base64("dXNl*jpw"));
}

// The scheme matches in any letter case and spaces around the credential are dropped, but at least
// one must follow the scheme. The user name may be empty as long as the colon is there.
TEST(BasicAuthorization, Parses) {
    EXPECT_EQ(checks::parse_basic_authorization("Basic dXNlcjpwYXNz"), "user:pass");
    EXPECT_EQ(checks::parse_basic_authorization("basic   dXNlcjpwYXNz  "), "user:pass");
    EXPECT_EQ(checks::parse_basic_authorization("BASIC OnNlY3JldA=="), ":secret");
    EXPECT_FALSE(checks::parse_basic_authorization("Bearer dXNlcjpwYXNz"));
    EXPECT_FALSE(checks::parse_basic_authorization("BasicdXNlcjpwYXNz"));
    EXPECT_FALSE(checks::parse_basic_authorization("Basic"));
    EXPECT_FALSE(checks::parse_basic_authorization("Basic dXNlcg=="));  // "user": no colon
    EXPECT_FALSE(checks::parse_basic_authorization("Basic !!!!"));
    EXPECT_FALSE(checks::parse_basic_authorization(""));
}

// The whole pair must match, letter case included. The third and fourth lines hold "user:passx"
// and "user:pas", so a comparison that stopped at the shorter text would fail here.
TEST(BasicAuthorization, Matches) {
    EXPECT_TRUE(checks::authorization_matches("Basic dXNlcjpwYXNz", "user:pass"));
    EXPECT_FALSE(checks::authorization_matches("Basic dXNlcjpwYXNz", "user:pasS"));
    EXPECT_FALSE(checks::authorization_matches("Basic dXNlcjpwYXNzeA==", "user:pass"));
    EXPECT_FALSE(checks::authorization_matches("Basic dXNlcjpwYXM=", "user:pass"));
    EXPECT_FALSE(checks::authorization_matches("", "user:pass"));
    EXPECT_FALSE(checks::authorization_matches("Basic Og==", "user:pass")); // ":"
}

// A user name reaches the command's environment and every page as it is,
// so it is text a page can show: UTF-8 without controls, NULs or marks that
// reverse the text around it, of a bounded length.
TEST(UserName, IsPrintableUtf8OfBoundedLength) {
    const struct {
        // A view, so that the row with a NUL can give its length of 6; read as a C string it would
        // end at the NUL and test the plain name "gu" instead.
        std::string_view name;
        bool accepted;
    } cases[] = {
        {"ann@example.org", true},
        {"Ann Example (Ops)", true},
        {"zo\xc3\xab", true},              // zoë
        {"\xe7\x8e\x8b\xe8\x8a\xb3", true}, // 王芳
        {"\xf0\x9f\xa6\x89", true},         // an emoji, four bytes
        {"", false},
        {std::string_view("gu\0est", 6), false},
        {"gu\x01est", false},
        {"guest\x7f", false},
        {"\xc2\x9b" "31m", false},          // a C1 control
        {"zo\xeb", false},                  // Latin-1, not UTF-8
        {"\xc0\xaf", false},                // an overlong "/"
        {"\xed\xa0\x80", false},            // a UTF-16 surrogate
        {"ann\xe2\x80\xae" "retirw", false}, // right-to-left override
        {"ann\xe2\x81\xa6", false},          // left-to-right isolate
    };
    for (const auto &c : cases) {
        EXPECT_EQ(checks::is_user_name(c.name), c.accepted) << c.name;
    }
    // The limit is inclusive: a name of exactly the longest length passes, one more byte fails.
    EXPECT_TRUE(checks::is_user_name(std::string(checks::longest_user_name, 'a')));
    EXPECT_FALSE(checks::is_user_name(std::string(checks::longest_user_name + 1, 'a')));
}

// The host comes back in one form to compare: lower case, and an IPv6 address shortened but still
// in its brackets. A missing port stays empty instead of turning into a default.
TEST(Host, Parses) {
    auto parsed = checks::parse_host("Example.COM:8080");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->host, "example.com");
    EXPECT_EQ(parsed->port, 8080);
    parsed = checks::parse_host("[::1]");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->host, "[::1]");
    EXPECT_FALSE(parsed->port);
    parsed = checks::parse_host("[0:0:0:0:0:0:0:1]:99");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->host, "[::1]");
    EXPECT_EQ(parsed->port, 99);
    for (const char *bad : {"", ":80", "host:", "host:99999", "host:8a", "[::1", "[zz]",
                            "[::1]x", "ho st", "a/b", "host:80:90", "a,b", "a, b"}) {
        EXPECT_FALSE(checks::parse_host(bad)) << bad;
    }
}

TEST(Host, Loopback) {
    for (const char *good : {"localhost", "LOCALHOST:1998", "localhost.", "app.localhost",
                             "a.b.localhost:8080", "127.0.0.1", "127.0.0.1:1998",
                             "127.1.2.3:80", "[::1]", "[::1]:1998", "[0::1]"}) {
        EXPECT_TRUE(checks::is_loopback_host(good)) << good;
    }
    // A loopback name inside a longer one does not count, and a bad port spoils a good name.
    // 127.1, 2130706433 (127 * 2^24 + 1) and 0x7f.0.0.1 are refused too, though some resolvers
    // read them as 127.0.0.1.
    for (const char *bad : {"", "example.com", "localhost.example.com", "evil-localhost",
                            "127.0.0.1.nip.io", "128.0.0.1", "0.0.0.0", "[::]", "10.0.0.1:80",
                            "127.1", "2130706433", "0x7f.0.0.1", "localhost:99999",
                            "[::ffff:7f00:1]x"}) {
        EXPECT_FALSE(checks::is_loopback_host(bad)) << bad;
    }
}

// A "*." entry takes one or more labels before its suffix: a.b.lan matches *.lan, but lan has no
// label and xlan no dot. Port and trailing dot play no part in the match, yet a port out of range
// still refuses the host.
TEST(Host, Allowed) {
    const std::vector<std::string> allowed{"console.example.org", "*.lan"};
    for (const char *good : {"console.example.org", "CONSOLE.example.org:8089",
                             "console.example.org.", "box.lan", "a.b.lan:443"}) {
        EXPECT_TRUE(checks::is_allowed_host(good, allowed)) << good;
    }
    for (const char *bad : {"", "example.org", "evil-console.example.org", "console.example.org.evil",
                            "lan", "xlan", "box.lan.evil", "box.lan:99999", "a b.lan"}) {
        EXPECT_FALSE(checks::is_allowed_host(bad, allowed)) << bad;
    }
    EXPECT_FALSE(checks::is_allowed_host("console.example.org", {}));
}

TEST(Origin, Table) {
    struct row {
        const char *origin;        // nullptr: absent
        const char *host;          // nullptr: absent
        const char *forwarded;     // nullptr: absent
        bool allowed;
    };
    const row rows[] = {
        {nullptr, "127.0.0.1:1998", nullptr, true},
        {nullptr, nullptr, nullptr, true},
        {"http://127.0.0.1:1998", "127.0.0.1:1998", nullptr, true},
        {"http://LOCALHOST:1998", "localhost:1998", nullptr, true},
        {"http://localhost:1998/", "localhost:1998", nullptr, true},
        {"http://example.com", "example.com", nullptr, true},
        {"http://example.com", "example.com:80", nullptr, true},
        {"https://example.com", "example.com:443", nullptr, true},
        {"https://example.com:443", "example.com", nullptr, true},
        {"http://[::1]:1998", "[::1]:1998", nullptr, true},
        {"https://proxy.example", "127.0.0.1:1998", "proxy.example", true},
        {"https://proxy.example", "127.0.0.1:1998", "other.example, proxy.example", true},
        {"null", "127.0.0.1:1998", nullptr, false},
        {"http://evil.example", "127.0.0.1:1998", nullptr, false},
        {"http://127.0.0.1:1999", "127.0.0.1:1998", nullptr, false},
        {"http://example.com", "example.com:8080", nullptr, false},
        {"https://example.com", "example.com:80", nullptr, false},
        {"http://127.0.0.1:1998", nullptr, nullptr, false},
        {"http://127.0.0.1:1998/path", "127.0.0.1:1998", nullptr, false},
        {"http://user@127.0.0.1:1998", "127.0.0.1:1998", nullptr, false},
        {"127.0.0.1:1998", "127.0.0.1:1998", nullptr, false},
        {"", "127.0.0.1:1998", nullptr, false},
        {"https://evil.example", "127.0.0.1:1998", "proxy.example", false},
    };
    for (const row &r : rows) {
        // Keeps an absent header apart from an empty one: no Origin is allowed, an empty Origin is
        // refused.
        auto optional = [](const char *text) {
            return text ? std::optional<std::string_view>(text) : std::nullopt;
        };
        EXPECT_EQ(checks::origin_allowed(optional(r.origin), optional(r.host),
                                         optional(r.forwarded)),
                  r.allowed)
            << (r.origin ? r.origin : "(none)") << " / " << (r.host ? r.host : "(none)");
    }
}

TEST(Encoding, AcceptsGzip) {
    for (const char *yes : {"gzip", "gzip, deflate, br", "deflate, GZIP;q=0.5", "*", "br, *;q=1",
                            "x-gzip"}) {
        EXPECT_TRUE(checks::accepts_gzip(yes)) << yes;
    }
    // A weight of zero is a refusal however it is written, and gzip's own entry outranks "*", even
    // when "*" comes first.
    for (const char *no : {"", "identity", "deflate, br", "gzip;q=0", "gzip; q=0.000",
                           "*;q=0", "*, gzip;q=0", "gzipx"}) {
        EXPECT_FALSE(checks::accepts_gzip(no)) << no;
    }
}

// The header may be a list or "*", and a W/ prefix is ignored. The quotes belong to the tag, so a
// bare abc does not match.
TEST(ETag, Matches) {
    EXPECT_TRUE(checks::etag_matches("\"abc\"", "\"abc\""));
    EXPECT_TRUE(checks::etag_matches("\"x\", \"abc\"", "\"abc\""));
    EXPECT_TRUE(checks::etag_matches("W/\"abc\"", "\"abc\""));
    EXPECT_TRUE(checks::etag_matches(" * ", "\"abc\""));
    EXPECT_FALSE(checks::etag_matches("\"abd\"", "\"abc\""));
    EXPECT_FALSE(checks::etag_matches("abc", "\"abc\""));
    EXPECT_FALSE(checks::etag_matches("", "\"abc\""));
}

// The suffix goes inside the closing quote, which keeps the tag well formed and stops a cached
// copy in one encoding from standing for the other.
TEST(ETag, DiffersByEncoding) {
    EXPECT_EQ(checks::encoding_etag("\"abc\"", false), "\"abc\"");
    EXPECT_EQ(checks::encoding_etag("\"abc\"", true), "\"abc-gzip\"");
    EXPECT_FALSE(checks::etag_matches("\"abc\"", checks::encoding_etag("\"abc\"", true)));
}
