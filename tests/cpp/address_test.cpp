// Address literals, and the one rule for loopback that the listener, the
// settings and the Host check share.
#include "core/address.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace pc = pelicorn::console;

// is_loopback_address never resolves a name. It reads its argument as an address literal, so
// "localhost" is neither a literal nor loopback here.
TEST(Addresses, LiteralsAndLoopback) {
    EXPECT_TRUE(pc::is_address_literal("10.0.0.1"));
    EXPECT_TRUE(pc::is_address_literal("::"));
    EXPECT_FALSE(pc::is_address_literal("localhost"));
    EXPECT_FALSE(pc::is_address_literal("1.2.3"));
    EXPECT_FALSE(pc::is_address_literal("fe80::1%eth0")) << "a zone names this machine's links";
    // The canonical form is lower case with the longest run of zeros shortened, so different
    // spellings of one address compare equal. An IPv4 literal has no such form and gives an empty
    // result.
    EXPECT_EQ(pc::canonical_v6("2001:DB8:0::1"), "2001:db8::1");
    EXPECT_FALSE(pc::canonical_v6("192.0.2.1"));
    EXPECT_TRUE(pc::is_loopback_address("127.0.0.1"));
    EXPECT_TRUE(pc::is_loopback_address("127.255.0.9"));
    EXPECT_TRUE(pc::is_loopback_address("::1"));
    // An IPv4 address mapped into IPv6 is judged by the IPv4 address inside it.
    EXPECT_TRUE(pc::is_loopback_address("::ffff:127.0.0.1"));
    EXPECT_FALSE(pc::is_loopback_address("0.0.0.0"));
    EXPECT_FALSE(pc::is_loopback_address("::"));
    EXPECT_FALSE(pc::is_loopback_address("128.0.0.1"));
    EXPECT_FALSE(pc::is_loopback_address("localhost"));
}

// The expected value comes from is_loopback_address, so this test only holds the two functions to
// the same answer. The fixed answers are in the test above.
TEST(Addresses, SocketAddressesAreLoopbackByTheSameRule) {
    for (const char *literal : {"127.0.0.1", "127.1.2.3", "10.0.0.1", "0.0.0.0"}) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        ASSERT_EQ(inet_pton(AF_INET, literal, &v4.sin_addr), 1);
        EXPECT_EQ(pc::is_loopback(reinterpret_cast<const sockaddr *>(&v4), sizeof v4),
                  pc::is_loopback_address(literal))
            << literal;
    }
    for (const char *literal : {"::1", "::ffff:127.0.0.2", "::ffff:10.0.0.1", "::", "fe80::1"}) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        ASSERT_EQ(inet_pton(AF_INET6, literal, &v6.sin6_addr), 1);
        EXPECT_EQ(pc::is_loopback(reinterpret_cast<const sockaddr *>(&v6), sizeof v6),
                  pc::is_loopback_address(literal))
            << literal;
    }
    // This family carries no IP address, so there is nothing that could be loopback.
    sockaddr unix_socket{};
    unix_socket.sa_family = AF_UNIX;
    EXPECT_FALSE(pc::is_loopback(&unix_socket, sizeof unix_socket));
}
