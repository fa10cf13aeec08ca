// The console's WebSocket protocol (docs/protocol.md): decoding what clients
// send and encoding what the server sends. Pure: no I/O, no allocation beyond
// the returned strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelicorn::console::protocol {

/// Message types from client to server.
enum class client_type : std::uint8_t {
    input = 0x00,
    resize = 0x01,
    ack = 0x02,
    attach = 0x03,
    transfer = 0x04, ///< the page takes the file transfer the command offers, or ends it
};
/// Message types from server to client.
enum class server_type : std::uint8_t {
    output = 0x00,
    hello = 0x01,
    exit = 0x02,
    job = 0x03,
    size = 0x04,     ///< a shared session's terminal size changed
    presence = 0x05, ///< the pages of a shared session
    screen = 0x06,   ///< a shared session's page skips ahead to the screen as it is
    transfer_data = 0x07,  ///< the terminal's output while this page owns a file transfer
    transfer_state = 0x08, ///< this page's transfer was taken, refused or ended, or another's began
};

/// Close codes the server uses.
namespace close_code {
constexpr std::uint16_t normal = 1000;          ///< the command exited, or the server stops
constexpr std::uint16_t unsupported_data = 1003; ///< a text frame or an unknown type
constexpr std::uint16_t invalid_payload = 1007;  ///< a malformed payload
constexpr std::uint16_t policy = 1008;           ///< refused by policy (console busy)
constexpr std::uint16_t too_big = 1009;          ///< a message over the limit
constexpr std::uint16_t internal_error = 1011;   ///< the command could not be started
constexpr std::uint16_t try_again_later = 1013;  ///< no room for another session now
constexpr std::uint16_t outdated_page = 4000;    ///< the page speaks an older protocol
constexpr std::uint16_t taken_over = 4001;       ///< another page took the session over
constexpr std::uint16_t hung_up = 4002;          ///< a limit (idle timeout, session time) ended the session
} // namespace close_code

/// The reasons the server gives in its close frames, beside their codes.
namespace close_reason {
constexpr std::string_view stopping = "the server is stopping";
constexpr std::string_view command_exited = "the command exited";
constexpr std::string_view outdated_page = "this page is out of date: reload it";
constexpr std::string_view taken_over = "this session was taken over by another page";
constexpr std::string_view busy = "this console serves a single session, which is in use";
constexpr std::string_view full = "no room for another session now: try again later";
constexpr std::string_view cannot_start = "cannot start the command";
constexpr std::string_view attach_first = "the first message must be attach";
constexpr std::string_view attach_once = "attach only once";
constexpr std::string_view text_message = "text messages are not part of the protocol";
constexpr std::string_view empty_message = "empty message";
constexpr std::string_view too_big = "message too big";
constexpr std::string_view resize_length = "resize needs 4 bytes";
constexpr std::string_view size_out_of_range = "terminal size out of range";
constexpr std::string_view ack_length = "ack needs 4 bytes";
constexpr std::string_view attach_length = "attach needs 0 or 24 bytes";
constexpr std::string_view transfer_state = "transfer needs state 0 or 1";
constexpr std::string_view transfer_end_length = "a transfer's end needs 1 byte";
constexpr std::string_view transfer_start_length =
    "a transfer's start needs 11 bytes and at most 255 of names";
constexpr std::string_view transfer_kind = "a transfer's protocol and direction must be 0 or 1";
constexpr std::string_view unknown_type = "unknown message type";
constexpr std::string_view session_full =
    "this shared session has as many pages as it allows: try again later";
} // namespace close_reason

/// The WebSocket subprotocol of this protocol's version; the page asks for it.
constexpr std::string_view subprotocol = "pelicorn.4";
/// Bytes of a session's resume token.
constexpr std::size_t token_size = 16;

/// Hello flag bits.
namespace hello_flag {
constexpr std::uint8_t writable = 0x01; ///< input reaches the command
constexpr std::uint8_t resumed = 0x02;  ///< the session is the one the token named
constexpr std::uint8_t gap = 0x04;      ///< resumed, but not from the offset asked: redraw
constexpr std::uint8_t shared = 0x08;   ///< the session is shared with other pages
} // namespace hello_flag

constexpr std::size_t max_input = 64 * 1024;          ///< input payload bytes per message
constexpr std::size_t max_output = 64 * 1024;         ///< output payload bytes per message
constexpr std::size_t max_message = max_input + 1;    ///< whole client message, type included
constexpr std::uint16_t min_dimension = 1;            ///< smallest columns or rows
constexpr std::uint16_t max_dimension = 1000;         ///< largest columns or rows
/// Where the hello's title starts: type, flags, token, offset, grace, size.
constexpr std::size_t hello_title_at = 2 + token_size + 8 + 4 + 2 + 2;

