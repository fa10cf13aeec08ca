/*
 * Checks how long a client must wait after failed logins, and the key a client is counted under.
 * failure records a failed login at a given time and returns the new delay, while wait_left tells
 * how much of that delay remains. Both take the time as an argument, so hours of quiet cost the
 * tests nothing. client_key, tested apart from the throttle at the end, turns a socket address
 * into the kind of string the throttle takes as its client.
 */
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

// All the failures fall at the same moment, so no quiet time lowers the delays between them. They
// are returned in order.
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
    // The sixth failure gives 3.2 s; the seventh would give 6.4 s and is cut to the longest wait,
    // where it stays.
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
    // 100 ms from the failure, less the 30 ms that have passed.
    EXPECT_EQ(throttle.wait_left("1.2.3.4", start + 30ms), 70ms);
    EXPECT_EQ(throttle.wait_left("5.6.7.8", start + 30ms), 0ms);
    EXPECT_EQ(throttle.wait_left("1.2.3.4", start + 100ms), 0ms);
    // A failure at the very moment the wait ends still doubles it, and the new 200 ms count from
    // this failure.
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
    // No time has passed since the last failure, so 3.2 s doubles to 6.4 s and is cut to 4 s.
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
    // Five failures had brought "b" to 1.6 s. Getting 3.2 s now shows that its count outlived the
    // removal of "a".
    EXPECT_EQ(throttle.failure("b", start + 4ms), 3200ms);
    // "a" starts again at 100 ms because it was forgotten. The failure just before made "b" more
    // recent than "c", so "c", last seen at 2 ms, is now the quietest.
    EXPECT_EQ(throttle.failure("a", start + 5ms), 100ms); // "c" goes
    EXPECT_EQ(throttle.size(), 3u);
    EXPECT_EQ(throttle.failure("c", start + 6ms), 100ms);
}

TEST(LoginThrottle, ForgetsClientsThatHaveDecayedToNothing) {
    pc::login_throttle throttle;
    // The failures come one second apart, so at the last one, at 999 s, only those from 994 s on
    // can still count: six clients at most. The names are plain strings here and need not be valid
    // addresses.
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
    // Two hosts in one /64 share a key, so changing the lower half of the address does not start a
    // new count.
    EXPECT_EQ(v6("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
    EXPECT_EQ(v6("2001:db8:1:2:bbbb::9"), "2001:db8:1:2::/64");
    EXPECT_EQ(v6("::1"), "::1");
    // An IPv4 client that reaches an IPv6 socket gets the same key as over IPv4, so its failures
    // are counted together.
    EXPECT_EQ(v6("::ffff:192.0.2.7"), "192.0.2.7");

    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(4000);
    inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
    // The key leaves out the port, which usually differs for each connection and would otherwise
    // give every attempt a fresh count. describe_address keeps it.
    EXPECT_EQ(pc::client_key(reinterpret_cast<const sockaddr *>(&v4), sizeof v4), "192.0.2.7");
    EXPECT_EQ(pc::describe_address(reinterpret_cast<const sockaddr *>(&v4), sizeof v4),
              "192.0.2.7:4000");
    sockaddr unix_address{};
    unix_address.sa_family = AF_UNIX;
    EXPECT_EQ(pc::client_key(&unix_address, sizeof unix_address), "unix");
    // Without an address there is still a key, shared by all such clients.
    EXPECT_EQ(pc::client_key(nullptr, 0), "unknown");
}
