#include "protocol.hpp"

#include "utf8.hpp"

namespace pelicorn::console::protocol {

namespace {

std::uint32_t read_u16(std::string_view bytes, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 8) |
           static_cast<unsigned char>(bytes[at + 1]);
}

std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
    return (read_u16(bytes, at) << 16) | read_u16(bytes, at + 2);
}

void put_u16(std::string &out, std::uint16_t value) {
    out += static_cast<char>((value >> 8) & 0xff);
    out += static_cast<char>(value & 0xff);
}

void put_u32(std::string &out, std::uint32_t value) {
    put_u16(out, static_cast<std::uint16_t>(value >> 16));
    put_u16(out, static_cast<std::uint16_t>(value));
}

// Text cut to at most `limit` bytes without splitting a UTF-8 character.
std::string_view cut_at_character(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

std::uint64_t read_u64(std::string_view bytes, std::size_t at) {
    return (static_cast<std::uint64_t>(read_u32(bytes, at)) << 32) | read_u32(bytes, at + 4);
}

void put_u64(std::string &out, std::uint64_t value) {
    put_u32(out, static_cast<std::uint32_t>(value >> 32));
    put_u32(out, static_cast<std::uint32_t>(value));
}

// A transfer's end is its state alone; a start says what goes which way.
client_message decode_transfer(std::string_view payload) {
    constexpr std::size_t start_header = 1 + 1 + 1 + 8;
    if (payload.empty() || static_cast<unsigned char>(payload[0]) > 1) {
        return invalid{close_code::invalid_payload, close_reason::transfer_state};
    }
    if (payload[0] == 0) {
        if (payload.size() != 1) {
            return invalid{close_code::invalid_payload, close_reason::transfer_end_length};
        }
        return transfer{};
    }
    if (payload.size() < start_header || payload.size() > start_header + max_transfer_names) {
        return invalid{close_code::invalid_payload, close_reason::transfer_start_length};
    }
    const auto protocol = static_cast<unsigned char>(payload[1]);
    const auto direction = static_cast<unsigned char>(payload[2]);
    if (protocol > 1 || direction > 1) {
        return invalid{close_code::invalid_payload, close_reason::transfer_kind};
    }
    return transfer{true, static_cast<transfer_protocol>(protocol),
                    static_cast<transfer_direction>(direction), read_u64(payload, 3),
                    payload.substr(start_header)};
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
    case static_cast<unsigned char>(client_type::transfer):
        return decode_transfer(payload);
    default:
        return invalid{close_code::unsupported_data, close_reason::unknown_type};
    }
}

// A message of `type` that carries the terminal's bytes as they are.
std::string encode_terminal_bytes(server_type type, std::string_view data) {
    std::string message;
    message.reserve(1 + data.size());
    message += static_cast<char>(type);
    message.append(data.data(), data.size());
    return message;
}

std::string encode_output(std::string_view data) {
    return encode_terminal_bytes(server_type::output, data);
}

void append_output(std::string &message, std::string_view data) {
    message.append(data.data(), data.size());
}

std::string encode_hello(std::uint8_t flags, std::string_view token, std::uint64_t offset,
                         std::uint32_t grace_ms, std::uint16_t columns, std::uint16_t rows,
                         std::string_view title) {
    const std::string text = valid_utf8(title);
    std::string message;
    message.reserve(hello_title_at + text.size());
    message += static_cast<char>(server_type::hello);
    message += static_cast<char>(flags);
    message.append(token.data(), token.size());
    put_u64(message, offset);
    put_u32(message, grace_ms);
    put_u16(message, columns);
    put_u16(message, rows);
    message += text;
    return message;
}

std::string encode_size(std::uint16_t columns, std::uint16_t rows) {
    std::string message;
    message += static_cast<char>(server_type::size);
    put_u16(message, columns);
    put_u16(message, rows);
    return message;
}

std::string encode_presence(const std::vector<presence_entry> &pages) {
    std::string message;
    message += static_cast<char>(server_type::presence);
    put_u16(message, static_cast<std::uint16_t>(pages.size()));
    for (const presence_entry &page : pages) {
        // Made valid before it is cut: a replacement is longer than the byte it replaces.
        const std::string valid = valid_utf8(page.name);
        const std::string_view name = cut_at_character(valid, max_presence_name);
        message += static_cast<char>(page.flags);
        message += static_cast<char>(name.size());
        message += name;
    }
    return message;
}

std::vector<std::size_t> presence_flags_at(std::string_view message) {
    std::vector<std::size_t> at;
    std::size_t next = 3; // type, count
    while (next + 1 < message.size()) {
        at.push_back(next);
        next += 2 + static_cast<unsigned char>(message[next + 1]);
    }
    return at;
}

std::string encode_screen(std::uint64_t offset, std::string_view screen) {
    std::string message;
    message.reserve(1 + 8 + screen.size());
    message += static_cast<char>(server_type::screen);
    put_u64(message, offset);
    message += screen;
    return message;
}

std::string encode_job(bool running) {
    std::string message;
    message += static_cast<char>(server_type::job);
    message += static_cast<char>(running ? 1 : 0);
    return message;
}

std::string encode_transfer_data(std::string_view data) {
    return encode_terminal_bytes(server_type::transfer_data, data);
}

std::string encode_transfer_state(transfer_answer answer) {
    std::string message;
    message += static_cast<char>(server_type::transfer_state);
    message += static_cast<char>(answer);
    return message;
}

std::string encode_exit(std::int32_t status) {
    std::string message;
    message += static_cast<char>(server_type::exit);
    put_u32(message, static_cast<std::uint32_t>(status));
    return message;
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        if (const auto character = utf8::decode(text)) {
            out.append(text.substr(0, character->length));
            text.remove_prefix(character->length);
        } else {
            out += utf8::replacement;
            text.remove_prefix(1);
        }
    }
    return out;
}

} // namespace pelicorn::console::protocol