/// Presence flag bits, one byte per page.
namespace presence_flag {
constexpr std::uint8_t writer = 0x01; ///< the page may type and resize
constexpr std::uint8_t you = 0x02;    ///< the page the message goes to
} // namespace presence_flag
/// The longest user name a presence message carries, in bytes.
constexpr std::size_t max_presence_name = 255;

/// Input bytes for the terminal (a view into the decoded frame).
struct input {
    std::string_view data; ///< what the user typed
};
/// A new terminal size.
struct resize {
    std::uint16_t columns; ///< 1..1000
    std::uint16_t rows;    ///< 1..1000
};
/// The client has processed this many more output bytes.
struct ack {
    std::uint32_t bytes; ///< payload bytes of output messages
};
/// The client's first message: a new session, or the resume of the one its
/// token names, from the output offset the client has processed.
struct attach {
    std::string_view token;  ///< empty: a new session; else token_size bytes
    std::uint64_t offset = 0; ///< output bytes the client has processed in all
};
/// The programs' protocols a transfer speaks.
enum class transfer_protocol : std::uint8_t { trzsz = 0, zmodem = 1 };
/// Which way a transfer's files go.
enum class transfer_direction : std::uint8_t {
    upload = 0,   ///< from the browser to the command
    download = 1, ///< from the command to the browser
};
/// The longest text naming a transfer's files, in bytes.
constexpr std::size_t max_transfer_names = 255;
/// The page accepted the transfer the command just offered (start), or its
/// side of the transfer is over (not start).
struct transfer {
    bool start = false;
    transfer_protocol protocol = transfer_protocol::trzsz;    ///< start only
    transfer_direction direction = transfer_direction::upload; ///< start only
    std::uint64_t total = 0; ///< start only: the files' bytes, 0 when unknown
    std::string_view names;  ///< start only: the first file's name, or "3 files"
};
/// What transfer_state messages say to a page.
enum class transfer_answer : std::uint8_t {
    over = 0,  ///< refused, or the console ended this page's transfer
    owned = 1, ///< this page's start was taken: it owns the transfer
    taken = 2, ///< another page took the offer
};

/// The frame is not a valid message: close the connection with this code.
struct invalid {
    std::uint16_t code;      ///< a close code from close_code
    std::string_view reason; ///< a short static reason for the close frame and the log
};

/// One decoded client message.
using client_message = std::variant<input, resize, ack, attach, transfer, invalid>;

/// Decodes one binary frame from a client. Views point into frame.
client_message decode_client_message(std::string_view frame);

/// A message of `type` (output or transfer data) for these terminal bytes.
std::string encode_terminal_bytes(server_type type, std::string_view data);
/// The output message for these terminal bytes.
std::string encode_output(std::string_view data);
/// Appends terminal bytes to an output message made by encode_output.
void append_output(std::string &message, std::string_view data);
/// The hello message: flags (hello_flag), the session's token, the offset of
/// the output that follows, how long (ms) the session is held for a page that
/// leaves, the terminal's size, then the UTF-8 title.
std::string encode_hello(std::uint8_t flags, std::string_view token, std::uint64_t offset,
                         std::uint32_t grace_ms, std::uint16_t columns, std::uint16_t rows,
                         std::string_view title);
/// The size message: a shared session's terminal now has this size.
std::string encode_size(std::uint16_t columns, std::uint16_t rows);
/// One page of a shared session, as a presence message lists it.
struct presence_entry {
    std::uint8_t flags = 0; ///< presence_flag bits
    std::string_view name;  ///< the user its login carries, or empty
};
/// The presence message: the pages attached, in the order they joined. A
/// name longer than max_presence_name is cut there, at a character's start,
/// and invalid UTF-8 in it is replaced.
std::string encode_presence(const std::vector<presence_entry> &pages);
/// Where each page's flags byte is in a presence message from encode_presence,
/// so that each recipient's copy can mark its own entry.
std::vector<std::size_t> presence_flags_at(std::string_view message);
/// The screen message: the bytes that draw the screen as it is now, and the
/// offset of the output that follows them.
std::string encode_screen(std::uint64_t offset, std::string_view screen);
/// The job message: whether a program other than the command itself holds
/// the terminal's foreground (a running job that leaving the page would hang up).
std::string encode_job(bool running);
/// The transfer data message: the terminal's output for the page that owns
/// the file transfer.
std::string encode_transfer_data(std::string_view data);
/// The transfer state message.
std::string encode_transfer_state(transfer_answer answer);
/// The exit message: the exit code, or 128 + the signal number.
std::string encode_exit(std::int32_t status);

/// Replaces invalid UTF-8 sequences in text with U+FFFD, so a title is always valid.
std::string valid_utf8(std::string_view text);

} // namespace pelicorn::console::protocol
