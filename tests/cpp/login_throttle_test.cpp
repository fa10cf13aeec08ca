#include "core/address.hpp"
#include "core/login_throttle.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace pc = pelicorn::console;
using namespace std::chrono_literals;
using clock_type = pc::login_throttle::clock;

namespace {

const clock_type::time_point start{};

std::vector<clock_type::duration> failures(pc::login_throttle &throttle, std::string_view client,
                                           int count, clock_type::time_point at) {
    std::vector<clock_type::duration> delays;
    for (int i = 0; i < count; ++i) {
        delays.push_back(throttle.failure(client, at));
    }
    return delays;
}

} // namespace

TEST(LoginThrottle, DoublesEachFailureUpToTheLongestWait) {
    pc::login_throttle throttle;
    const std::vector<clock_type::duration> expected{100ms,  200ms,  400ms, 800ms,
                                                     1600ms, 3200ms, 4s,    4s};
    EXPECT_EQ(failures(throttle, "1.2.3.4", 8, start), expected);
}

TEST(LoginThrottle, CountsEachClientApart) {
    pc::login_throttle throttle;
    failures(throttle, "1.2.3.4", 6, start);
    EXPECT_EQ(throttle.failure("5.6.7.8", start), 100ms);
    EXPECT_EQ(throttle.failure("1.2.3.4", start), 4s);
}

TEST(LoginThrottle, AClientWaitsOutItsPenaltyAndNoOneElseWaits) {
    pc::login_throttle throttle;
    EXPECT_EQ(throttle.wait_left("1.2.3.4", start), 0ms);
    throttle.failure("1.2.3.4", start);
    EXPECT_EQ(throttle.wait_left("1.2.3.4", start + 30ms), 70ms);
    EXPECT_EQ(throttle.wait_left("5.6.7.8", start + 30ms), 0ms);
    EXPECT_EQ(throttle.wait_left("1.2.3.4", start + 100ms), 0ms);
    throttle.failure("1.2.3.4", start + 100ms);
    EXPECT_EQ(throttle.wait_left("1.2.3.4", start + 100ms), 200ms);
}

TEST(LoginThrottle, QuietTimeTakesDoublingsBack) {
    pc::login_throttle throttle;
    failures(throttle, "1.2.3.4", 8, start); // at the longest wait
    // Waiting out each answer is not quiet enough to lower the next.
    EXPECT_EQ(throttle.failure("1.2.3.4", start + 4s), 4s);
    // Two quiet spells take two doublings back, to 1.6 s; this failure
    // doubles that again.
    EXPECT_EQ(throttle.failure("1.2.3.4", start + 4s + 10s), 3200ms);
    EXPECT_EQ(throttle.failure("1.2.3.4", start + 4s + 10s), 4s);
    // Long enough, and it starts afresh.
    EXPECT_EQ(throttle.failure("1.2.3.4", start + 1h), 100ms);
    EXPECT_EQ(throttle.size(), 1u);
}

TEST(LoginThrottle, ForgetsTheQuietestClientsBeyondItsLimit) {
    pc::login_limits limits;
    limits.max_clients = 3;
    pc::login_throttle throttle(limits);
    failures(throttle, "a", 5, start);
    failures(throttle, "b", 5, start + 1ms);
    failures(throttle, "c", 5, start + 2ms);
    throttle.failure("d", start + 3ms); // "a" goes
    EXPECT_EQ(throttle.size(), 3u);
    EXPECT_EQ(throttle.failure("b", start + 4ms), 3200ms);
    EXPECT_EQ(throttle.failure("a", start + 5ms), 100ms); // "c" goes
    EXPECT_EQ(throttle.size(), 3u);
    EXPECT_EQ(throttle.failure("c", start + 6ms), 100ms);
}

TEST(LoginThrottle, ForgetsClientsThatHaveDecayedToNothing) {
    pc::login_throttle throttle;
    for (int i = 0; i < 1000; ++i) {
        throttle.failure("10.0.0." + std::to_string(i), start + i * 1s);
    }
    // One failure decays in one quiet spell of 5 s.
    EXPECT_LE(throttle.size(), 6u);
}

