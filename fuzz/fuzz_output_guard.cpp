// The screen model's guard on any bytes, cut into reads anywhere: what it
// lets through is the same however the output was cut, is well-formed
// UTF-8, and holds no C1 control as UTF-8, no APC, PM or SOS opening and no
// CSI of more than 16 arguments.
#include "core/output_guard.hpp"
#include "core/utf8.hpp"
#include "require.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pc = pelicorn::console;

namespace {

// Well-formed UTF-8 throughout: what is not is dropped.
void require_utf8(std::string_view out) {
    for (std::size_t at = 0; at < out.size();) {
        const auto character = pc::utf8::decode(out.substr(at));
        require(character.has_value());
        at += character->length;
    }
}

void require_mended(std::string_view out) {
    require_utf8(out);
    int separators = 0;
    bool in_csi = false;
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        const auto byte = static_cast<unsigned char>(out[i]);
        const auto next = static_cast<unsigned char>(out[i + 1]);
        require(!(byte == 0xc2 && next >= 0x80 && next <= 0x9f));
        require(!(byte == 0x1b && (next == '_' || next == '^' || next == 'X')));
        // The CSIs libvterm reads: ESC [ with nothing between.
        if (byte == 0x1b && next == '[') {
            in_csi = true;
            separators = 0;
            ++i;
        } else if (in_csi && (byte == ';' || byte == ':')) {
            require(++separators < pc::output_guard::most_csi_arguments);
        } else if (in_csi && !(byte >= 0x30 && byte <= 0x3f)) {
            in_csi = false;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::size_t cut = data[0] % size;
    const std::string_view output(reinterpret_cast<const char *>(data) + 1, size - 1);

    pc::output_guard whole;
    const std::string at_once = whole.mend(output);
    pc::output_guard split;
    std::string in_two = split.mend(output.substr(0, cut));
    in_two += split.mend(output.substr(cut));
    require(at_once == in_two);
    require_mended(at_once);
    return 0;
}
