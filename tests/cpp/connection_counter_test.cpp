// Open connections per client: the cap per address and the descriptors kept
// for clients that hold none.
#include "core/connection_counter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace pc = pelicorn::console;
using refusal = pc::connection_counter::refusal;

TEST(ConnectionCounter, CapsEachClientAndCountsSlotsBackAsTheyClose) {
    // The limits are three connections per client and a reserve of eight descriptors. The second
    // argument of admit is how many descriptors are free, and 1000 keeps the reserve out of this
    // test.
    auto counter = std::make_shared<pc::connection_counter>(pc::connection_limits{3, 8});
    std::vector<pc::connection_slot> held(3);
    for (auto &slot : held) {
        EXPECT_EQ(counter->admit("10.0.0.1", 1000, slot), refusal::none);
    }
    pc::connection_slot extra;
    EXPECT_EQ(counter->admit("10.0.0.1", 1000, extra), refusal::client_full);
    EXPECT_EQ(counter->admit("10.0.0.2", 1000, extra), refusal::none) << "another client";
    EXPECT_EQ(extra.client(), "10.0.0.2");

    // A move hands the count on with the slot. Destroying the emptied slot must not lower it, so
    // three are still open until the new holder goes.
    pc::connection_slot moved = std::move(held.back()); // the upgrade hands it on
    held.pop_back();
    EXPECT_EQ(counter->open("10.0.0.1"), 3u);
    { pc::connection_slot gone = std::move(moved); }
    EXPECT_EQ(counter->open("10.0.0.1"), 2u);
    held.clear();
    // Assigning an empty slot gives back the connection the old one held. A client with none left
    // is forgotten altogether, so clients() falls to 0.
    extra = pc::connection_slot();
    EXPECT_EQ(counter->clients(), 0u);
}

// With fewer than eight descriptors free, only a client that holds no connection gets one, even
// when a single descriptor is left. Exactly eight free is enough for anybody, so the reserve
// itself is never the reason at that number.
TEST(ConnectionCounter, KeepsTheLastDescriptorsForClientsWithNoneOpen) {
    auto counter = std::make_shared<pc::connection_counter>(pc::connection_limits{100, 8});
    pc::connection_slot first, second, newcomer;
    EXPECT_EQ(counter->admit("10.0.0.1", 7, first), refusal::none) << "it holds none";
    EXPECT_EQ(counter->admit("10.0.0.1", 7, second), refusal::reserve_only);
    EXPECT_EQ(counter->admit("10.0.0.2", 1, newcomer), refusal::none);
    EXPECT_EQ(counter->admit("10.0.0.1", 8, second), refusal::none);
}

TEST(ConnectionCounter, BehindAUnixSocketOnlyTheReserveApplies) {
    // The last argument turns the cap per client off, as all connections here share the one name
    // "unix". Five are admitted despite a limit of two.
    auto counter = std::make_shared<pc::connection_counter>(pc::connection_limits{2, 8}, false);
    std::vector<pc::connection_slot> held(5);
    for (auto &slot : held) {
        EXPECT_EQ(counter->admit("unix", 100, slot), refusal::none);
    }
    pc::connection_slot extra;
    EXPECT_EQ(counter->admit("unix", 3, extra), refusal::reserve_only);
}

// A trusted proxy carries many clients' connections: each counts against the
// client its request names, which has its own cap, and the proxy has none.
TEST(ConnectionCounter, AProxysConnectionsCountAgainstTheClientsBehindIt) {
    auto counter = std::make_shared<pc::connection_counter>(pc::connection_limits{2, 8});
    std::vector<pc::connection_slot> held(5);
    for (auto &slot : held) {
        // The last argument marks the connection as a trusted proxy's, which lifts the cap but not
        // the reserve.
        EXPECT_EQ(counter->admit("127.0.0.1", 1000, slot, true), refusal::none);
    }
    pc::connection_slot direct;
    EXPECT_EQ(counter->admit("127.0.0.1", 1000, direct), refusal::client_full) << "not as a proxy";
    EXPECT_EQ(counter->admit("127.0.0.1", 7, direct, true), refusal::reserve_only);

    // Moved where the counter allows it, as admission asks before it moves one.
    const auto move = [](pc::connection_slot &slot, const std::string &client) {
        std::string refused = slot.refusal_to_move(client);
        if (refused.empty()) {
            slot.move_to(client);
        }
        return refused;
    };
    EXPECT_EQ(move(held[0], "10.0.0.1"), "");
    EXPECT_EQ(move(held[1], "10.0.0.1"), "");
    // A refused move leaves the slot where it was, still counted under the proxy.
    EXPECT_EQ(move(held[2], "10.0.0.1"), "2 connections from its address are open already");
    EXPECT_EQ(held[2].client(), "127.0.0.1");
    EXPECT_EQ(move(held[2], "10.0.0.2"), "");
    EXPECT_EQ(move(held[1], "10.0.0.2"), "") << "the next request on it names another client";
    EXPECT_EQ(counter->open("10.0.0.1"), 1u);
    EXPECT_EQ(counter->open("10.0.0.2"), 2u);
    EXPECT_EQ(counter->open("127.0.0.1"), 2u);
    // `direct` was refused both times and holds nothing, so these five slots are the last.
    held.clear();
    EXPECT_EQ(counter->clients(), 0u);
}
