/*
 * Checks the binary messages between page and server byte by byte, with the frames written out as
 * literals. A client frame is one type byte and a payload; decode_client_message turns it into a
 * variant, and a refused frame becomes the invalid alternative with a close code. Each decoding
 * test therefore asserts which alternative is held before reading it. The encoding tests go the
 * other way and compare whole frames, and the last ones cover the repair of text that is not valid
 * UTF-8.
 */
#include "core/protocol.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace std::string_literals;
namespace proto = pelicorn::console::protocol;

TEST(Protocol, DecodesInput) {
    // The s suffix keeps the literal's full length; as a plain C string the frame would end at its
    // first byte, the zero type.
    const std::string frame = "\x00hello\x00world"s;
    const auto message = proto::decode_client_message(frame);
    ASSERT_TRUE(std::holds_alternative<proto::input>(message));
    EXPECT_EQ(std::get<proto::input>(message).data, "hello\x00world"s);

    const auto empty = proto::decode_client_message("\x00"s);
    ASSERT_TRUE(std::holds_alternative<proto::input>(empty));
    EXPECT_TRUE(std::get<proto::input>(empty).data.empty());

    // max_input limits the payload alone, so the largest accepted frame is one byte longer than
    // it.
    const std::string largest = "\x00"s + std::string(proto::max_input, 'x');
    EXPECT_TRUE(std::holds_alternative<proto::input>(proto::decode_client_message(largest)));
    const auto too_big = proto::decode_client_message(largest + "x");
    ASSERT_TRUE(std::holds_alternative<proto::invalid>(too_big));
    EXPECT_EQ(std::get<proto::invalid>(too_big).code, proto::close_code::too_big);
}

TEST(Protocol, DecodesResize) {
    // Both numbers are 16 bits, high byte first, columns before rows: 00 50 is 80 and 00 18 is 24.
    const auto message = proto::decode_client_message("\x01\x00\x50\x00\x18"s);
    ASSERT_TRUE(std::holds_alternative<proto::resize>(message));
    EXPECT_EQ(std::get<proto::resize>(message).columns, 80);
    EXPECT_EQ(std::get<proto::resize>(message).rows, 24);

    // 03 e8 is 1000, the largest size accepted; 03 e9 in the next test is 1001 and is refused.
    const auto largest = proto::decode_client_message("\x01\x03\xe8\x03\xe8"s);
    ASSERT_TRUE(std::holds_alternative<proto::resize>(largest));
    EXPECT_EQ(std::get<proto::resize>(largest).columns, 1000);
}

TEST(Protocol, RefusesBadResizes) {
    // In order: zero columns, zero rows, 1001 columns, 1001 rows, both at 65535, then payloads of
    // four bytes less one, four plus one, and none.
    for (const std::string &frame : {"\x01\x00\x00\x00\x18"s, "\x01\x00\x50\x00\x00"s,
                                     "\x01\x03\xe9\x00\x18"s, "\x01\x00\x50\x03\xe9"s,
                                     "\x01\xff\xff\xff\xff"s, "\x01\x00\x50\x00"s,
                                     "\x01\x00\x50\x00\x18\x00"s, "\x01"s}) {
        const auto message = proto::decode_client_message(frame);
        ASSERT_TRUE(std::holds_alternative<proto::invalid>(message)) << frame.size();
        EXPECT_EQ(std::get<proto::invalid>(message).code, proto::close_code::invalid_payload);
    }
}

TEST(Protocol, DecodesAck) {
    const auto message = proto::decode_client_message("\x02\x01\x02\x03\x04"s);
    ASSERT_TRUE(std::holds_alternative<proto::ack>(message));
    EXPECT_EQ(std::get<proto::ack>(message).bytes, 0x01020304u);
    const auto short_ack = proto::decode_client_message("\x02\x01\x02\x03"s);
    ASSERT_TRUE(std::holds_alternative<proto::invalid>(short_ack));
    EXPECT_EQ(std::get<proto::invalid>(short_ack).code, proto::close_code::invalid_payload);
}

