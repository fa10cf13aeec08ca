// The protocol against tests/protocol/vectors.json, which the page's unit
// tests read too: a constant or a layout changed on one side only fails here
// or there.
#include "core/protocol.hpp"

// Boost 1.74's JSON parser still includes the old <boost/bind.hpp>, which
// otherwise warns about its global placeholders.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace proto = pelicorn::console::protocol;
using boost::property_tree::ptree;

namespace {

// Reads the vectors once, on the first call, and hands the same tree to every test. If reading
// throws, the static stays uninitialised and the next caller tries again, so each test that needs
// the file fails by itself.
const ptree &vectors() {
    static const ptree tree = [] {
        ptree read;
        boost::property_tree::read_json(PELICORN_PROTOCOL_VECTORS, read);
        return read;
    }();
    return tree;
}

// The bytes a vector's hex digits spell.
std::string bytes(const std::string &hex) {
    std::string out;
    // Takes two digits at a time, so 0150 gives the bytes 01 and 50. Writing the bound as at + 1
    // keeps an empty string out of the loop, where size() - 1 would wrap round to a huge number. A
    // last digit without a partner is ignored.
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
        out += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
    }
    return out;
}

} // namespace

TEST(ProtocolVectors, Constants) {
    // The tree keeps every JSON value as text, and get converts it to the type asked for. A
    // missing key or a value that does not convert throws, which fails the test as surely as a
    // wrong number does.
    const ptree &v = vectors();
    EXPECT_EQ(v.get<std::string>("subprotocol"), proto::subprotocol);
    EXPECT_EQ(v.get<std::size_t>("token_bytes"), proto::token_size);
    EXPECT_EQ(v.get<std::size_t>("max_input_payload"), proto::max_input);
    EXPECT_EQ(v.get<std::size_t>("max_output_payload"), proto::max_output);
    EXPECT_EQ(v.get<std::size_t>("max_client_message"), proto::max_message);
    EXPECT_EQ(v.get<unsigned>("min_dimension"), proto::min_dimension);
    EXPECT_EQ(v.get<unsigned>("max_dimension"), proto::max_dimension);
    EXPECT_EQ(v.get<std::size_t>("hello_title_at"), proto::hello_title_at);

    // Each key is a path into the tree, with the dot separating the levels: client_types.input is
    // the member input of the object client_types. The enumerations are cast because scoped ones
    // do not convert to unsigned by themselves. The table is written by hand, so a new type or
    // flag is compared only once it has a row here.
    const std::map<std::string, unsigned> types = {
        {"client_types.input", static_cast<unsigned>(proto::client_type::input)},
        {"client_types.resize", static_cast<unsigned>(proto::client_type::resize)},
        {"client_types.ack", static_cast<unsigned>(proto::client_type::ack)},
        {"client_types.attach", static_cast<unsigned>(proto::client_type::attach)},
        {"client_types.transfer", static_cast<unsigned>(proto::client_type::transfer)},
        {"server_types.output", static_cast<unsigned>(proto::server_type::output)},
        {"server_types.hello", static_cast<unsigned>(proto::server_type::hello)},
        {"server_types.exit", static_cast<unsigned>(proto::server_type::exit)},
        {"server_types.job", static_cast<unsigned>(proto::server_type::job)},
        {"server_types.size", static_cast<unsigned>(proto::server_type::size)},
        {"server_types.presence", static_cast<unsigned>(proto::server_type::presence)},
        {"server_types.screen", static_cast<unsigned>(proto::server_type::screen)},
        {"server_types.transfer_data", static_cast<unsigned>(proto::server_type::transfer_data)},
        {"server_types.transfer_state", static_cast<unsigned>(proto::server_type::transfer_state)},
        {"transfer_states.over", static_cast<unsigned>(proto::transfer_answer::over)},
        {"transfer_states.owned", static_cast<unsigned>(proto::transfer_answer::owned)},
        {"transfer_states.taken", static_cast<unsigned>(proto::transfer_answer::taken)},
        {"transfer_protocols.trzsz", static_cast<unsigned>(proto::transfer_protocol::trzsz)},
        {"transfer_protocols.zmodem", static_cast<unsigned>(proto::transfer_protocol::zmodem)},
        {"transfer_directions.upload", static_cast<unsigned>(proto::transfer_direction::upload)},
        {"transfer_directions.download",
         static_cast<unsigned>(proto::transfer_direction::download)},
        {"hello_flags.writable", proto::hello_flag::writable},
        {"hello_flags.resumed", proto::hello_flag::resumed},
        {"hello_flags.gap", proto::hello_flag::gap},
        {"hello_flags.shared", proto::hello_flag::shared},
        {"presence_flags.writer", proto::presence_flag::writer},
        {"presence_flags.you", proto::presence_flag::you},
    };
    for (const auto &[key, value] : types) {
        // The key is printed on a mismatch, since the two numbers alone would not say which
        // constant differs.
        EXPECT_EQ(v.get<unsigned>(key), value) << key;
    }
}

