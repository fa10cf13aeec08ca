#include "printable.hpp"

namespace pelicorn::console {

std::string printable(std::string_view text, std::size_t most) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text.substr(0, most)) {
        if (c < 0x20 || c >= 0x7f || c == '\\' || c == '"') {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string quoted(std::string_view text) { return '"' + printable(text) + '"'; }

} // namespace pelicorn::console
