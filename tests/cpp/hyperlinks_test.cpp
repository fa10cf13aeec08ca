// Hyperlinks (OSC 8) taken out of the output: where they start and end, as
// the pages' terminal reads the sequence, and what is not one going on as it
// came.
#include "core/hyperlinks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pc = pelicorn::console;

namespace {

// The parts of the output as text, each link's start as [target] and each
// end as [].
std::string parts(pc::hyperlinks &links, const std::vector<std::string> &reads) {
    std::string shown;
    for (const std::string &read : reads) {
        for (const pc::hyperlinks::piece &piece : links.split(read)) {
            if (!piece.starts_link) {
                shown += piece.text;
            } else if (const pc::hyperlinks::link *link = links.find(piece.link)) {
                shown += "[" + link->target + "]";
            } else {
                // An end comes here because find knows no link by its number. So do an opening
                // whose target is too long and one without a separator, which is why those cases
                // expect [] before their text.
                shown += "[]";
            }
        }
    }
    return shown;
}

} // namespace

TEST(Hyperlinks, TakesLinksOutOfTheOutputAsThePagesReadThem) {
    // 3,020 bytes in all, more than the splitter keeps for one target.
    const std::string long_target = "https://example.com/" + std::string(3000, 'x');
    struct link_case {
        const char *name;
        std::vector<std::string> reads;
        std::string expected;
    };
    // Some literals are split, as in "\x07" "c", because a hex escape takes every hex digit that
    // follows it: unsplit, the c would become part of the escape.
    const link_case cases[] = {
        {"ended by ST and by BEL", {"a\x1b]8;;http://x.example/\x1b\\b\x1b]8;;\x07" "c"},
         "a[http://x.example/]b[]c"},
        {"with parameters, the target keeps its semicolons", {"\x1b]8;id=1;http://x/?a;b\x07"},
         "[http://x/?a;b]"},
        {"cut between reads anywhere", {"a\x1b", "]", "8;;http", "://x/\x1b", "\\b"},
         "a[http://x/]b"},
        {"other sequences go on as they came", {"\x1b]2;title\x07\x1b[31m\x1b]7\x1b" "c"},
         "\x1b]2;title\x07\x1b[31m\x1b]7\x1b" "c"},
        {"cancelled by CAN", {"\x1b]8;;http://x/\x18" "after"}, "after"},
        {"cut short by another sequence, which runs", {"\x1b]8;;http://x/\x1b[1mbold"},
         "\x1b[1mbold"},
        {"too long to keep: no link", {"\x1b]8;;" + long_target + "\x07text"}, "[]text"},
        {"without a separator: no link", {"\x1b]8;http://x/\x07text"}, "[]text"},
    };
    for (const link_case &c : cases) {
        SCOPED_TRACE(c.name);
        pc::hyperlinks links;
        EXPECT_EQ(parts(links, c.reads), c.expected);
    }
}

TEST(Hyperlinks, KeepsEachLinkOnceAndAtMostTheirLimit) {
    pc::hyperlinks links;
    // The output is nothing but the opening sequence, so the last piece is the link's start and
    // carries its number. back() needs split to return at least one piece.
    const auto number = [&links](const std::string &target) {
        const auto pieces = links.split("\x1b]8;;" + target + "\x07");
        return pieces.back().link;
    };
    EXPECT_EQ(number("http://a/"), 1u);
    EXPECT_EQ(number("http://b/"), 2u);
    EXPECT_EQ(number("http://a/"), 1u);
    // Two targets are held already, so counting from 2 with a new target each time fills the table
    // exactly to its limit.
    for (std::size_t i = 2; i < pc::hyperlinks::most_links; ++i) {
        number("http://x/" + std::to_string(i));
    }
    EXPECT_EQ(number("http://one-more/"), 0u) << "past the limit, no link";
    // A full table still finds the targets it holds; only new ones are turned away with 0.
    EXPECT_EQ(number("http://b/"), 2u);
}
