// asciicast v2 lines (see asciicast.hpp).
#include "asciicast.hpp"

#include "text.hpp"

#include <cstdio>

namespace pelicorn::console::asciicast {

namespace {

// The length a UTF-8 sequence that starts with `lead` has; 0 for a byte
// that starts none.
std::size_t sequence_length(unsigned char lead) {
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    if ((lead & 0xF8) == 0xF0) {
        return 4;
    }
    return 0;
}

// How many bytes at the end of text start a sequence that has not ended.
std::size_t unfinished_tail(std::string_view text) {
    const std::size_t back = text.size() < 3 ? text.size() : 3;
    for (std::size_t k = 1; k <= back; ++k) {
        const auto byte = static_cast<unsigned char>(text[text.size() - k]);
        if ((byte & 0xC0) != 0x80) {
            const std::size_t length = sequence_length(byte);
            return length > k ? k : 0;
        }
    }
    return 0;
}

// Seconds as the events give them: to the microsecond.
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", seconds < 0 ? 0.0 : seconds);
    return text;
}

bool letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, digits, '-' and '_' kept, and '.' after a letter or digit (no
// hidden file, no ".."); every other byte '_'; at most 64 bytes.
std::string safe_for_file_name(std::string_view name) {
    std::string safe;
    for (const char c : name.substr(0, 64)) {
        const bool kept = letter_or_digit(c) || c == '-' || c == '_' ||
                          (c == '.' && !safe.empty() && letter_or_digit(safe.back()));
        safe += kept ? c : '_';
    }
    return safe;
}

} // namespace

std::string header_line(const header &about) {
    return "{\"version\": 2, \"width\": " + std::to_string(about.columns) +
           ", \"height\": " + std::to_string(about.rows) +
           ", \"timestamp\": " + std::to_string(static_cast<long long>(about.start)) +
           ", \"title\": " + text::json_string(about.title) +
           ", \"command\": " + text::json_string(about.command) +
           ", \"env\": {\"TERM\": \"xterm-256color\"}}\n";
}

std::string file_name(std::time_t start, std::string_view user, std::string_view session) {
    std::tm utc{};
    gmtime_r(&start, &utc);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H-%M-%SZ", &utc);
    const std::string who = user.empty() ? "anonymous" : safe_for_file_name(user);
    return std::string(when) + "_" + who + "_" + safe_for_file_name(session) + ".cast";
}

// Output is taken as it is, without a copy, unless a sequence was kept back.
std::string_view utf8_joiner::take(std::string_view data) {
    std::string_view text = data;
    if (!kept_.empty()) {
        joined_ = kept_;
        joined_.append(data);
        text = joined_;
    }
    const std::size_t tail = unfinished_tail(text);
    kept_.assign(text.substr(text.size() - tail));
    return text.substr(0, text.size() - tail);
}

std::string utf8_joiner::rest() {
    std::string kept = std::move(kept_);
    kept_.clear();
    return kept;
}

encoder::encoder(const header &about, std::uint64_t max_size)
    : max_size_(max_size), lines_(header_line(about)) {
    size_ = lines_.size();
}

void encoder::output(double seconds, std::string_view data) {
    add(seconds, 'o', output_text_.take(data));
}

void encoder::input(double seconds, std::string_view data) {
    add(seconds, 'i', input_text_.take(data));
}

void encoder::resize(double seconds, std::uint16_t columns, std::uint16_t rows) {
    add(seconds, 'r', std::to_string(columns) + "x" + std::to_string(rows));
}

void encoder::marker(double seconds, std::string_view label) { add(seconds, 'm', label); }

// "[TIME, "CODE", TEXT]\n", made in place.
void encoder::add(double seconds, char code, std::string_view text) {
    if (cut_ || text.empty()) {
        return;
    }
    const std::string time = seconds_text(seconds);
    std::string json = text::json_string(text);
    constexpr std::size_t framing = 10; // [, "o", ]\n
    if (max_size_ != 0 && size_ + time.size() + json.size() + framing + marker_room > max_size_) {
        cut_ = true;
        code = 'm';
        json = text::json_string(cut_marker);
    }
    const std::size_t before = lines_.size();
    lines_ += '[';
    lines_ += time;
    lines_ += ", \"";
    lines_ += code;
    lines_ += "\", ";
    lines_ += json;
    lines_ += "]\n";
    size_ += lines_.size() - before;
}

std::string encoder::lines() {
    std::string made = std::move(lines_);
    lines_.clear();
    return made;
}

} // namespace pelicorn::console::asciicast