TEST(ProtocolVectors, CloseCodesAndReasons) {
    namespace code = proto::close_code;
    const std::map<std::string, unsigned> codes = {
        {"normal", code::normal},           {"unsupported_data", code::unsupported_data},
        {"invalid_payload", code::invalid_payload}, {"policy", code::policy},
        {"too_big", code::too_big},         {"internal_error", code::internal_error},
        {"try_again_later", code::try_again_later}, {"outdated_page", code::outdated_page},
        {"taken_over", code::taken_over},   {"hung_up", code::hung_up},
    };
    const ptree &listed_codes = vectors().get_child("close_codes");
    // Equal sizes and a lookup of every name together compare both ways. A code listed only in the
    // file makes the sizes differ, and one listed only here makes its lookup below throw.
    EXPECT_EQ(listed_codes.size(), codes.size());
    for (const auto &[name, value] : codes) {
        EXPECT_EQ(listed_codes.get<unsigned>(name), value) << name;
    }

    namespace reason = proto::close_reason;
    const std::map<std::string, std::string_view> reasons = {
        {"command_exited", reason::command_exited}, {"stopping", reason::stopping},
        {"outdated_page", reason::outdated_page},   {"taken_over", reason::taken_over},
        {"busy", reason::busy},                     {"full", reason::full},
        {"cannot_start", reason::cannot_start},     {"attach_first", reason::attach_first},
        {"attach_once", reason::attach_once},       {"text_message", reason::text_message},
        {"empty_message", reason::empty_message},   {"too_big", reason::too_big},
        {"resize_length", reason::resize_length},   {"size_out_of_range", reason::size_out_of_range},
        {"ack_length", reason::ack_length},         {"attach_length", reason::attach_length},
        {"unknown_type", reason::unknown_type},     {"session_full", reason::session_full},
        {"transfer_state", reason::transfer_state},
        {"transfer_end_length", reason::transfer_end_length},
        {"transfer_start_length", reason::transfer_start_length},
        {"transfer_kind", reason::transfer_kind},
    };
    const ptree &listed_reasons = vectors().get_child("close_reasons");
    // The same two-way comparison as for the codes: the sizes catch a reason that only the file
    // has, the lookups one that only this table has.
    EXPECT_EQ(listed_reasons.size(), reasons.size());
    for (const auto &[name, text] : reasons) {
        EXPECT_EQ(listed_reasons.get<std::string>(name), text) << name;
        // A WebSocket control frame carries at most 125 bytes, and the close code takes two of
        // them, which leaves 123. The limit is in bytes, which is what size() counts.
        EXPECT_LE(text.size(), 123u) << name; // a close frame's reason must fit
    }
}

