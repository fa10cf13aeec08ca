// Trimming, ASCII lower case and JSON strings (see text.hpp).
#include "text.hpp"

#include "utf8.hpp"

namespace pelicorn::console::text {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string lowered(text);
    for (char &c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

namespace {

// Whether a byte below 0x80 goes into a JSON string as it is.
bool plain_ascii(unsigned char byte, json_place place) {
    if (byte < 0x20 || byte == '"' || byte == '\\' || byte == 0x7F) {
        return false;
    }
    return place == json_place::anywhere || (byte != '<' && byte != '>' && byte != '&');
}

} // namespace

// One pass, copying runs of bytes that need nothing: a recording sees every
// byte of a command's output.
std::string json_string(std::string_view text, json_place place) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 2);
    out += '"';
    std::size_t run = 0; // where the bytes not yet copied start
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = 1; // the bytes this step takes
        bool separator = false; // U+2028 or U+2029 in a script element
        if (byte < 0x80) {
            if (plain_ascii(byte, place)) {
                ++i;
                continue;
            }
        } else if (const auto character = utf8::decode(text.substr(i))) {
            length = character->length;
            separator = place == json_place::script_element &&
                        (character->code == 0x2028 || character->code == 0x2029);
            if (!separator) {
                i += length;
                continue;
            }
        }
        out.append(text.substr(run, i - run));
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (separator) {
                out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            } else if (byte >= 0x80) {
                out += utf8::replacement; // a byte that starts no valid sequence
            } else {
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0xF];
            }
        }
        i += length;
        run = i;
    }
    out.append(text.substr(run));
    out += '"';
    return out;
}

} // namespace pelicorn::console::text
