// The pieces of output programs write, which fuzz_screen_model builds its
// inputs of (one byte a piece): the model's serialisation of them is also
// compared with the page's emulator over the fuzzer's corpus
// (tests/browser/screen_oracle.test.mjs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelicorn::console::fuzzing {

inline const char *const pieces[] = {
    "a", "text ", "\x80\x83", "\r\n", "\r", "\n", "\b", "\t", "日", "本語", "e\u0301", "✓", "─", "│",
    "\x1b[31m", "\x1b[1;4m", "\x1b[0m", "\x1b[38;5;200m", "\x1b[48;2;1;2;3m", "\x1b[7m",
    "\x1b[3m", "\x1b[4:3m", "\x1b[9m", "\x1b[94;103m", "\x1b[39;49m",
    "\x1b[H", "\x1b[5;10H", "\x1b[2;3H", "\x1b[A", "\x1b[3B", "\x1b[2C", "\x1b[D", "\x1b[40G",
    "\x1b[2J", "\x1b[J", "\x1b[1J", "\x1b[K", "\x1b[1K", "\x1b[2K", "\x1b[3X", "\x1b[2P",
    "\x1b[L", "\x1b[M", "\x1b[S", "\x1b[T", "\x1bM", "\x1b" "D", "\x1b" "E",
    "\x1b[2;5r", "\x1b[r", "\x1b[?7l", "\x1b[?7h",
    "\x1b[?1049h", "\x1b[?1049l", "\x1b[?47h", "\x1b[?47l",
    "\x1b[?25l", "\x1b[?25h", "\x1b[5 q", "\x1b[2 q", "\x1b[?12l",
    "\x1b[?1h", "\x1b[?1l", "\x1b=", "\x1b>", "\x1b[?1000h", "\x1b[?1002h", "\x1b[?1003l",
    "\x1b[?1006h", "\x1b[?1015h", "\x1b[?2004h", "\x1b[?2004l", "\x1b[?1004h",
    "\x1b[?5h", "\x1b[?5l", "\x1b]2;title\x07", "\x1b]0;both\x1b\\",
    "\x1b[!p", "\x1b" "c", "\x1b" "7", "\x1b" "8", "\x1b[3b", "\x1b#6", "\x1b#8",
    "\x1b]8;;https://example.com/\x1b\\", "\x1b]8;id=1;http://x/\x07", "\x1b]8;;\x07",
};

/// The output a run of piece numbers stands for.
inline std::string from_pieces(const std::uint8_t *data, std::size_t size) {
    std::string output;
    for (std::size_t i = 0; i < size; ++i) {
        output += pieces[data[i] % (sizeof pieces / sizeof pieces[0])];
    }
    return output;
}

} // namespace pelicorn::console::fuzzing
