// The one UTF-8 decoder and encoder, at the bounds of each length and on
// what is not UTF-8.
#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace utf8 = pelicorn::console::utf8;

TEST(Utf8, DecodesEachWellFormedLengthAtItsBounds) {
    const struct {
        std::string_view bytes;
        std::uint32_t code;
    } cases[] = {
        {"A", 0x41},          {"\x7f", 0x7f},         {"\xc2\x80", 0x80},
        {"\xdf\xbf", 0x7ff},  {"\xe0\xa0\x80", 0x800}, {"\xef\xbf\xbd", 0xfffd},
        {"\xf0\x90\x80\x80", 0x10000}, {"\xf4\x8f\xbf\xbf", 0x10ffff},
    };
    for (const auto &c : cases) {
        const auto decoded = utf8::decode(std::string(c.bytes) + "tail");
        ASSERT_TRUE(decoded) << c.code;
        EXPECT_EQ(decoded->code, c.code);
        EXPECT_EQ(decoded->length, c.bytes.size());
        std::string encoded;
        utf8::append(encoded, c.code);
        EXPECT_EQ(encoded, c.bytes);
    }
}

TEST(Utf8, RefusesWhatIsNotWellFormed) {
    for (const std::string_view bytes : {
             std::string_view(""),
             std::string_view("\x80"),             // a stray continuation byte
             std::string_view("\xc0\xaf"),         // overlong
             std::string_view("\xe0\x9f\xbf"),     // overlong
             std::string_view("\xed\xa0\x80"),     // a surrogate
             std::string_view("\xf4\x90\x80\x80"), // past U+10FFFF
             std::string_view("\xf8\x88\x80\x80"), // no such lead byte
             std::string_view("\xe2\x82"),         // cut off
             std::string_view("\xe2\x28\xa1"),     // a continuation byte missing
         }) {
        EXPECT_FALSE(utf8::decode(bytes)) << testing::PrintToString(bytes);
    }
}
