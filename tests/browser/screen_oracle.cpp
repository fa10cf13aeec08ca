// The screen model's side of tests/browser/screen_oracle.test.mjs: for each
// screen of the model's table (tests/cpp/screen_cases.hpp) and each input of
// the screen fuzzer's corpus given on the command line (built of its pieces,
// fuzz/screen_pieces.hpp, at its size), the raw output and the model's
// serialisation of the screen it leaves, as one JSON line:
//   {"name": ..., "columns": C, "rows": R, "output": HEX, "screen": HEX}
#include "../../fuzz/screen_pieces.hpp"
#include "../cpp/screen_cases.hpp"
#include "core/screen_model.hpp"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pc = pelicorn::console;

namespace {

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

// A name in JSON: letters, digits and spaces are all the names hold.
std::string quoted(const std::string &name) {
    std::string out = "\"";
    for (const char c : name) {
        out += (c == '"' || c == '\\') ? '_' : c;
    }
    return out + "\"";
}

void print(const std::string &name, std::uint16_t columns, std::uint16_t rows,
           const std::string &output) {
    pc::screen_model model(columns, rows, 1000);
    model.write(output);
    std::printf("{\"name\": %s, \"columns\": %u, \"rows\": %u, \"output\": \"%s\", \"screen\": \"%s\"}\n",
                quoted(name).c_str(), model.columns(), model.rows(), hex(output).c_str(),
                hex(model.serialise()).c_str());
}

} // namespace

int main(int argc, char **argv) {
    for (const pc::testing::screen_case &c : pc::testing::replayed_screens()) {
        print(c.name, 80, 24, c.output + c.then);
    }
    // As fuzz_screen_model reads its inputs: the size, then the pieces.
    for (int i = 1; i < argc; ++i) {
        std::ifstream file(argv[i], std::ios::binary);
        const std::string data{std::istreambuf_iterator<char>(file), {}};
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(data.data());
        if (data.size() < 4 || bytes[2] % 2 == 1) {
            continue; // raw bytes, which no two emulators are held to
        }
        print(argv[i], static_cast<std::uint16_t>(1 + bytes[0] % 100),
              static_cast<std::uint16_t>(2 + bytes[1] % 40),
              pc::fuzzing::from_pieces(bytes + 3, data.size() - 3));
    }
    return 0;
}
