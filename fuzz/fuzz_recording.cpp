// Feeds arbitrary output, cut into arbitrary reads, to a recording's
// encoder, as a command's output reaches it, and reads the lines back as a
// player would: each is one JSON array of a time, a code and a string, the
// strings hold valid UTF-8 and no raw control character, the output
// events' text joined is the output (invalid bytes as U+FFFD), and a
// limited recording stays within its size, ending with its marker.
#include "core/asciicast.hpp"
#include "core/protocol.hpp"
#include "require.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cast = pelicorn::console::asciicast;
namespace protocol = pelicorn::console::protocol;

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    require(c >= 'a' && c <= 'f');
    return c - 'a' + 10;
}

// The text of the JSON string at line[at] (its opening quote); `at` ends past its closing quote.
std::string json_text(std::string_view line, std::size_t &at) {
    require(line.at(at) == '"');
    std::string text;
    for (++at; line.at(at) != '"'; ++at) {
        const auto c = static_cast<unsigned char>(line[at]);
        require(c >= 0x20 && c != 0x7F);
        if (c != '\\') {
            text += static_cast<char>(c);
            continue;
        }
        const char escaped = line.at(++at);
        switch (escaped) {
        case '"': text += '"'; break;
        case '\\': text += '\\'; break;
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case 'u':
            require(line.substr(at + 1, 2) == "00");
            text += static_cast<char>(hex_digit(line.at(at + 3)) * 16 + hex_digit(line.at(at + 4)));
            at += 4;
            break;
        default: require(false);
        }
    }
    ++at;
    require(protocol::valid_utf8(text) == text);
    return text;
}

// One event line: "[SECONDS, "C", TEXT]"; its code and text.
std::pair<char, std::string> read_event(std::string_view line) {
    require(line.front() == '[' && line.back() == ']');
    std::size_t at = line.find(", \"");
    require(at != std::string_view::npos && at > 1);
    at += 2;
    std::string code = json_text(line, at);
    require(code.size() == 1 && line.substr(at, 2) == ", ");
    at += 2;
    std::string text = json_text(line, at);
    require(at == line.size() - 1);
    return {code[0], text};
}

} // namespace

// The first byte picks a size limit (0: none) and how reads are cut; the
// rest is the output.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::uint8_t shape = data[0];
    const std::string_view output(reinterpret_cast<const char *>(data) + 1, size - 1);
    const std::uint64_t limit = (shape & 0x80) ? 512 + (shape & 0x0F) * 64 : 0;
    const std::size_t read_size = 1 + (shape & 0x70) / 16 * 3;

    cast::encoder encoder({80, 24, 0, "fuzz", "sh"}, limit);
    std::string file = encoder.lines();
    double seconds = 0;
    for (std::size_t from = 0; from < output.size(); from += read_size) {
        encoder.output(seconds += 0.25, output.substr(from, read_size));
        if (from % 7 == 0) {
            encoder.marker(seconds, output.substr(from, 5));
        }
        file += encoder.lines();
    }
    require(file.size() == encoder.size());
    require(limit == 0 || file.size() <= limit);

    std::string shown;
    std::size_t line_start = file.find('\n') + 1;
    char last_code = 0;
    std::string last_text;
    while (line_start < file.size()) {
        const std::size_t end = file.find('\n', line_start);
        require(end != std::string::npos);
        auto [code, text] = read_event(std::string_view(file).substr(line_start, end - line_start));
        require(code == 'o' || code == 'm');
        if (code == 'o') {
            shown += text;
        }
        last_code = code;
        last_text = text;
        line_start = end + 1;
    }
    if (encoder.cut()) {
        require(last_code == 'm' && last_text == cast::encoder::cut_marker);
    } else {
        // All of it but a sequence still unfinished at the end.
        const std::string valid = protocol::valid_utf8(output);
        require(shown.size() <= valid.size() && valid.compare(0, shown.size(), shown) == 0);
        require(valid.size() - shown.size() <= 3 * 3); // three replacement characters at most
    }
    return 0;
}
