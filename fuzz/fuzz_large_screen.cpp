// Feeds output to screen models of the largest sizes a resize allows and
// holds the model to a bound of work per byte: the cells and rows it goes
// through (screen_cells::work_done) after each read's worth of output stay
// within a few rows' and columns' length for each byte so far, whatever the
// output does (scroll regions and line feeds, erases, DECALN, REP, lines
// inserted and deleted, columns inserted and deleted, selective erases,
// insert mode, the alternate screen). A model that went through every cell
// of the screen for a few bytes, as libvterm's own screen did, fails at once.
// Half the inputs are built of such pieces, half are raw bytes.
#include "core/screen_cells.hpp"
#include "core/screen_model.hpp"
#include "require.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace pc = pelicorn::console;

namespace {

const char *const pieces[] = {
    "\n", "x\n", "x", "\r\n", "\r", "\t", "日", "e\u0301", "\x1b[2;999r", "\x1b[r", "\x1b[2;200r",
    "\x1b[999;1H", "\x1b[H", "\x1b[500;500H", "\x1b[999C", "\x1b[500G", "\x1b[2J", "\x1b[J",
    "\x1b[1J", "\x1b[K", "\x1b#8", "\x1b[999999b", "\x1b[b", "\x1b[L", "\x1b[999L", "\x1b[M",
    "\x1b[999M", "\x1b[S", "\x1b[999S", "\x1b[T", "\x1b[999T", "\x1bM", "\x1b" "D", "\x1b" "E",
    "\x1b[4h", "\x1b[4l", "\x1b[?7l", "\x1b[?7h", "\x1b[?6h", "\x1b[?6l", "\x1b[999@",
    "\x1b[999P", "\x1b[999X", "\x1b['}", "\x1b[9'}", "\x1b['~", "\x1b[1\"q", "\x1b[0\"q",
    "\x1b[?2J", "\x1b[?2K", "\x1b[?69h", "\x1b[2;500s", "\x1b[?1049h", "\x1b[?1049l",
    "\x1b[41m", "\x1b[0m", "\x1b[1;38;5;200m", "\x1b[3g", "\x1b[999I", "\x1b" "c", "\x1b[!p",
    "\x1b]8;;http://x/\x07", "\x1b]8;;\x07",
};

struct size {
    std::uint16_t columns;
    std::uint16_t rows;
};
constexpr size sizes[] = {{1000, 1000}, {1000, 300}, {300, 1000}, {1000, 2}};

// Work for a byte: a few of the screen's rows and columns, and the columns'
// work that selective and column operations earn per byte.
std::uint64_t bound(const size &at, std::size_t bytes) {
    const std::uint64_t per_byte =
        8 * (static_cast<std::uint64_t>(at.columns) + at.rows) + 2 * pc::screen_cells::work_per_byte;
    return per_byte * (bytes + 16);
}

std::string from_pieces(const std::uint8_t *data, std::size_t size) {
    std::string output;
    for (std::size_t i = 0; i < size; ++i) {
        output += pieces[data[i] % (sizeof pieces / sizeof pieces[0])];
    }
    return output;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const struct size at = sizes[data[0] % (sizeof sizes / sizeof sizes[0])];
    const std::string output = data[1] % 2 == 1
                                   ? std::string(reinterpret_cast<const char *>(data + 2), size - 2)
                                   : from_pieces(data + 2, size - 2);
    pc::screen_model model(at.columns, at.rows, 100);
    const std::uint64_t start = model.cells().work_done();
    // In pieces as a terminal's reads come, each held to the bound.
    constexpr std::size_t read = 4096;
    for (std::size_t done = 0; done < output.size(); done += read) {
        model.write(std::string_view(output).substr(done, read));
        const std::size_t bytes = std::min(output.size(), done + read);
        const std::uint64_t work = model.cells().work_done() - start;
        if (work > bound(at, bytes)) {
            std::fprintf(stderr, "%llu of work for %zu bytes on %ux%u\n",
                         static_cast<unsigned long long>(work), bytes, at.columns, at.rows);
        }
        require(work <= bound(at, bytes));
    }
    return 0;
}
