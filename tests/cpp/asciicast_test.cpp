// The recording's lines: output split inside a character, file
// names from any user name, and the size limit.
#include "core/asciicast.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cast = pelicorn::console::asciicast;

// However the output is cut into reads, the events' text joined is the output.
TEST(Asciicast, OutputSplitInsideACharacterKeepsItWhole) {
    // The characters take 1, 2, 3, 4 and 1 bytes, eleven in all, so the cuts fall at each position
    // inside a character of each UTF-8 length.
    const std::string output = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";
    for (std::size_t cut = 0; cut <= output.size(); ++cut) {
        // Two cuts make three reads. With cut <= second, some of them are empty, and a character
        // of four bytes can be spread over all three.
        for (std::size_t second = cut; second <= output.size(); ++second) {
            cast::utf8_joiner joiner;
            std::vector<std::string> pieces;
            for (const auto &[from, length] : {std::pair{std::size_t{0}, cut},
                                               std::pair{cut, second - cut},
                                               std::pair{second, output.size() - second}}) {
                pieces.emplace_back(joiner.take(std::string_view(output).substr(from, length)));
            }
            std::string joined;
            for (const std::string &piece : pieces) {
                // The bytes searched for are U+FFFD, the character that replaces broken UTF-8.
                // Finding none shows that each piece holds whole characters only, as each becomes
                // a JSON string of its own.
                EXPECT_EQ(pelicorn::console::text::json_string(piece).find("\xef\xbf\xbd"), std::string::npos)
                    << "a character was cut at " << cut << ", " << second;
                joined += piece;
            }
            // What the joiner still holds is added, so the comparison fails if a byte is lost,
            // repeated or out of order.
            EXPECT_EQ(joined + joiner.rest(), output);
        }
    }
}

// \xe2 opens a character of three bytes, so \xe2\x82 is held back for one more. The "y" cannot be
// that byte, and all three bytes come out together.
TEST(Asciicast, ABadByteIsNotHeldBackForever) {
    cast::utf8_joiner joiner;
    EXPECT_EQ(joiner.take("x\x80"), "x\x80"); // a stray continuation byte starts nothing
    EXPECT_EQ(joiner.take("\xe2\x82"), "");
    EXPECT_EQ(joiner.take("y"), "\xe2\x82y"); // not the end it waited for: passed on as it is
}

TEST(Asciicast, FileNamesSayWhenWhoAndWhichSafely) {
    const std::time_t start = 1797610000; // 2026-12-18T16:06:40Z
    struct name_case {
        std::string_view user;
        std::string_view name;
    };
    // Letters keep their case, and what cannot stay becomes one underscore per byte, so the two
    // bytes of "ö" give two. The dot inside EXAMPLE.org stays, but the dots of "../../" and the
    // one that opens ".hidden" are replaced, so a user name can neither climb out of the directory
    // nor hide the file.
    const name_case cases[] = {
        {"ann", "2026-12-18T16-06-40Z_ann_3f9c.cast"},
        {"", "2026-12-18T16-06-40Z_anonymous_3f9c.cast"},
        {"../../etc/passwd", "2026-12-18T16-06-40Z_______etc_passwd_3f9c.cast"},
        {".hidden", "2026-12-18T16-06-40Z__hidden_3f9c.cast"},
        {"Jo Smith@EXAMPLE.org", "2026-12-18T16-06-40Z_Jo_Smith_EXAMPLE.org_3f9c.cast"},
        {"j\xc3\xb6rg", "2026-12-18T16-06-40Z_j__rg_3f9c.cast"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cast::file_name(start, c.user, "3f9c"), c.name) << c.user;
    }
    // A user name is cut to 64 bytes. The string measured here is a file name with no user in it,
    // both separators included.
    EXPECT_EQ(cast::file_name(start, std::string(300, 'u'), "3f9c").size(),
              std::string("2026-12-18T16-06-40Z__3f9c.cast").size() + 64);
}

// The quotes in the title are escaped for JSON, and the whole header stays on one line, as the
// format gives the first line to the header and one line to each event.
TEST(Asciicast, TheHeaderHasTheSizeTimeTitleAndCommand) {
    EXPECT_EQ(cast::header_line({120, 40, 1797610000, "build \"7\"", "make"}),
              "{\"version\": 2, \"width\": 120, \"height\": 40, \"timestamp\": 1797610000, "
              "\"title\": \"build \\\"7\\\"\", \"command\": \"make\", "
              "\"env\": {\"TERM\": \"xterm-256color\"}}\n");
}

TEST(Asciicast, EventsInOrderAndCutWithAMarkerAtTheLimit) {
    // A limit of 0 means no limit.
    cast::encoder unlimited({80, 24, 0, "t", "sh"}, 0);
    // lines() hands over what has gathered since the last call. This call takes the header away,
    // so the comparison below sees events alone.
    unlimited.lines();
    unlimited.output(0.5, "hi\r\n");
    unlimited.resize(1.25, 100, 30);
    unlimited.marker(2, "ann typed");
    unlimited.input(2.000001, "ls\r");
    unlimited.output(3, ""); // nothing: no line
    EXPECT_EQ(unlimited.lines(), "[0.500000, \"o\", \"hi\\r\\n\"]\n"
                                 "[1.250000, \"r\", \"100x30\"]\n"
                                 "[2.000000, \"m\", \"ann typed\"]\n"
                                 "[2.000001, \"i\", \"ls\\r\"]\n");

    const std::uint64_t limit = 4096;
    cast::encoder limited({80, 24, 0, "t", "sh"}, limit);
    std::string file = limited.lines();
    // Each event takes about 120 bytes, so the limit of 4096 is reached after some thirty rounds.
    // The bound of 1000 only ends the loop if the cut never comes.
    for (int i = 0; i < 1000 && !limited.cut(); ++i) {
        limited.output(i, std::string(100, 'x'));
        file += limited.lines();
    }
    ASSERT_TRUE(limited.cut());
    limited.output(2000, "more");
    file += limited.lines();
    // The closing marker counts towards the limit too, so the encoder has to stop while there is
    // still room for it.
    EXPECT_LE(file.size(), limit);
    EXPECT_EQ(file.size(), limited.size());
    // The search runs backwards from the bracket that closes the last line, just before the final
    // newline, to the one that opens it.
    const std::string last = file.substr(file.rfind('[', file.size() - 2));
    EXPECT_NE(last.find(std::string(cast::encoder::cut_marker)), std::string::npos) << last;
    EXPECT_EQ(last.find("more"), std::string::npos);
}
