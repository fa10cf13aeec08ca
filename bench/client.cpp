// The benchmark's measuring client: a lean client of the console protocol
// (docs/protocol.md) and the bare pseudo-terminal it is compared against,
// behind one interface, so that every measurement runs the same code on both
// sides. Each mode prints one JSON object on standard output; bench/run.py
// drives it and does the statistics.
//
//   bench-client MODE [MODE ARGUMENTS] TARGET
//
// TARGET is `ws PORT [SUBPROTOCOL]` (a console on 127.0.0.1:PORT, one new
// session per terminal; SUBPROTOCOL names an earlier version of the protocol
// whose attach, output, ack and exit are this one's), `wss PORT CERTIFICATE`
// (the same over TLS, the console's certificate checked against that PEM file
// and 127.0.0.1) or `pty COMMAND...` (the command in a new bare
// pseudo-terminal).
//
//   drain RATE SECONDS       read output until the command ends or SECONDS
//                            pass (0: no limit), at most RATE bytes/s (0: any)
//   echo ROUNDS              1-byte round trips; the command must print "R"
//                            once its terminal is raw, then echo each byte
//   interrupt ROUNDS PROMPT FLOOD_BYTES
//                            in a shell showing PROMPT, run `yes`, read
//                            FLOOD_BYTES, press Ctrl-C, time until the prompt
//   drain-from MARKER        read output up to MARKER, print "ready", then
//                            drain as above (no rate, no time limit)
//   join ROUNDS MARKER       time from the TCP connect to MARKER, received as
//                            output or in a screen message (a shared session's
//                            page joining late gets its screen), ROUNDS times
//   watch SESSIONS STALLED   (ws only) attach SESSIONS pages, each on a thread
//                            of its own reading and acknowledging all; the
//                            first STALLED of them never read anything. Prints
//                            "watching" once all are attached, then the JSON
//                            when the command has exited
//   first-byte ROUNDS        time from asking for a terminal to its first
//                            byte: from the upgrade request (samples_ns) and
//                            from the TCP connect, TLS included (connect_samples_ns)
//   flood SESSIONS KEY       open SESSIONS terminals, each on a thread of its
//                            own; in each, once the command has printed "R",
//                            type KEY and read what follows at full speed.
//                            Prints "flooding" when all are reading, stops
//                            when standard input ends, then prints the JSON
//   liar INTERVAL_MS SECONDS (ws only) with the smallest receive buffer the
//                            system allows, read the hello and nothing more,
//                            and claim every INTERVAL_MS that 2^32-1 bytes
//                            of output were processed, for SECONDS
//   transfer-drain MARKER    read output up to MARKER (a transfer program's
//                            offer), take the file transfer, press Enter,
//                            then drain the transfer data and output as
//                            above (on a bare terminal, only the draining)
//   wait-listen PORT         (no target) the monotonic time at which the
//                            port first accepts a connection

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/protocol.hpp"

#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t read_chunk = 64 * 1024;
// Acknowledges like the page does: in batches while output keeps arriving,
// and everything before waiting for more (Console::read_output).
constexpr std::uint64_t ack_batch = 8 * 1024;
constexpr char echo_ready = 'R';

std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string json_list(const std::vector<std::int64_t> &values) {
    std::ostringstream out;
    out << '[';
    for (std::size_t i = 0; i < values.size(); ++i) out << (i ? "," : "") << values[i];
    out << ']';
    return out.str();
}

// Finds a marker in a byte stream that arrives in pieces, across piece boundaries.
class MarkerScanner {
public:
    explicit MarkerScanner(std::string marker) : marker_(std::move(marker)) {}

    bool feed(std::string_view piece) {
        tail_.append(piece);
        bool found = tail_.find(marker_) != std::string::npos;
        if (tail_.size() >= marker_.size()) tail_.erase(0, tail_.size() - marker_.size() + 1);
        return found;
    }

private:
    std::string marker_;
    std::string tail_;
};

// ---- the two kinds of terminal ---------------------------------------------

