// JSON strings, as a recording's lines and the page's options element write them.
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace text = pelicorn::console::text;

// Runs json_string over one table twice, with the text alone and with place::script_element, and
// compares both results byte for byte. Rows whose two outputs differ show what only the script
// form escapes: <, >, & and the separators U+2028 and U+2029.
TEST(Text, JsonStringEscapesWhatEachPlaceNeeds) {
    using place = text::json_place;
    // The separator literals are split before b because a hex escape swallows every hex digit
    // after it, and b is one.
    const struct {
        std::string_view text;
        std::string_view anywhere;
        std::string_view in_script;
    } cases[] = {
        {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
        {"\x1b[1m\r\n\t\x7f", R"("\u001b[1m\r\n\t\u007f")", R"("\u001b[1m\r\n\t\u007f")"},
        {std::string_view("\0", 1), R"("\u0000")", R"("\u0000")"},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\"", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {"\xff", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},
        {"</script>&", R"("</script>&")", R"("\u003c/script\u003e\u0026")"},
        // The separators, and a cut-off one, which is no separator.
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "\"a\xe2\x80\xa8" "b\xe2\x80\xa9\"", R"("a\u2028b\u2029")"},
        {"\xe2\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\"", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(text::json_string(c.text), c.anywhere) << c.text;
        EXPECT_EQ(text::json_string(c.text, place::script_element), c.in_script) << c.text;
    }
}