// What the page encodes, the server decodes.
void decodes_client_messages(const ptree &list) {
    // The elements of a JSON array have empty keys in a property tree, so only the second half of
    // each pair is of use.
    for (const auto &[unused, vector] : list) {
        const std::string kind = vector.get<std::string>("kind");
        const std::string frame = bytes(vector.get<std::string>("hex"));
        // Adds the kind and the hex digits to any failure in this round of the loop, so that the
        // vector at fault can be found in the file.
        SCOPED_TRACE(kind + " " + vector.get<std::string>("hex"));
        const proto::client_message message = proto::decode_client_message(frame);
        if (kind == "input") {
            // A failed ASSERT returns from this function, which is why it must return void. It
            // protects the std::get below, which would throw on another alternative. The rest of
            // this list is then skipped, but the calling test goes on to its next list.
            ASSERT_TRUE(std::holds_alternative<proto::input>(message));
            // The file gives payloads and tokens as hex digits, so they can hold zero bytes and
            // bytes that are not valid UTF-8; both sides are compared as raw bytes.
            EXPECT_EQ(std::get<proto::input>(message).data, bytes(vector.get<std::string>("data")));
        } else if (kind == "resize") {
            ASSERT_TRUE(std::holds_alternative<proto::resize>(message));
            EXPECT_EQ(std::get<proto::resize>(message).columns, vector.get<unsigned>("columns"));
            EXPECT_EQ(std::get<proto::resize>(message).rows, vector.get<unsigned>("rows"));
        } else if (kind == "ack") {
            ASSERT_TRUE(std::holds_alternative<proto::ack>(message));
            EXPECT_EQ(std::get<proto::ack>(message).bytes, vector.get<std::uint32_t>("bytes"));
        } else if (kind == "attach") {
            ASSERT_TRUE(std::holds_alternative<proto::attach>(message));
            EXPECT_EQ(std::get<proto::attach>(message).token, bytes(vector.get<std::string>("token")));
            // The number is converted from its text straight to 64 bits and never passes through a
            // double, so offsets above 2^53 are compared exactly.
            EXPECT_EQ(std::get<proto::attach>(message).offset, vector.get<std::uint64_t>("offset"));
        } else if (kind == "transfer") {
            ASSERT_TRUE(std::holds_alternative<proto::transfer>(message));
            const auto &transfer = std::get<proto::transfer>(message);
            EXPECT_EQ(transfer.start, vector.get<bool>("start"));
            // The remaining fields are looked up only for a start message. A vector with start
            // false can leave them out, where an unconditional get would throw.
            if (transfer.start) {
                EXPECT_EQ(static_cast<unsigned>(transfer.protocol), vector.get<unsigned>("protocol"));
                EXPECT_EQ(static_cast<unsigned>(transfer.direction),
                          vector.get<unsigned>("direction"));
                EXPECT_EQ(transfer.total, vector.get<std::uint64_t>("total"));
                EXPECT_EQ(transfer.names, bytes(vector.get<std::string>("names")));
            }
        } else {
            // A kind without a branch here must fail, or a vector added for a new message would
            // seem covered without being checked. The failure is not fatal, so the vectors after
            // it still run.
            ADD_FAILURE() << "no such client message in the protocol";
        }
    }
}

TEST(ProtocolVectors, DecodesClientMessages) {
    // The messages stand in two lists, the second nested under transfer_messages, and both must be
    // given to the helper for all of them to be checked.
    decodes_client_messages(vectors().get_child("client_messages"));
    decodes_client_messages(vectors().get_child("transfer_messages.client_messages"));
}

// Decodes each listed frame and expects a refusal with exactly the listed close code and reason.
void refuses_invalid_client_messages(const ptree &list) {
    for (const auto &[unused, vector] : list) {
        SCOPED_TRACE(vector.get<std::string>("hex"));
        const auto message = proto::decode_client_message(bytes(vector.get<std::string>("hex")));
        ASSERT_TRUE(std::holds_alternative<proto::invalid>(message));
        EXPECT_EQ(std::get<proto::invalid>(message).code, vector.get<unsigned>("code"));
        // The code alone does not tell refusals apart: a resize and an ack of the wrong length
        // both close with invalid_payload, and only the reason says which check refused the frame.
        EXPECT_EQ(std::get<proto::invalid>(message).reason, vector.get<std::string>("reason"));
    }
}

