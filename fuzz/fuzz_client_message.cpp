// Feeds arbitrary bytes to the decoder of client WebSocket messages, as one
// binary frame, and checks what comes out against the protocol's rules. The
// same bytes also go through the title sanitiser, which sees text the
// command's host and arguments supply.
#include "core/protocol.hpp"
#include "require.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace protocol = pelicorn::console::protocol;

namespace {

bool is_close_code_for_bad_message(std::uint16_t code) {
    return code == protocol::close_code::unsupported_data ||
           code == protocol::close_code::invalid_payload || code == protocol::close_code::too_big;
}

void check_decoded(std::string_view frame) {
    const auto message = protocol::decode_client_message(frame);
    if (const auto *in = std::get_if<protocol::input>(&message)) {
        // The view must lie inside the frame, just after the type byte.
        require(!frame.empty() && in->data.data() == frame.data() + 1);
        require(in->data.size() == frame.size() - 1);
        require(in->data.size() <= protocol::max_input);
    } else if (const auto *size = std::get_if<protocol::resize>(&message)) {
        require(frame.size() == 5);
        require(size->columns >= protocol::min_dimension && size->columns <= protocol::max_dimension);
        require(size->rows >= protocol::min_dimension && size->rows <= protocol::max_dimension);
    } else if (std::get_if<protocol::ack>(&message) != nullptr) {
        require(frame.size() == 5);
    } else if (const auto *attach = std::get_if<protocol::attach>(&message)) {
        // A new session, or a whole token (a view into the frame) and an offset.
        require(frame.size() == (attach->token.empty() ? 1 : 1 + protocol::token_size + 8));
        require(attach->token.empty() || attach->token.data() == frame.data() + 1);
    } else if (const auto *transfer = std::get_if<protocol::transfer>(&message)) {
        // An end is its state byte alone; a start's names follow its fixed
        // header inside the frame, at most their limit.
        constexpr std::size_t start_header = 1 + 3 + 8;
        if (!transfer->start) {
            require(frame.size() == 2);
        } else {
            require(frame.size() >= start_header &&
                    frame.size() <= start_header + protocol::max_transfer_names);
            require(transfer->names.data() == frame.data() + start_header &&
                    transfer->names.size() == frame.size() - start_header);
            require(transfer->protocol == protocol::transfer_protocol::trzsz ||
                    transfer->protocol == protocol::transfer_protocol::zmodem);
            require(transfer->direction == protocol::transfer_direction::upload ||
                    transfer->direction == protocol::transfer_direction::download);
        }
    } else {
        const auto &bad = std::get<protocol::invalid>(message);
        require(is_close_code_for_bad_message(bad.code));
        // A close frame's reason must fit in 123 bytes.
        require(!bad.reason.empty() && bad.reason.size() <= 123);
    }
}

void check_title(std::string_view text) {
    const std::string once = protocol::valid_utf8(text);
    require(protocol::valid_utf8(once) == once);
    const std::string hello = protocol::encode_hello(1, std::string(protocol::token_size, 't'), 0, 1000, 80, 24, text);
    const std::size_t title_at = protocol::hello_title_at;
    require(hello.size() == title_at + once.size() &&
            hello.compare(title_at, std::string::npos, once) == 0);
    // The same text as a presence name: valid, and no longer than its length byte says.
    const std::string presence = protocol::encode_presence({{0, text}});
    const std::string name = presence.substr(5);
    require(static_cast<unsigned char>(presence[4]) == name.size() &&
            name.size() <= protocol::max_presence_name && protocol::valid_utf8(name) == name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    check_decoded(bytes);
    check_title(bytes);
    return 0;
}