TEST(Protocol, DecodesAttach) {
    // A type byte alone asks for a new session and decodes to an empty token. With a payload, the
    // token and an eight-byte offset must both be there in full.
    const auto fresh = proto::decode_client_message("\x03"s);
    ASSERT_TRUE(std::holds_alternative<proto::attach>(fresh));
    EXPECT_TRUE(std::get<proto::attach>(fresh).token.empty());

    const std::string token(proto::token_size, '\xAB');
    // The offset is high byte first: 1 in the upper four bytes and 2 in the lower four give
    // 0x100000002, which a 32-bit offset could not hold.
    const std::string frame = "\x03" + token + "\x00\x00\x00\x01\x00\x00\x00\x02"s;
    const auto resume = proto::decode_client_message(frame);
    ASSERT_TRUE(std::holds_alternative<proto::attach>(resume));
    EXPECT_EQ(std::get<proto::attach>(resume).token, token);
    EXPECT_EQ(std::get<proto::attach>(resume).offset, 0x100000002u);

    // One frame lacks the offset and the other has nine bytes after the token instead of eight.
    for (const std::string &bad : {"\x03"s + token, "\x03"s + token + std::string(9, '\0')}) {
        const auto refused = proto::decode_client_message(bad);
        ASSERT_TRUE(std::holds_alternative<proto::invalid>(refused)) << bad.size();
        EXPECT_EQ(std::get<proto::invalid>(refused).code, proto::close_code::invalid_payload);
    }
}

TEST(Protocol, RefusesEmptyAndUnknown) {
    const auto empty = proto::decode_client_message("");
    ASSERT_TRUE(std::holds_alternative<proto::invalid>(empty));
    EXPECT_EQ(std::get<proto::invalid>(empty).code, proto::close_code::invalid_payload);
    // Type 5 starts a presence message when the server sends it, but means nothing from a client:
    // the two directions number their types separately.
    for (char type : {'\x05', '\x7f', '\xff'}) {
        const auto message = proto::decode_client_message(std::string(1, type) + "abc");
        ASSERT_TRUE(std::holds_alternative<proto::invalid>(message));
        EXPECT_EQ(std::get<proto::invalid>(message).code, proto::close_code::unsupported_data);
    }
}

TEST(Protocol, EncodesServerMessages) {
    EXPECT_EQ(proto::encode_output("hi\r\n"), "\x00hi\r\n"s);
    std::string message = proto::encode_output("a");
    // append_output adds payload only, so the message grows without a second type byte in its
    // middle.
    proto::append_output(message, "bc");
    // The literal is split because a hex escape takes every hex digit that follows it, and a, b
    // and c are hex digits.
    EXPECT_EQ(message, "\x00" "abc"s);
    const std::string token(proto::token_size, 'T');
    // After the type and flag bytes come the token, eight bytes of offset, four of grace time
    // (60000 is 0xea60), two each for columns and rows, and the title up to the end of the frame.
    EXPECT_EQ(proto::encode_hello(proto::hello_flag::writable, token, 0x0102030405060708, 60000,
                                  80, 24, "bash on host"),
              "\x01\x01" + token + "\x01\x02\x03\x04\x05\x06\x07\x08" "\x00\x00\xea\x60"
              "\x00\x50\x00\x18" "bash on host"s);
    EXPECT_EQ(proto::encode_hello(0, token, 0, 0, 0, 0, ""), "\x01\x00"s + token + std::string(16, '\0'));
    EXPECT_EQ(proto::encode_job(true), "\x03\x01"s);
    EXPECT_EQ(proto::encode_exit(0), "\x02\x00\x00\x00\x00"s);
    EXPECT_EQ(proto::encode_exit(130), "\x02\x00\x00\x00\x82"s);
    // The status travels as 32 bits in two's complement, so -1 is four ff bytes.
    EXPECT_EQ(proto::encode_exit(-1), "\x02\xff\xff\xff\xff"s);
}

// A presence name is the login's user name, which may be anything: it is
// made valid UTF-8 and cut to what its length byte can say, never inside a
// character.
TEST(Protocol, PresenceNamesAreValidAndFitTheirLengthByte) {
    struct name_case {
        std::string given;
        std::string sent;
    };
    const std::vector<name_case> cases = {
        {"alice", "alice"},
        {std::string(300, 'a'), std::string(255, 'a')},
        {std::string(254, 'a') + "\xc3\xab", std::string(254, 'a')}, // ë would end at 256
        {"a\xff", "a\xef\xbf\xbd"},
    };
    for (const name_case &c : cases) {
        const std::string message = proto::encode_presence({{proto::presence_flag::writer, c.given}});
        // The length byte counts the bytes sent, after repair and cutting: a\xff is two bytes
        // given but four sent, since the replacement character takes three.
        EXPECT_EQ(message, "\x05\x00\x01\x01"s + static_cast<char>(c.sent.size()) + c.sent);
    }
}

TEST(Protocol, TitlesAreValidUtf8) {
    EXPECT_EQ(proto::valid_utf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
              "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
    EXPECT_EQ(proto::valid_utf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
    EXPECT_EQ(proto::valid_utf8("\xc3"), "\xef\xbf\xbd");
    // Each byte that belongs to no valid character gets its own replacement, so this two-byte
    // sequence yields two and the surrogate below yields three.
    EXPECT_EQ(proto::valid_utf8("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd"); // overlong
    EXPECT_EQ(proto::valid_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"); // surrogate
}
