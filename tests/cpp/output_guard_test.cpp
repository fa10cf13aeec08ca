// What the screen model's guard takes out of a command's output before
// libvterm sees it, whatever the reads cut it into.
#include "core/output_guard.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pc = pelicorn::console;

namespace {

// One row of the table: what the command writes, and what must be left of it once the guard has
// seen it all.
struct guard_case {
    const char *name;
    std::string output;
    std::string mended;
};

// Cuts the output into reads of the given size, the last one shorter if need be, and passes them
// through one guard so that its state carries over. The size must not be 0, or the loop would
// never advance.
std::string mended_in_pieces(const std::string &output, std::size_t piece) {
    pc::output_guard guard;
    std::string mended;
    for (std::size_t at = 0; at < output.size(); at += piece) {
        mended += guard.mend(output.substr(at, piece));
    }
    // An empty read does not force out a byte still held: the case ending in a lone 0xc2 expects
    // that byte to stay out of the result.
    return mended + guard.mend("");
}

} // namespace

TEST(OutputGuard, MendsWhatLibvtermOrThePagesReadOtherwise) {
    // Fifteen separators stand between sixteen arguments, so the forty in the case below shrink to
    // these.
    const std::string separators_kept(15, ';');
    const guard_case cases[] = {
        {"plain text and UTF-8", "a\xc2\xa0 日本 é\r\n", "a\xc2\xa0 日本 é\r\n"},
        {"a C1 CSI as UTF-8", "a\xc2\x9b?1000hb", "a\x1b[?1000hb"},
        {"C1 OSC, DCS and ST as UTF-8", "\xc2\x9d" "8;;x\xc2\x9c\xc2\x90q\xc2\x9c",
         "\x1b]8;;x\x1b\\\x1bPq\x1b\\"},
        {"a lead byte without its continuation", "a\xc2;b\xc2", "a;b"},
        {"what is not UTF-8, as xterm.js drops it",
         "a\x80\xbf" "b\xe6\x97" "c\xc0\xaf" "d\xed\xa0\x80" "e\xf4\x90\x80\x80" "f\xff\xf5" "g",
         "abcdefg"},
        {"four-byte characters and the last one there is", "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
         "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
        {"APC ended by ST", "x\x1b_hidden\x1b\\y", "x\x1b\\y"},
        {"PM, which a BEL does not end", "x\x1b^pm\x07still\x1b\\y", "x\x1b\\y"},
        {"SOS ended by CAN", "x\x1bXsos\x18y", "x\x18y"},
        {"APC as UTF-8 C1, ended by ST as UTF-8", "x\xc2\x9f" "apc\xc2\x9cy", "x\x1b\\y"},
        {"an APC's byte after an intermediate is a final", "\x1b(_x", "\x1b(_x"},
        {"a CSI's arguments past the 16th", "\x1b[" + std::string(40, ';') + "mz",
         "\x1b[" + separators_kept + "mz"},
        {"a CSI opened after an intermediate", "\x1b*[" + std::string(20, ':') + "[",
         "\x1b*[" + std::string(15, ':') + "["},
    };
    for (const guard_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Whole, then byte by byte, which cuts every sequence at each possible place, then in
        // threes, which mixes cut and uncut ones.
        for (const std::size_t piece : {c.output.size(), std::size_t{1}, std::size_t{3}}) {
            EXPECT_EQ(mended_in_pieces(c.output, piece), c.mended) << "in pieces of " << piece;
        }
    }
}

// An ESC or a 0xc2 that ends a read may begin a sequence: held, not lost.
TEST(OutputGuard, HoldsAnOpeningByteForTheNextRead) {
    pc::output_guard guard;
    EXPECT_EQ(guard.mend("a\x1b"), "a");
    // The held ESC comes out in front of the read that completes it.
    EXPECT_EQ(guard.mend("[1m"), "\x1b[1m");
    EXPECT_EQ(guard.mend("b\xc2"), "b");
    // 0xc2 could also have opened a C1 control, as 0xc2 0x9b does. With 0xa0 it is a no-break
    // space, so both bytes go on unchanged.
    EXPECT_EQ(guard.mend("\xa0"), "\xc2\xa0");
}