TEST(ProtocolVectors, RefusesInvalidClientMessages) {
    refuses_invalid_client_messages(vectors().get_child("invalid_client_messages"));
    refuses_invalid_client_messages(vectors().get_child("transfer_messages.invalid_client_messages"));
}

// What the server encodes, the page decodes.
void encodes_server_messages(const ptree &list) {
    // Builds each message from the vector's named fields and compares it with the whole expected
    // frame, so a field in the wrong order, width or byte order shows up as a difference.
    for (const auto &[unused, vector] : list) {
        const std::string kind = vector.get<std::string>("kind");
        const std::string expected = bytes(vector.get<std::string>("hex"));
        SCOPED_TRACE(kind + " " + vector.get<std::string>("hex"));
        if (kind == "output") {
            EXPECT_EQ(proto::encode_output(bytes(vector.get<std::string>("data"))), expected);
        } else if (kind == "hello") {
            // The token is spelled in hex, but the title is taken as the plain text of the JSON
            // string. The flags are one number with the hello_flag bits already combined.
            EXPECT_EQ(proto::encode_hello(static_cast<std::uint8_t>(vector.get<unsigned>("flags")),
                                          bytes(vector.get<std::string>("token")),
                                          vector.get<std::uint64_t>("offset"),
                                          vector.get<std::uint32_t>("grace_ms"),
                                          vector.get<std::uint16_t>("columns"),
                                          vector.get<std::uint16_t>("rows"),
                                          vector.get<std::string>("title")),
                      expected);
        } else if (kind == "exit") {
            // Read as a signed number, so the file can list a negative status as such.
            EXPECT_EQ(proto::encode_exit(vector.get<std::int32_t>("status")), expected);
        } else if (kind == "job") {
            EXPECT_EQ(proto::encode_job(vector.get<bool>("running")), expected);
        } else if (kind == "size") {
            EXPECT_EQ(proto::encode_size(vector.get<std::uint16_t>("columns"),
                                         vector.get<std::uint16_t>("rows")),
                      expected);
        } else if (kind == "presence") {
            std::vector<std::string> names; // kept: the entries view them
            std::vector<proto::presence_entry> pages;
            // All names are collected before any entry is made. Growing the vector can move its
            // strings, and a view taken earlier would then point at memory no longer in use.
            for (const auto &[unused_page, page] : vector.get_child("pages")) {
                names.push_back(page.get<std::string>("name"));
            }
            // The second loop visits the pages in the same order as the first, so counting up from
            // zero pairs each page with its own name.
            std::size_t at = 0;
            for (const auto &[unused_page, page] : vector.get_child("pages")) {
                // The two booleans become bits of one flags byte: a page that is both writer and
                // you has both set, one that is neither has 0. Combining them gives an int, which
                // the braces would not narrow without the cast.
                pages.push_back({static_cast<std::uint8_t>(
                                     (page.get<bool>("writer") ? proto::presence_flag::writer : 0) |
                                     (page.get<bool>("you") ? proto::presence_flag::you : 0)),
                                 names[at++]});
            }
            EXPECT_EQ(proto::encode_presence(pages), expected);
        } else if (kind == "screen") {
            EXPECT_EQ(proto::encode_screen(vector.get<std::uint64_t>("offset"),
                                           bytes(vector.get<std::string>("data"))),
                      expected);
        } else if (kind == "transfer_data") {
            EXPECT_EQ(proto::encode_transfer_data(bytes(vector.get<std::string>("data"))), expected);
        } else if (kind == "transfer_state") {
            // The file holds the state as a number, and the cast turns it into the enumerator with
            // that value; the Constants test checks that names and numbers agree.
            EXPECT_EQ(proto::encode_transfer_state(
                          static_cast<proto::transfer_answer>(vector.get<unsigned>("state"))),
                      expected);
        } else {
            ADD_FAILURE() << "no such server message in the protocol";
        }
    }
}

TEST(ProtocolVectors, EncodesServerMessages) {
    // As with the client messages, the transfer ones have a list of their own and need a second
    // call.
    encodes_server_messages(vectors().get_child("server_messages"));
    encodes_server_messages(vectors().get_child("transfer_messages.server_messages"));
}
