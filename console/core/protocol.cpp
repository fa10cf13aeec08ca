#include "protocol.hpp"

namespace pelicorn::console::protocol {

namespace {

std::uint32_t read_u16(std::string_view bytes, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 8) |
           static_cast<unsigned char>(bytes[at + 1]);
}

std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
    return (read_u16(bytes, at) << 16) | read_u16(bytes, at + 2);
}

void put_u32(std::string &out, std::uint32_t value) {
    out += static_cast<char>((value >> 24) & 0xff);
    out += static_cast<char>((value >> 16) & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
    out += static_cast<char>(value & 0xff);
}

std::uint64_t read_u64(std::string_view bytes, std::size_t at) {
    return (static_cast<std::uint64_t>(read_u32(bytes, at)) << 32) | read_u32(bytes, at + 4);
}

void put_u64(std::string &out, std::uint64_t value) {
    put_u32(out, static_cast<std::uint32_t>(value >> 32));
    put_u32(out, static_cast<std::uint32_t>(value));
}

} // namespace

client_message decode_client_message(std::string_view frame) {
    if (frame.empty()) {
        return invalid{close_code::invalid_payload, close_reason::empty_message};
    }
    if (frame.size() > max_message) {
        return invalid{close_code::too_big, close_reason::too_big};
    }
    const std::string_view payload = frame.substr(1);
    switch (static_cast<unsigned char>(frame.front())) {
    case static_cast<unsigned char>(client_type::input):
        return input{payload};
    case static_cast<unsigned char>(client_type::resize): {
        if (payload.size() != 4) {
            return invalid{close_code::invalid_payload, close_reason::resize_length};
        }
        const std::uint32_t columns = read_u16(payload, 0);
        const std::uint32_t rows = read_u16(payload, 2);
        if (columns < min_dimension || columns > max_dimension || rows < min_dimension ||
            rows > max_dimension) {
            return invalid{close_code::invalid_payload, close_reason::size_out_of_range};
        }
        return resize{static_cast<std::uint16_t>(columns), static_cast<std::uint16_t>(rows)};
    }
    case static_cast<unsigned char>(client_type::ack):
        if (payload.size() != 4) {
            return invalid{close_code::invalid_payload, close_reason::ack_length};
        }
        return ack{read_u32(payload, 0)};
    case static_cast<unsigned char>(client_type::attach):
        if (payload.empty()) {
            return attach{};
        }
        if (payload.size() != token_size + 8) {
            return invalid{close_code::invalid_payload, close_reason::attach_length};
        }
        return attach{payload.substr(0, token_size), read_u64(payload, token_size)};
    default:
        return invalid{close_code::unsupported_data, close_reason::unknown_type};
    }
}

std::string encode_output(std::string_view data) {
    std::string message;
    message.reserve(1 + data.size());
    message += static_cast<char>(server_type::output);
    message.append(data.data(), data.size());
    return message;
}

void append_output(std::string &message, std::string_view data) {
    message.append(data.data(), data.size());
}

std::string encode_hello(std::uint8_t flags, std::string_view token, std::uint64_t offset,
                         std::uint32_t grace_ms, std::string_view title) {
    const std::string text = valid_utf8(title);
    std::string message;
    message.reserve(2 + token.size() + 8 + 4 + text.size());
    message += static_cast<char>(server_type::hello);
    message += static_cast<char>(flags);
    message.append(token.data(), token.size());
    put_u64(message, offset);
    put_u32(message, grace_ms);
    message += text;
    return message;
}

std::string encode_job(bool running) {
    std::string message;
    message += static_cast<char>(server_type::job);
    message += static_cast<char>(running ? 1 : 0);
    return message;
}

std::string encode_exit(std::int32_t status) {
    std::string message;
    message += static_cast<char>(server_type::exit);
    put_u32(message, static_cast<std::uint32_t>(status));
    return message;
}

std::string valid_utf8(std::string_view text) {
    static const char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t min = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2, min = 0x80, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, min = 0x800, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, min = 0x10000, code = c & 0x07;
        }
        bool ok = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; ok && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            ok = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        ok = ok && code >= min && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        if (ok) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += replacement;
            ++i;
        }
    }
    return out;
}

} // namespace pelicorn::console::protocol
