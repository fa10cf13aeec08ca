// The output history: what a resuming client gets back for the offset it
// says it has processed, as output and acknowledgements interleave.
#include "core/output_history.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pc = pelicorn::console;

namespace {

// Copies the pieces, which are only views, into one string. An offset that is not held gives an
// empty string, and so does the end of the output; holds tells the two apart.
std::string joined(const pc::output_history &history, std::uint64_t offset) {
    std::string text;
    for (const std::string_view piece : history.from(offset)) {
        text += piece;
    }
    return text;
}

} // namespace

TEST(OutputHistory, ReplaysExactlyFromAnyHeldOffset) {
    pc::output_history history(1024);
    history.append("abc");
    history.append("defg");
    history.append("hi");
    // Offsets count bytes from the first one written. This one falls inside "abc", so the start
    // need not lie where an append began: 9 bytes written less 2 leaves 7.
    history.acknowledge_to(2);
    EXPECT_EQ(history.start(), 2u);
    EXPECT_EQ(history.end(), 9u);
    EXPECT_EQ(history.size(), 7u);
    const struct {
        std::uint64_t offset;
        const char *replay;
    } rows[] = {{2, "cdefghi"}, {3, "defghi"}, {5, "fghi"}, {7, "hi"}, {9, ""}};
    for (const auto &row : rows) {
        EXPECT_TRUE(history.holds(row.offset)) << row.offset;
        EXPECT_EQ(joined(history, row.offset), row.replay) << row.offset;
    }
}

TEST(OutputHistory, OffsetsOutsideTheHeldRangeAreNotHeld) {
    pc::output_history history(1024);
    history.append("abcdef");
    history.acknowledge_to(4);
    EXPECT_FALSE(history.holds(3)) << "acknowledged output is gone";
    EXPECT_FALSE(history.holds(7)) << "past the end: never written";
    EXPECT_TRUE(history.from(3).empty());
}

TEST(OutputHistory, AcknowledgementsNeverMoveBackOrPastTheEnd) {
    pc::output_history history(1024);
    history.append("abcdef");
    history.acknowledge_to(4);
    // An acknowledgement lower than an earlier one changes nothing.
    history.acknowledge_to(1);
    EXPECT_EQ(history.start(), 4u);
    // Cut to the end, 6. The next output must begin at that offset, as the append below shows.
    history.acknowledge_to(100);
    EXPECT_EQ(history.start(), 6u);
    EXPECT_EQ(history.size(), 0u);
    history.append("gh");
    EXPECT_EQ(joined(history, 6), "gh");
}

TEST(OutputHistory, TheOldestOutputGoesBeyondTheCapacity) {
    pc::output_history history(5);
    history.append("abc");
    // Seven bytes in a history of five: the oldest two go, which leaves only the "c" of the first
    // append.
    history.append("defg");
    EXPECT_EQ(history.size(), 5u);
    EXPECT_EQ(history.start(), 2u);
    EXPECT_EQ(joined(history, 2), "cdefg");
    EXPECT_FALSE(history.holds(1));
}

TEST(OutputHistory, ALowerLimitDropsTheOldestAtOnceAndFromThenOn) {
    pc::output_history history(100);
    history.append("abcdef");
    history.limit(4);
    EXPECT_EQ(joined(history, 2), "cdef");
    // Eight bytes are written by now and four may stay, so the start moves from 2 to 4.
    history.append("gh");
    EXPECT_EQ(joined(history, 4), "efgh");
    // A higher limit does not bring back what was dropped: the start stays at 4, and only new
    // output fills the room.
    history.limit(100);
    history.append("ij");
    EXPECT_EQ(joined(history, 4), "efghij");
}

TEST(OutputHistory, AResumeFromAHeldOffsetDropsWhatCameBefore) {
    pc::output_history history(1024);
    history.append("abcdef");
    // Asking for offset 2 says that the first two bytes were processed, so resuming drops them as
    // an acknowledgement would.
    const auto point = history.resume(2);
    EXPECT_EQ(point.offset, 2u);
    EXPECT_FALSE(point.gap);
    EXPECT_EQ(history.start(), 2u);
    EXPECT_EQ(joined(history, 2), "cdef");
}

TEST(OutputHistory, AResumeFromAnOffsetNotHeldGoesOnFromTheEnd) {
    // With 3 to 6 held, 1 lies before the start and 9 past the end. Both must be answered alike.
    for (const std::uint64_t asked : {1u, 9u}) {
        pc::output_history history(1024);
        history.append("abcdef");
        history.acknowledge_to(3);
        const auto point = history.resume(asked);
        EXPECT_EQ(point.offset, 6u) << asked;
        EXPECT_TRUE(point.gap) << asked;
        // The bytes from 3 to 6 were still held, but they go too: the client continues at 6, and
        // the gap flag tells that output is missing.
        EXPECT_EQ(history.size(), 0u) << asked;
    }
}
