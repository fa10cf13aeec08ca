// UTF-8's decoder and encoder (see utf8.hpp).
#include "utf8.hpp"

namespace pelicorn::console::utf8 {

// Converts between UTF-8 bytes and code points, one character at a time and with no state between
// calls. decode takes the sequence's length from the lead byte, gathers six bits from each
// continuation byte and checks the range of the result last; is_display_text walks a text by the
// lengths decode returns. append goes the other way, choosing the number of bytes from the size of
// the code.
std::optional<character> decode(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        return character{lead, 1};
    }
    const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
    if (length == 0 || lead > 0xf4 || text.size() < length) {
        return std::nullopt;
    }
    // The shift masks off the length marker: three bytes leave 0x0f, so E2 87 85 builds 0x2, then
    // 0x87, then 0x21C5.
    std::uint32_t code = lead & (0x7fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[k]);
        if ((next & 0xc0) != 0x80) {
            return std::nullopt;
        }
        code = (code << 6) | (next & 0x3fu);
    }
    constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // `least` is indexed by length: C0 AF gives 0x2F, under the 0x80 that two bytes must reach, so
    // it is refused.
    if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
        return std::nullopt; // overlong, past Unicode, or a surrogate
    }
    return character{code, length};
}

bool is_display_text(std::string_view text) {
    while (!text.empty()) {
        const auto character = decode(text);
        if (!character || character->code < 0x20 ||
            (character->code >= 0x7f && character->code < 0xa0)) {
            return false; // not UTF-8, or a C0, DEL or C1 control
        }
        text.remove_prefix(character->length);
    }
    // An empty text gets here too and passes.
    return true;
}

void append(std::string &out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

} // namespace pelicorn::console::utf8