// A command in a new pseudo-terminal, read straight from the master side.
class PtyChild {
public:
    explicit PtyChild(char **argv) : opened_ns_(monotonic_ns()), buffer_(read_chunk) {
        winsize size{24, 80, 0, 0};
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
        if (pid_ == 0) {
            // A harness started in the background (or under nohup) inherits
            // SIGINT or SIGHUP ignored; the baseline command must take Ctrl-C
            // and the hang-up that ends it as the console's commands do.
            for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) {
                std::signal(sig, SIG_DFL);
            }
            execvp(argv[0], argv);
            std::perror(argv[0]);
            _exit(127);
        }
    }
    PtyChild(const PtyChild &) = delete;
    PtyChild &operator=(const PtyChild &) = delete;
    ~PtyChild() {
        close(master_);
        kill(pid_, SIGHUP);
        waitpid(pid_, nullptr, 0);
    }

    std::int64_t opened_ns() const { return opened_ns_; }
    std::int64_t connect_ns() const { return opened_ns_; }  // nothing to connect to

    // The next piece of output; false once the command's side is closed.
    bool read_output(std::string_view &payload) {
        for (;;) {
            ssize_t n = ::read(master_, buffer_.data(), buffer_.size());
            if (n > 0) {
                payload = std::string_view(buffer_.data(), static_cast<std::size_t>(n));
                return true;
            }
            if (n == 0 || errno == EIO) return false;
            if (errno != EINTR) throw std::runtime_error(std::string("read: ") + std::strerror(errno));
        }
    }

    void send_input(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(master_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error(std::string("write: ") + std::strerror(errno));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void acknowledge(std::uint64_t = 1) {}  // a bare terminal has no flow control
    void close_session() {}
    void start_transfer(std::uint64_t) {}  // a bare terminal's bytes are all output

private:
    std::int64_t opened_ns_;
    std::vector<char> buffer_;
    int master_ = -1;
    pid_t pid_ = -1;
};

// The console's own protocol header (bench/run.py compiles with -I console).
namespace protocol = pelicorn::console::protocol;
constexpr char msg_output = static_cast<char>(protocol::server_type::output);
constexpr char msg_hello = static_cast<char>(protocol::server_type::hello);
constexpr char msg_exit = static_cast<char>(protocol::server_type::exit);
constexpr char msg_input = static_cast<char>(protocol::client_type::input);
constexpr char msg_ack = static_cast<char>(protocol::client_type::ack);
constexpr char msg_attach = static_cast<char>(protocol::client_type::attach);
// A shared session's screen: u64 offset, then bytes that draw the screen,
// acknowledged like output.
constexpr char msg_screen = static_cast<char>(protocol::server_type::screen);
constexpr std::size_t screen_offset_bytes = 8;
// The terminal's output while this client owns a file transfer, acknowledged
// like output; and the message that takes the transfer.
constexpr char msg_transfer_data = static_cast<char>(protocol::server_type::transfer_data);
constexpr char msg_transfer = static_cast<char>(protocol::client_type::transfer);

// Opens the console's WebSocket, in the protocol's version, on a connected
// stream and attaches to a new session.
template <class Stream>
void open_new_session(websocket::stream<Stream> &ws, unsigned short port,
                      std::string_view version = protocol::subprotocol) {
    auto ask_for_version = [version = std::string(version)](websocket::request_type &request) {
        request.set(http::field::sec_websocket_protocol, version);
    };
    ws.set_option(websocket::stream_base::decorator(ask_for_version));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    ws.binary(true);
    ws.write(net::buffer(&msg_attach, 1));
}

void connect_loopback(tcp::socket &socket, unsigned short port) {
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    socket.set_option(tcp::no_delay(true));
}

// Brings a stream up to where HTTP can begin: the TCP connection, and for TLS
// its handshake, the console's certificate checked for 127.0.0.1.
void establish(tcp::socket &socket, unsigned short port) { connect_loopback(socket, port); }

void establish(beast::ssl_stream<tcp::socket> &stream, unsigned short port) {
    connect_loopback(beast::get_lowest_layer(stream), port);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), "127.0.0.1");
    stream.handshake(ssl::stream_base::client);
}

