// The screen model's costs, for bench/run.py's figure 13: the heap a model of
// 80x24 holds with 1,000 lines of scrollback kept, the time it takes to fold
// output in (figure 1's kind: 100-byte lines; and a full-screen program's:
// colours and cursor moves), and to serialise its screen; and what every
// session pays on the console's hot path whatever it is asked for: the
// screen keeper's copy of each terminal read into its tail; and the time to
// fold output that moves or fills every cell of a 1000x1000 screen (line
// feeds in a scroll region, erases, DECALN, REP, inserted lines), which
// must not grow with the screen's size. Prints JSON.
//
//   screen-model-bench MEGABYTES
#include "core/screen_keeper.hpp"
#include "core/screen_model.hpp"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace pc = pelicorn::console;
using clock_type = std::chrono::steady_clock;

namespace {

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// Lines of 98 characters and CR LF, as `cat` of figure 1's file shows them.
std::string plain_lines(std::size_t bytes) {
    std::string out;
    for (std::size_t line = 0; out.size() < bytes; ++line) {
        std::string text = "line " + std::to_string(line) + " ";
        text.resize(98, 'x');
        out += text + "\r\n";
    }
    return out;
}

// A full-screen program's repaints: each cell of a row placed, coloured and drawn.
std::string repaints(std::size_t bytes) {
    std::string out;
    for (int frame = 0; out.size() < bytes; ++frame) {
        for (int row = 1; row <= 24; ++row) {
            out += "\x1b[" + std::to_string(row) + ";1H\x1b[3" + std::to_string((row + frame) % 8) +
                   ";4" + std::to_string(frame % 8) + "m";
            for (int column = 0; column < 8; ++column) {
                out += "\x1b[1mcell\x1b[22m " + std::to_string(frame) + " ";
            }
        }
    }
    return out;
}

// Output that, in an emulator keeping its screen as one array of cells,
// moves or writes every cell every few bytes.
std::string every_cell(std::size_t bytes) {
    std::string out = "\x1b[2;999r\x1b[999;1H";
    while (out.size() < bytes) {
        out += "x\n\n\x1b[2J\x1b#8\x1b[999999b\x1b[L\x1b[3S";
    }
    return out;
}

// The time `write` takes for all the output in 4 KiB pieces, as terminal reads come.
template <class Write> double seconds_to_write(const std::string &output, Write write) {
    const auto start = clock_type::now();
    for (std::size_t at = 0; at < output.size(); at += 4096) {
        write(std::string_view(output).substr(at, 4096));
    }
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double seconds_to_fold(const std::string &output) {
    pc::screen_model model(80, 24, 1000);
    return seconds_to_write(output, [&](std::string_view piece) { model.write(piece); });
}

double seconds_to_fold_large(const std::string &output) {
    pc::screen_model model(1000, 1000, 1000);
    return seconds_to_write(output, [&](std::string_view piece) { model.write(piece); });
}

double seconds_to_keep(const std::string &output) {
    pc::screen_keeper keeper;
    return seconds_to_write(output, [&](std::string_view piece) { keeper.output(piece); });
}

} // namespace

int main(int argc, char **argv) {
    const std::size_t bytes = static_cast<std::size_t>(std::atof(argc > 1 ? argv[1] : "20") * 1e6);
    const std::string plain = plain_lines(bytes);
    const std::string painted = repaints(bytes);
    const std::string hostile = every_cell(std::min<std::size_t>(bytes / 10, 1 << 20));

    const std::size_t before = heap_in_use();
    auto *model = new pc::screen_model(80, 24, 1000);
    model->write(plain_lines(1100 * 100));
    const std::size_t model_bytes = heap_in_use() - before;
    const auto start = clock_type::now();
    const std::string screen = model->serialise();
    const double serialise_seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    const std::size_t scrollback = model->scrollback().size();
    delete model;

    std::printf("{\"model_bytes\": %zu, \"scrollback_lines\": %zu, \"serialised_bytes\": %zu, "
                "\"serialise_seconds\": %.6f, \"plain_bytes\": %zu, \"plain_seconds\": %.6f, "
                "\"repaint_bytes\": %zu, \"repaint_seconds\": %.6f, \"keep_seconds\": %.6f, "
                "\"large_screen_bytes\": %zu, \"large_screen_seconds\": %.6f}\n",
                model_bytes, scrollback, screen.size(), serialise_seconds, plain.size(),
                seconds_to_fold(plain), painted.size(), seconds_to_fold(painted), seconds_to_keep(plain),
                hostile.size(), seconds_to_fold_large(hostile));
    return 0;
}
