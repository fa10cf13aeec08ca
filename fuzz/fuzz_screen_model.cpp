// Feeds output to the screen model at a random size and checks three
// things. Any bytes at all (the raw half of the inputs) must
// neither crash nor hang the model, resized part way, nor its serialisation
// replayed: libvterm
// has both faults on some output, which the model keeps it from. And output
// built of the pieces programs write (the other half: text, wide and
// combining characters, colours, cursor moves, erases, scroll regions, the
// alternate screen, modes, titles), its serialisation replayed into a fresh
// model of the same size must show the same screen: characters, links,
// cursor, modes, title and the scrollback's length, and, behind an alternate
// screen, the normal one once the alternate screen is left; and the same
// output drawn one line at a time, never gathered at the foot of the screen,
// must leave the same screen and scrollback. Attributes and colours are left
// to the unit tests and to the page's emulator as an oracle
// (tests/browser/screen_oracle.test.mjs): held to them, this harness finds
// edges of libvterm's state (a cursor restored with nothing saved, which is
// mended; the scrollback's drawing in rare mixes of modes) faster than they
// are mended. Random bytes are not held to
// that: libvterm keeps broken UTF-8 and stray combining marks in ways no
// sequence can write back, and no page shows them alike either. Nor are
// insertions (IRM, ICH), which can push a wide character's left half alone
// into the last column, where no output can put it again, nor origin mode,
// in which libvterm can leave the cursor above the scroll region, where no
// cursor move can put it again (the unit tests cover both).
#include "core/screen_model.hpp"
#include "require.hpp"
#include "screen_pieces.hpp"
#include "../tests/cpp/screen_difference.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

namespace pc = pelicorn::console;

namespace {

void require_same(const pc::screen_model &original, const pc::screen_model &replayed,
                  const char *what) {
    const std::string difference = pc::testing::difference(original, replayed, false);
    if (!difference.empty()) {
        std::fprintf(stderr, "%s differs: %s\n", what, difference.c_str());
    }
    require(difference.empty());
}

// The same output drawn one line at a time, each line feed a scroll of the
// whole screen inside libvterm: never gathered at the foot of the screen.
pc::screen_model &one_line_at_a_time(const std::string &output, std::size_t split,
                                     const pc::screen_model &like) {
    static std::unique_ptr<pc::screen_model> model;
    model = std::make_unique<pc::screen_model>(like.columns(), like.rows(), 30);
    model->gather_lines(false);
    model->write(std::string_view(output).substr(0, split));
    model->write(std::string_view(output).substr(split));
    return *model;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    // Small screens reach the edges, wrapping and scrolling often (a screen
    // of one row scrolls nothing off into libvterm's scrollback).
    const auto columns = static_cast<std::uint16_t>(1 + data[0] % 100);
    const auto rows = static_cast<std::uint16_t>(2 + data[1] % 40);
    const bool raw = data[2] % 2 == 1;
    // libvterm 0.1.4 leaves cells it never wrote on some screens made
    // smaller or larger: only the raw half resizes.
    const bool resized = raw && data[2] % 4 >= 2;
    const std::string output = raw ? std::string(reinterpret_cast<const char *>(data + 3), size - 3)
                                   : pc::fuzzing::from_pieces(data + 3, size - 3);
    std::size_t split = data[3] % (output.size() + 1);
    // libvterm takes a combining mark written apart from its base character
    // as a character of its own, which no replay can write back: the pieces
    // are not split before one, nor inside one (the guard holds its first
    // byte, and the mark comes whole in the next write).
    if (!raw && split > 0 && split < output.size() &&
        (output[split - 1] == '\xcc' || output[split - 1] == '\xcd')) {
        --split;
    }
    if (!raw && split < output.size() && (output[split] == '\xcc' || output[split] == '\xcd')) {
        split += 2;
    }

    pc::screen_model original(columns, rows, 30);
    original.write(std::string_view(output).substr(0, split));
    // Rows to the other's count, and columns no fewer: scrollback lines kept
    // from a wider screen are cut at the narrower one's edge when replayed.
    if (resized) {
        original.resize(std::max(columns, rows), std::max<std::uint16_t>(columns, 2));
    }
    original.write(std::string_view(output).substr(split));

    pc::screen_model replayed(original.columns(), original.rows(), 30);
    replayed.write(original.serialise());
    if (raw) {
        return 0;
    }
    require_same(original, replayed, "the replayed screen");
    require_same(original, one_line_at_a_time(output, split, original), "lines drawn one by one");
    // The normal screen behind an alternate one is drawn too: it shows again
    // when the alternate screen is left.
    if (original.tracked_properties().alternate) {
        original.write("\x1b[?47l");
        replayed.write("\x1b[?47l");
        require_same(original, replayed, "the normal screen behind the alternate one");
    }
    return 0;
}