// A client context that trusts only the console's own (self-signed) certificate.
std::unique_ptr<ssl::context> trusting(const char *certificate) {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    context->load_verify_file(certificate);
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

// One console session over a WebSocket, on TCP (tcp::socket) or TLS
// (beast::ssl_stream<tcp::socket>).
template <class Stream> class Console {
public:
    // layer: what constructs the stream (the io_context, and the TLS context).
    template <class... Layer>
    Console(unsigned short port, std::string_view version, Layer &...layer) : ws_(layer...) {
        connect_ns_ = monotonic_ns();
        establish(ws_.next_layer(), port);
        opened_ns_ = monotonic_ns();
        open_new_session(ws_, port, version);
        ws_.auto_fragment(false);
    }

    // When the upgrade request went out, and when the TCP connect began.
    std::int64_t opened_ns() const { return opened_ns_; }
    std::int64_t connect_ns() const { return connect_ns_; }

    // The next output payload; false once the command has exited.
    bool read_output(std::string_view &payload) {
        for (;;) {
            // Whatever is held back while waiting could be what keeps the
            // server paused at its window, so acknowledge it all first.
            if (beast::get_lowest_layer(ws_).available() == 0) acknowledge();
            buffer_.clear();
            ws_.read(buffer_);
            auto data = buffer_.cdata();
            std::string_view message(static_cast<const char *>(data.data()), data.size());
            if (message.empty()) throw std::runtime_error("empty message from the server");
            if (message[0] == msg_exit) return false;
            if (message[0] == msg_screen && message.size() > screen_offset_bytes) {
                payload = message.substr(1 + screen_offset_bytes);
            } else if (message[0] == msg_output || message[0] == msg_transfer_data) {
                payload = message.substr(1);
            } else {
                continue;  // hello, and types this client does not use
            }
            unacknowledged_ += payload.size();
            return true;
        }
    }

    void send_input(std::string_view bytes) {
        std::string message(1, msg_input);
        message.append(bytes);
        ws_.write(net::buffer(message));
    }

    // Acknowledges what was read, once at least `batch` bytes are pending.
    void acknowledge(std::uint64_t batch = 1) {
        if (unacknowledged_ == 0 || unacknowledged_ < batch) return;
        std::uint32_t n = static_cast<std::uint32_t>(unacknowledged_);
        unsigned char message[5] = {static_cast<unsigned char>(msg_ack), static_cast<unsigned char>(n >> 24),
                                    static_cast<unsigned char>(n >> 16),
                                    static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        ws_.write(net::buffer(message, sizeof message));
        unacknowledged_ -= n;
    }

    // Takes the ZMODEM download the command offered, of `total` bytes.
    void start_transfer(std::uint64_t total) {
        std::string message{msg_transfer, 1, static_cast<char>(protocol::transfer_protocol::zmodem),
                            static_cast<char>(protocol::transfer_direction::download)};
        for (int shift = 56; shift >= 0; shift -= 8) message += static_cast<char>(total >> shift);
        message += "bench.bin";
        ws_.write(net::buffer(message));
    }

    void close_session() {
        beast::error_code ignored;
        ws_.close(websocket::close_code::normal, ignored);
    }

private:
    websocket::stream<Stream> ws_;
    beast::flat_buffer buffer_;
    std::uint64_t unacknowledged_ = 0;
    std::int64_t connect_ns_ = 0;
    std::int64_t opened_ns_ = 0;
};

// ---- measurements, the same code for both kinds --------------------------------

/// Reads output up to the marker; returns the bytes read.
template <class Terminal>
std::uint64_t read_until(Terminal &terminal, MarkerScanner &scanner) {
    std::string_view payload;
    for (std::uint64_t bytes = 0;;) {
        if (!terminal.read_output(payload)) throw std::runtime_error("the command exited early");
        bytes += payload.size();
        bool found = scanner.feed(payload);
        terminal.acknowledge(ack_batch);
        if (found) return bytes;
    }
}

template <class Terminal>
void drain(Terminal &terminal, double rate, double seconds) {
    std::uint64_t bytes = 0;
    std::int64_t first = 0, last = 0;
    double cpu_before = cpu_seconds();
    std::string_view payload;
    bool exited = false;
    while (!(exited = !terminal.read_output(payload))) {
        last = monotonic_ns();
        if (bytes == 0) first = last;
        bytes += payload.size();
        double elapsed = (last - first) / 1e9;
        if (rate > 0) {
            // Pace like a slow reader: take each byte only when the rate allows it.
            double due = bytes / rate;
            if (due > elapsed) std::this_thread::sleep_for(std::chrono::duration<double>(due - elapsed));
        }
        terminal.acknowledge(ack_batch);
        if (seconds > 0 && (monotonic_ns() - first) / 1e9 >= seconds) break;
    }
    if (!exited) terminal.close_session();
    std::cout << "{\"bytes\":" << bytes << ",\"seconds\":" << (last - first) / 1e9
              << ",\"exited\":" << (exited ? "true" : "false")
              << ",\"client_cpu_seconds\":" << cpu_seconds() - cpu_before << "}\n";
}

template <class Terminal>
void echo(Terminal &terminal, int rounds) {
    MarkerScanner ready(std::string(1, echo_ready));
    read_until(terminal, ready);
    std::vector<std::int64_t> samples;
    samples.reserve(rounds);
    std::string_view payload;
    for (int i = -1; i < rounds; ++i) {  // round -1 warms up, unmeasured
        char key = static_cast<char>('a' + (i + 26) % 26);
        std::int64_t start = monotonic_ns();
        terminal.send_input(std::string_view(&key, 1));
        if (!terminal.read_output(payload) || payload != std::string_view(&key, 1))
            throw std::runtime_error("wrong echo");
        if (i >= 0) samples.push_back(monotonic_ns() - start);
        terminal.acknowledge();  // after the clock stops, as a page does after rendering
    }
    terminal.close_session();
    std::cout << "{\"samples_ns\":" << json_list(samples) << "}\n";
}

template <class Terminal>
void interrupt(Terminal &terminal, int rounds, const std::string &prompt, std::uint64_t flood_bytes) {
    MarkerScanner prompt_scanner(prompt);
    read_until(terminal, prompt_scanner);
    std::vector<std::int64_t> samples;
    std::vector<std::int64_t> drained;  // output bytes between Ctrl-C and the prompt
    std::string_view payload;
    for (int i = 0; i < rounds; ++i) {
        terminal.send_input("yes\r");
        for (std::uint64_t flooded = 0; flooded < flood_bytes; flooded += payload.size()) {
            if (!terminal.read_output(payload)) throw std::runtime_error("the shell exited");
            terminal.acknowledge(ack_batch);
        }
        std::int64_t start = monotonic_ns();
        terminal.send_input("\x03");
        drained.push_back(static_cast<std::int64_t>(read_until(terminal, prompt_scanner)));
        samples.push_back(monotonic_ns() - start);
    }
    terminal.close_session();
    std::cout << "{\"samples_ns\":" << json_list(samples) << ",\"drained_bytes\":" << json_list(drained)
              << "}\n";
}

template <class Open>
void first_byte(Open open, int rounds) {
    std::vector<std::int64_t> samples, connect_samples;
    std::string_view payload;
    for (int i = 0; i < rounds; ++i) {
        auto terminal = open();
        if (!terminal->read_output(payload)) throw std::runtime_error("the command exited at once");
        std::int64_t now = monotonic_ns();
        samples.push_back(now - terminal->opened_ns());
        connect_samples.push_back(now - terminal->connect_ns());
        terminal->close_session();
    }
    std::cout << "{\"samples_ns\":" << json_list(samples)
              << ",\"connect_samples_ns\":" << json_list(connect_samples) << "}\n";
}

template <class Open>
void join(Open open, int rounds, const std::string &marker) {
    std::vector<std::int64_t> samples;
    for (int i = 0; i < rounds; ++i) {
        auto terminal = open();
        MarkerScanner scanner(marker);
        read_until(*terminal, scanner);
        samples.push_back(monotonic_ns() - terminal->connect_ns());
        terminal->close_session();
    }
    std::cout << "{\"samples_ns\":" << json_list(samples) << "}\n";
}

// Pages that watch one shared session: all but the stalled ones read and
// acknowledge everything until the command exits.
template <class Open>
void watch(Open open, int sessions, int stalled) {
    using Terminal = typename decltype(open())::element_type;
    std::vector<std::unique_ptr<Terminal>> pages;
    for (int i = 0; i < sessions; ++i) pages.push_back(open());
    std::cout << "watching" << std::endl;
    std::vector<std::uint64_t> bytes(pages.size());
    std::vector<std::thread> readers;
    for (std::size_t i = static_cast<std::size_t>(stalled); i < pages.size(); ++i) {
        readers.emplace_back([&, i] {
            std::string_view payload;
            while (pages[i]->read_output(payload)) {
                bytes[i] += payload.size();
                pages[i]->acknowledge(ack_batch);
            }
        });
    }
    for (auto &reader : readers) reader.join();
    std::vector<std::int64_t> counts(bytes.begin(), bytes.end());
    std::cout << "{\"sessions\":" << sessions << ",\"stalled\":" << stalled
              << ",\"bytes\":" << json_list(counts) << "}\n";
}

// Reads one terminal at full speed, acknowledging as the page does, until
// told to stop; counts what it read into `bytes`.
template <class Terminal>
void flood_reader(Terminal &terminal, char key, const std::atomic<bool> &stop,
                  std::atomic<std::uint64_t> &bytes) {
    terminal.send_input(std::string_view(&key, 1));
    std::string_view payload;
    while (!stop.load(std::memory_order_relaxed)) {
        if (!terminal.read_output(payload)) throw std::runtime_error("a flooding command exited");
        bytes.fetch_add(payload.size(), std::memory_order_relaxed);
        terminal.acknowledge(ack_batch);
    }
    terminal.close_session();
}

// Blocks until standard input reaches its end: the harness closes it to stop
// a flood, and so does its death.
void wait_for_end_of_input() {
    char discard[256];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, discard, sizeof discard);
        if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
}

template <class Open>
void flood(Open open, int sessions, char key) {
    using Terminal = typename decltype(open())::element_type;
    std::vector<std::unique_ptr<Terminal>> terminals;
    for (int i = 0; i < sessions; ++i) {
        terminals.push_back(open());
        MarkerScanner ready(std::string(1, echo_ready));
        read_until(*terminals.back(), ready);
    }
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> bytes{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    double cpu_before = cpu_seconds();
    std::int64_t start = monotonic_ns();
    std::vector<std::thread> readers;
    for (auto &terminal : terminals) {
        readers.emplace_back([&, terminal = terminal.get()] {
            try {
                flood_reader(*terminal, key, stop, bytes);
            } catch (...) {
                std::lock_guard<std::mutex> guard(failure_lock);
                if (!failure) failure = std::current_exception();
            }
        });
    }
    std::cout << "flooding" << std::endl;
    wait_for_end_of_input();
    stop = true;
    for (auto &reader : readers) reader.join();
    if (failure) std::rethrow_exception(failure);
    std::cout << "{\"sessions\":" << sessions << ",\"bytes\":" << bytes.load()
              << ",\"seconds\":" << (monotonic_ns() - start) / 1e9
              << ",\"client_cpu_seconds\":" << cpu_seconds() - cpu_before << "}\n";
}

// A client that claims to have processed output it never read: the server
// must count as acknowledged only what it has actually written.
void lie_about_acknowledgements(unsigned short port, int interval_ms, double seconds) {
    net::io_context io;
    websocket::stream<tcp::socket> ws(io);
    tcp::socket &socket = ws.next_layer();
    socket.open(tcp::v4());
    // Before connecting, so the window the client advertises starts small;
    // the system raises 1 to its minimum.
    socket.set_option(net::socket_base::receive_buffer_size(1));
    net::socket_base::receive_buffer_size receive_buffer;
    socket.get_option(receive_buffer);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    open_new_session(ws, port);
    beast::flat_buffer hello;
    ws.read(hello);
    if (hello.size() == 0 || static_cast<const char *>(hello.cdata().data())[0] != msg_hello)
        throw std::runtime_error("the first message was not the hello");
    const unsigned char lie[5] = {static_cast<unsigned char>(msg_ack), 0xff, 0xff, 0xff, 0xff};
    std::uint64_t lies = 0;
    std::int64_t start = monotonic_ns();
    while ((monotonic_ns() - start) / 1e9 < seconds) {
        ws.write(net::buffer(lie, sizeof lie));
        ++lies;
        std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
    // No close handshake: its reply would wait behind all the unread output.
    std::cout << "{\"receive_buffer_bytes\":" << receive_buffer.value() << ",\"acks\":" << lies
              << ",\"seconds\":" << (monotonic_ns() - start) / 1e9 << "}\n";
}

int wait_listen(unsigned short port) {
    net::io_context io;
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
    std::int64_t deadline = monotonic_ns() + 30'000'000'000;
    while (monotonic_ns() < deadline) {
        tcp::socket socket(io);
        beast::error_code error;
        socket.connect(endpoint, error);
        if (!error) {
            std::cout << "{\"connected_ns\":" << monotonic_ns() << "}\n";
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    throw std::runtime_error("nothing listened on the port within 30 s");
}

// ---- command line ------------------------------------------------------------

struct usage_error : std::invalid_argument {
    usage_error() : std::invalid_argument("usage: see the top of bench/client.cpp") {}
};

unsigned short port_argument(const char *text) {
    int port = std::stoi(text);
    if (port < 1 || port > 65535) throw usage_error();
    return static_cast<unsigned short>(port);
}

// Calls measure(open) where open() starts a new terminal of the target's kind.
template <class Measure>
void on_target(char **target, Measure measure) {
    std::string kind = target[0] ? target[0] : "";
    if (kind == "ws" && target[1] && (!target[2] || !target[3])) {
        net::io_context io;
        unsigned short port = port_argument(target[1]);
        std::string_view version = target[2] ? target[2] : protocol::subprotocol;
        measure([&] { return std::make_unique<Console<tcp::socket>>(port, version, io); });
    } else if (kind == "wss" && target[1] && target[2] && !target[3]) {
        net::io_context io;
        unsigned short port = port_argument(target[1]);
        auto tls = trusting(target[2]);
        measure([&] {
            return std::make_unique<Console<beast::ssl_stream<tcp::socket>>>(port, protocol::subprotocol, io, *tls);
        });
    } else if (kind == "pty" && target[1]) {
        measure([&] { return std::make_unique<PtyChild>(target + 1); });
    } else {
        throw usage_error();
    }
}

int run(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    auto arguments = [&](int count) {
        if (argc < 2 + count + 2) throw usage_error();
        return argv + 2 + count;  // the target
    };
    if (mode == "wait-listen" && argc == 3) return wait_listen(port_argument(argv[2]));
    if (mode == "drain") {
        char **target = arguments(2);
        double rate = std::stod(argv[2]), seconds = std::stod(argv[3]);
        on_target(target, [&](auto open) { drain(*open(), rate, seconds); });
    } else if (mode == "transfer-drain") {
        char **target = arguments(1);
        MarkerScanner offer(argv[2]);
        on_target(target, [&](auto open) {
            auto terminal = open();
            read_until(*terminal, offer);
            terminal->start_transfer(0);
            terminal->send_input("\r");
            drain(*terminal, 0, 0);
        });
    } else if (mode == "echo") {
        char **target = arguments(1);
        int rounds = std::stoi(argv[2]);
        on_target(target, [&](auto open) { echo(*open(), rounds); });
    } else if (mode == "interrupt") {
        char **target = arguments(3);
        int rounds = std::stoi(argv[2]);
        std::string prompt = argv[3];
        std::uint64_t flood = std::stoull(argv[4]);
        on_target(target, [&](auto open) { interrupt(*open(), rounds, prompt, flood); });
    } else if (mode == "flood") {
        char **target = arguments(2);
        int sessions = std::stoi(argv[2]);
        std::string key = argv[3];
        if (sessions < 1 || key.size() != 1) throw usage_error();
        on_target(target, [&](auto open) { flood(open, sessions, key[0]); });
    } else if (mode == "liar" && argc == 6 && std::string(argv[4]) == "ws") {
        lie_about_acknowledgements(port_argument(argv[5]), std::stoi(argv[2]), std::stod(argv[3]));
    } else if (mode == "drain-from") {
        char **target = arguments(1);
        std::string marker = argv[2];
        on_target(target, [&](auto open) {
            auto terminal = open();
            MarkerScanner scanner(marker);
            read_until(*terminal, scanner);
            std::cout << "ready" << std::endl;
            drain(*terminal, 0, 0);
        });
    } else if (mode == "join") {
        char **target = arguments(2);
        int rounds = std::stoi(argv[2]);
        std::string marker = argv[3];
        on_target(target, [&](auto open) { join(open, rounds, marker); });
    } else if (mode == "watch") {
        char **target = arguments(2);
        int sessions = std::stoi(argv[2]), stalled = std::stoi(argv[3]);
        if (sessions < 1 || stalled < 0 || stalled > sessions) throw usage_error();
        on_target(target, [&](auto open) { watch(open, sessions, stalled); });
    } else if (mode == "first-byte") {
        char **target = arguments(1);
        int rounds = std::stoi(argv[2]);
        on_target(target, [&](auto open) { first_byte(open, rounds); });
    } else {
        throw usage_error();
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const usage_error &error) {
        std::cerr << error.what() << '\n';
        return 2;
    } catch (const std::exception &error) {
        std::cerr << "bench client: " << error.what() << '\n';
        return 1;
    }
}
