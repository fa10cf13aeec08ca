// The output a screen model folds, mended (see output_guard.hpp).
#include "output_guard.hpp"

#include <algorithm>

namespace pelicorn::console {

namespace {

constexpr unsigned char esc = 0x1b;
constexpr unsigned char cancel = 0x18;     // CAN
constexpr unsigned char substitute = 0x1a; // SUB
constexpr unsigned char c1_lead = 0xc2;    // UTF-8's lead byte of U+0080 to U+00BF

bool c1_second_byte(unsigned char byte) { return byte >= 0x80 && byte <= 0x9f; }

// The bytes that can change what the guard does with those after them: an
// escape, the controls that end a sequence, and every byte of UTF-8 past
// ASCII, which is checked.
bool may_begin_mending(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == esc || byte == cancel || byte == substitute || byte >= 0x80;
}

} // namespace

// Each whole UTF-8 character goes on (a C1 control in its 7-bit form); what
// is not one is dropped, as xterm.js drops it: a continuation byte with no
// lead, a lead byte whose continuation does not come (the byte after it is
// taken afresh), an overlong form, a surrogate, a code point past U+10FFFF.
std::string output_guard::mend(std::string_view output) {
    std::string out;
    out.reserve(output.size() + 2);
    for (std::size_t at = 0; at < output.size(); ++at) {
        // Outside every sequence, text up to the next byte that may begin
        // one passes as it is: copied at once rather than byte by byte.
        if (between_sequences()) {
            const std::size_t plain = plain_run(output.substr(at));
            out.append(output.data() + at, plain);
            at += plain;
            if (at == output.size()) {
                break;
            }
        }
        const auto byte = static_cast<unsigned char>(output[at]);
        if (continuations_ > 0) {
            if (byte >= lowest_next_ && byte <= highest_next_) {
                character_ += static_cast<char>(byte);
                lowest_next_ = 0x80;
                highest_next_ = 0xbf;
                if (--continuations_ == 0) {
                    take_character(out);
                }
                continue;
            }
            continuations_ = 0;
            character_.clear();
        }
        if (byte < 0x80) {
            take(out, byte);
            continue;
        }
        begin_character(byte);
    }
    return out;
}

bool output_guard::between_sequences() const {
    return continuations_ == 0 && !escape_held_ && !ignoring_string_ && csi_ == csi_state::none;
}

std::size_t output_guard::plain_run(std::string_view output) {
    return static_cast<std::size_t>(
        std::find_if(output.begin(), output.end(), may_begin_mending) - output.begin());
}

void output_guard::begin_character(unsigned char lead) {
    lowest_next_ = 0x80;
    highest_next_ = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        continuations_ = 1;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        continuations_ = 2;
        lowest_next_ = lead == 0xe0 ? 0xa0 : 0x80;  // not overlong
        highest_next_ = lead == 0xed ? 0x9f : 0xbf; // no surrogate
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        continuations_ = 3;
        lowest_next_ = lead == 0xf0 ? 0x90 : 0x80;  // not overlong
        highest_next_ = lead == 0xf4 ? 0x8f : 0xbf; // not past U+10FFFF
    } else {
        return; // a continuation byte alone, or no UTF-8 byte at all
    }
    character_.assign(1, static_cast<char>(lead));
}

void output_guard::take_character(std::string &out) {
    const auto lead = static_cast<unsigned char>(character_[0]);
    const auto second = static_cast<unsigned char>(character_[1]);
    if (lead == c1_lead && c1_second_byte(second)) {
        take(out, esc);
        take(out, static_cast<unsigned char>(second - 0x40));
    } else {
        for (const char byte : character_) {
            take(out, static_cast<unsigned char>(byte));
        }
    }
    character_.clear();
}

// libvterm reads a sequence thus: after ESC, only a final byte ends the
// escape (intermediates, controls, DEL and bytes above ASCII leave it open),
// and a '[' after any of them begins a CSI, whose parameter bytes after the
// 16th argument's are dropped. xterm.js takes an APC, PM or SOS only right
// after the ESC, and any ESC, CAN or SUB ends it.
void output_guard::take(std::string &out, unsigned char byte) {
    if (ignoring_string_) {
        if (byte != esc && byte != cancel && byte != substitute) {
            return;
        }
        ignoring_string_ = false;
    }
    if (escape_held_) {
        escape_held_ = false;
        if (byte == '_' || byte == '^' || byte == 'X') {
            ignoring_string_ = true;
            csi_ = csi_state::none;
            return;
        }
        out += static_cast<char>(esc);
    }
    if (byte == esc) {
        escape_held_ = true;
        csi_ = csi_state::escape;
        return;
    }
    if (byte == cancel || byte == substitute) {
        csi_ = csi_state::none; // they abort a sequence
    } else if (csi_ == csi_state::escape && byte == '[') {
        csi_ = csi_state::parameters;
        csi_separators_ = 0;
    } else if (csi_ == csi_state::escape && byte >= 0x30 && byte <= 0x7e) {
        csi_ = csi_state::none; // a final byte: some other escape sequence
    } else if (csi_ == csi_state::parameters && byte >= 0x40 && byte <= 0x7e) {
        csi_ = csi_state::none; // the final byte
    } else if (csi_ == csi_state::parameters && byte >= 0x30 && byte <= 0x3f) {
        if (csi_separators_ >= most_csi_arguments - 1) {
            return;
        }
        csi_separators_ += byte == ';' || byte == ':' ? 1 : 0;
    }
    out += static_cast<char>(byte);
}

} // namespace pelicorn::console