TEST(ClientKey, CountsIPv6ByItsNetwork) {
    const auto v6 = [](const char *text) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(4000);
        inet_pton(AF_INET6, text, &address.sin6_addr);
        return pc::client_key(reinterpret_cast<const sockaddr *>(&address), sizeof address);
    };
    EXPECT_EQ(v6("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
    EXPECT_EQ(v6("2001:db8:1:2:bbbb::9"), "2001:db8:1:2::/64");
    EXPECT_EQ(v6("::1"), "::1");
    EXPECT_EQ(v6("::ffff:192.0.2.7"), "192.0.2.7");

    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(4000);
    inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
    EXPECT_EQ(pc::client_key(reinterpret_cast<const sockaddr *>(&v4), sizeof v4), "192.0.2.7");
    EXPECT_EQ(pc::describe_address(reinterpret_cast<const sockaddr *>(&v4), sizeof v4),
              "192.0.2.7:4000");
    sockaddr unix_address{};
    unix_address.sa_family = AF_UNIX;
    EXPECT_EQ(pc::client_key(&unix_address, sizeof unix_address), "unix");
    EXPECT_EQ(pc::client_key(nullptr, 0), "unknown");
}

namespace {

std::vector<pc::address_block> blocks(std::initializer_list<const char *> texts) {
    std::vector<pc::address_block> out;
    for (const char *text : texts) {
        const auto block = pc::parse_address_block(text);
        EXPECT_TRUE(block) << text;
        out.push_back(*block);
    }
    return out;
}

bool v4_in(const char *text, const std::vector<pc::address_block> &within) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, text, &v4.sin_addr);
    return pc::in_blocks(reinterpret_cast<const sockaddr *>(&v4), sizeof v4, within);
}

} // namespace

TEST(AddressBlocks, ParseAndContain) {
    for (const char *bad : {"", "10.0.0.0/", "10.0.0.0/33", "10.0.0.1/8", "fd00::1/8", "::/129",
                            "example.org", "10.0.0.0/8/8", "10.0.0.0/-1", "10.0.0.0 /8"}) {
        EXPECT_FALSE(pc::parse_address_block(bad)) << bad;
    }
    const auto trusted = blocks({"10.0.0.0/8", "192.0.2.7", "fd00::/8"});
    EXPECT_TRUE(v4_in("10.200.3.4", trusted));
    EXPECT_TRUE(v4_in("192.0.2.7", trusted));
    EXPECT_FALSE(v4_in("192.0.2.8", trusted));
    EXPECT_FALSE(v4_in("11.0.0.1", trusted));
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    for (const auto &[text, inside] : {std::pair{"fd12::5", true}, std::pair{"fe80::1", false},
                                       std::pair{"::ffff:10.1.1.1", true}}) {
        inet_pton(AF_INET6, text, &v6.sin6_addr);
        EXPECT_EQ(pc::in_blocks(reinterpret_cast<const sockaddr *>(&v6), sizeof v6, trusted),
                  inside)
            << text;
    }
    EXPECT_TRUE(v4_in("1.2.3.4", blocks({"0.0.0.0/0"})));
}

// The client is the rightmost entry that is no trusted proxy: what is left of
// it the client wrote itself.
TEST(AddressBlocks, ForwardedClientIsTheRightmostUntrustedEntry) {
    const auto proxies = blocks({"10.0.0.0/8"});
    const struct {
        const char *header;
        std::optional<std::string> client;
    } cases[] = {
        {"203.0.113.9", "203.0.113.9"},
        {"1.1.1.1, 203.0.113.9", "203.0.113.9"},
        {"203.0.113.9, 10.0.0.2", "203.0.113.9"},
        {"spoofed, 203.0.113.9 ,10.1.1.1", "203.0.113.9"},
        {"2001:db8::5", "2001:db8::5"},
        {"10.0.0.3", std::nullopt},
        {"", std::nullopt},
        {"203.0.113.9, unknown", std::nullopt},
        {"203.0.113.9:4000", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pc::forwarded_client(c.header, proxies), c.client) << c.header;
    }
    EXPECT_EQ(pc::client_key_of("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
    EXPECT_EQ(pc::client_key_of("203.0.113.9"), "203.0.113.9");
    EXPECT_EQ(pc::client_key_of("nonsense"), "unknown");
}
