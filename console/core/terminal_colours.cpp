// The colours the pages draw a terminal with (see terminal_colours.hpp).
#include "terminal_colours.hpp"

#include <charconv>
#include <cstdio>
#include <optional>
#include <vector>

namespace pelicorn::console {

namespace {

using rgb = terminal_colours::rgb;

// The colours web/src/operator-options.ts gives xterm.js, and xterm.js's own
// palette where its themes set none.
constexpr rgb dark_foreground{0xd8, 0xde, 0xe9};
constexpr rgb dark_background{0x1b, 0x1d, 0x23};
constexpr rgb dark_cursor{0xf0, 0xf0, 0xf0};
constexpr std::array<rgb, 16> xterm_js_ansi = {{
    {0x2e, 0x34, 0x36}, {0xcc, 0x00, 0x00}, {0x4e, 0x9a, 0x06}, {0xc4, 0xa0, 0x00},
    {0x34, 0x65, 0xa4}, {0x75, 0x50, 0x7b}, {0x06, 0x98, 0x9a}, {0xd3, 0xd7, 0xcf},
    {0x55, 0x57, 0x53}, {0xef, 0x29, 0x29}, {0x8a, 0xe2, 0x34}, {0xfc, 0xe9, 0x4f},
    {0x72, 0x9f, 0xcf}, {0xad, 0x7f, 0xa8}, {0x34, 0xe2, 0xe2}, {0xee, 0xee, 0xec},
}};
constexpr const char *ansi_names[16] = {
    "black",       "red",         "green",        "yellow",        "blue",        "magenta",
    "cyan",        "white",       "brightBlack",  "brightRed",     "brightGreen", "brightYellow",
    "brightBlue",  "brightMagenta", "brightCyan", "brightWhite",
};
constexpr const char *light_theme[][2] = {
    {"background", "#fafafa"}, {"foreground", "#1f2328"}, {"cursor", "#1f2328"},
    {"black", "#24292f"},       {"red", "#cf222e"},        {"green", "#116329"},
    {"yellow", "#8a6400"},      {"blue", "#0969da"},       {"magenta", "#8250df"},
    {"cyan", "#1b7c83"},        {"white", "#6e7781"},      {"brightBlack", "#57606a"},
    {"brightRed", "#a40e26"},   {"brightGreen", "#1a7f37"}, {"brightYellow", "#633c01"},
    {"brightBlue", "#218bff"},  {"brightMagenta", "#a475f9"}, {"brightCyan", "#3192aa"},
    {"brightWhite", "#8c959f"},
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A CSS colour as #rgb or #rrggbb.
std::optional<rgb> parsed(std::string_view css) {
    if (css.empty() || css[0] != '#' || (css.size() != 4 && css.size() != 7)) {
        return std::nullopt;
    }
    std::vector<int> digits;
    for (const char c : css.substr(1)) {
        if (hex_digit(c) < 0) {
            return std::nullopt;
        }
        digits.push_back(hex_digit(c));
    }
    const auto channel = [&digits](int i) {
        return static_cast<std::uint8_t>(digits.size() == 3 ? digits[i] * 17
                                                            : digits[2 * i] * 16 + digits[2 * i + 1]);
    };
    return rgb{channel(0), channel(1), channel(2)};
}

void set(terminal_colours &colours, std::string_view key, std::string_view css) {
    const std::optional<rgb> colour = parsed(css);
    if (!colour) {
        return;
    }
    if (key == "foreground") colours.foreground = *colour;
    if (key == "background") colours.background = *colour;
    if (key == "cursor") colours.cursor = *colour;
    for (int i = 0; i < 16; ++i) {
        if (key == ansi_names[i]) colours.palette[i] = *colour;
    }
}

// "rgb:rrrr/gggg/bbbb", each channel in 16 bits, as xterm answers.
std::string spec(rgb colour) {
    char text[32];
    std::snprintf(text, sizeof text, "rgb:%02x%02x/%02x%02x/%02x%02x", colour.red, colour.red,
                  colour.green, colour.green, colour.blue, colour.blue);
    return text;
}

std::vector<std::string_view> fields(std::string_view text) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find(';', at);
        parts.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos) {
            return parts;
        }
        at = end + 1;
    }
}

std::optional<int> number(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

terminal_colours::terminal_colours()
    : foreground(dark_foreground), background(dark_background), cursor(dark_cursor) {
    for (int i = 0; i < 16; ++i) {
        palette[i] = xterm_js_ansi[i];
    }
    constexpr std::uint8_t cube[] = {0x00, 0x5f, 0x87, 0xaf, 0xd7, 0xff};
    for (int i = 0; i < 216; ++i) {
        palette[16 + i] = {cube[(i / 36) % 6], cube[(i / 6) % 6], cube[i % 6]};
    }
    for (int i = 0; i < 24; ++i) {
        const auto grey = static_cast<std::uint8_t>(8 + i * 10);
        palette[232 + i] = {grey, grey, grey};
    }
}

terminal_colours terminal_colours::of(const page_options &page) {
    terminal_colours colours;
    if (page.theme_name == "light") {
        for (const auto &[key, css] : light_theme) {
            set(colours, key, css);
        }
    }
    for (const auto &[key, css] : page.theme_colors) {
        set(colours, key, css);
    }
    return colours;
}

std::string terminal_colours::answer(std::string_view osc) const {
    const std::vector<std::string_view> parts = fields(osc);
    const std::optional<int> command = number(parts[0]);
    std::string answers;
    const auto reply = [&answers](std::string_view what, rgb colour) {
        answers += "\x1b]";
        answers += what;
        answers += ';';
        answers += spec(colour);
        answers += "\x1b\\";
    };
    if (command == 4) {
        for (std::size_t i = 1; i + 1 < parts.size(); i += 2) {
            const std::optional<int> index = number(parts[i]);
            if (index && *index >= 0 && *index < 256 && parts[i + 1] == "?") {
                reply("4;" + std::to_string(*index), palette[*index]);
            }
        }
    } else if (command && *command >= 10 && *command <= 12) {
        const rgb dynamic[] = {foreground, background, cursor};
        for (std::size_t i = 1; i < parts.size() && *command + i - 1 <= 12; ++i) {
            if (parts[i] == "?") {
                const int which = *command + static_cast<int>(i) - 1;
                reply(std::to_string(which), dynamic[which - 10]);
            }
        }
    }
    return answers;
}

} // namespace pelicorn::console
