// Drives the WebSocket session's state machine with random event sequences,
// in any order the network layer and the terminal could produce, and checks
// its promises after every step: one write in flight at most, nothing before
// the handshake, bounded queued output, acknowledgements within what was
// written, one close frame, the command left once, an end within the keep-alive
// limit once the client is gone, and an end within the close limit once the
// close handshake has started, also when the client answers the close and
// then goes silent (nothing it is sent or asked completes any more).
#include "core/session_machine.hpp"
#include "require.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace pc = pelicorn::console;
namespace proto = pc::protocol;
using action = pc::session_action;

namespace {

class bytes {
public:
    bytes(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint32_t next32() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value = value << 8 | next();
        }
        return value;
    }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// How long a socket's sent data may go unacknowledged before the system gives
// up on the connection: net/websocket_session's unacknowledged_limit.
constexpr std::chrono::seconds socket_user_timeout{30};

struct harness {
    pc::session_machine::clock::time_point now{std::chrono::hours(1)};
    pc::session_machine machine;
    bool handshake_pending = true;
    bool handshake_ok = false;
    bool command_requested = false;
    bool command_answered = false;
    bool command_running = false;
    bool command_finished = false;
    bool terminal_paused = false;
    bool reading = false;
    bool closing = false;
    int writes = 0;
    int closes = 0;
    int leaves = 0;
    bool shut = false;
    std::optional<pc::session_machine::clock::time_point> close_started; ///< when the close frame's write began
    pc::session_machine::clock::time_point write_started{}; ///< when the write in flight began
    std::string last_input;
    std::string frame; ///< the message read last: input views point into it until the next read

    explicit harness(bool writable) : machine(writable, now) {}

    void run() {
        while (const auto next = machine.next_action(now)) {
            const bool io = next->kind == action::start_read || next->kind == action::start_write ||
                            next->kind == action::start_ping || next->kind == action::start_close;
            require(!io || handshake_ok);  // nothing before the handshake
            require(!io || !shut);         // nothing on a closed socket
            switch (next->kind) {
            case action::start_command:
                require(!command_requested);
                command_requested = true;
                break;
            case action::start_read:
                require(!reading && !closing); // the close handshake reads its own reply
                reading = true;
                break;
            case action::start_close:
                ++closes;
                closing = true;
                close_started = now;
                [[fallthrough]];
            case action::start_write:
            case action::start_ping:
                require(writes == 0);
                ++writes;
                write_started = now;
                break;
            case action::write_input:
                require(command_running && !next->data.empty());
                last_input.assign(next->data); // the view must still be valid
                break;
            case action::resize_terminal:
                require(command_running);
                break;
            case action::pause_terminal:
                require(!terminal_paused);
                terminal_paused = true;
                break;
            case action::resume_terminal:
                require(terminal_paused);
                terminal_paused = false;
                break;
            case action::leave_command:
                require(command_running);
                ++leaves;
                break;
            case action::file_transfer:
                require(command_running);
                break;
            case action::shut_down:
                shut = true;
                break;
            }
            require(writes <= 1 && closes <= 1 && leaves <= 1);
        }
        require(machine.output_acknowledged() <= machine.output_sent());
        require(machine.stream_acknowledged() <= machine.output_acknowledged());
        require(machine.output_queued() <=
                pc::output_window::maximum + proto::max_output);
        // Output waiting with no write in flight waits at most fill_limit.
        if (writes == 0 && machine.output_queued() > 0 && !machine.ended()) {
            const auto at = machine.wake_at();
            require(at && *at <= now + pc::session_machine::fill_limit);
        }
    }

    void finish_write(bool ok) {
        --writes;
        closing = false;
        machine.written(ok);
    }

    void read_message(bytes &in) {
        reading = false;
        const std::uint8_t kind = in.next() % 8;
        frame.assign(static_cast<std::size_t>(in.next()) * 300, 'i');
        switch (kind) {
        case 0: machine.message_read(proto::input{frame}, now); break;
        case 1: machine.message_read(proto::resize{80, 24}, now); break;
        case 2: machine.message_read(proto::ack{in.next32()}, now); break;
        case 3: machine.message_read(proto::invalid{proto::close_code::invalid_payload, "bad"}, now); break;
        case 4: machine.text_read(now); break;
        case 5: machine.message_read(proto::attach{frame.substr(0, proto::token_size), in.next()}, now); break;
        case 6: {
            proto::transfer transfer;
            transfer.start = in.next() % 2 == 0;
            machine.message_read(transfer, now);
            break;
        }
        default:
            frame.assign(proto::max_input, 'p');
            machine.message_read(proto::input{frame}, now);
            break;
        }
    }

    void step(bytes &in) {
        switch (in.next() % 15) {
        case 0:
            if (handshake_pending) {
                handshake_pending = false;
                handshake_ok = true;
                machine.handshake_done(now, in.next() % 8 != 0);
            }
            break;
        case 1:
            if (handshake_pending) {
                handshake_pending = false;
                machine.handshake_failed();
            }
            break;
        case 2:
            if (command_requested && !command_answered) {
                command_answered = true;
                if (in.next() & 1) {
                    command_running = true;
                    machine.command_started(proto::encode_hello(1, "t", 0, 1000, 80, 24, "t"));
                } else {
                    machine.refuse(proto::close_code::try_again_later, "full");
                }
            }
            break;
        case 3:
            if (command_running && !command_finished && !terminal_paused && leaves == 0) {
                const std::size_t size = 1 + (in.next() * 257u) % proto::max_output;
                // Some of it as a file transfer's, which flow control counts alike.
                if (in.next() % 4 == 0) {
                    machine.transfer_data(std::string(size, 't'), now);
                } else {
                    machine.output(std::string(size, 'o'), now);
                }
            }
            break;
        case 4:
            if (writes == 1) {
                finish_write(in.next() % 8 != 0);
            }
            break;
        case 5:
            if (reading) {
                read_message(in);
            }
            break;
        case 6:
            if (reading) {
                reading = false;
                machine.read_failed(static_cast<pc::read_failure>(in.next() % 2));
            }
            break;
        case 7:
            if (command_running && leaves == 0) {
                machine.input_drained();
            }
            break;
        case 8:
            if (command_running && !command_finished && leaves == 0) {
                command_finished = true;
                machine.command_finished(static_cast<std::int8_t>(in.next()));
            }
            break;
        case 9: machine.heard(now); break;
        case 10: machine.peer_lost(); break;
        case 11: machine.stop(now); break;
        case 12:
            if (in.next() % 4 == 0) {
                machine.stop_now();
            }
            break;
        case 13:
            if (command_running && !command_finished && leaves == 0) {
                machine.foreground_job(in.next() & 1);
            }
            break;
        default:
            now += std::chrono::milliseconds(in.next32() % 120'000);
            machine.tick(now);
            break;
        }
        run();
    }

    // A command asked for and not answered yet is refused: no room for it.
    void refuse_pending_command() {
        if (command_requested && !command_answered) {
            command_answered = true;
            machine.refuse(proto::close_code::try_again_later, "full");
        }
    }

    // Moves time on to the machine's next timer and ticks; false when none is set.
    bool tick_at_next_wake() {
        const auto at = machine.wake_at();
        if (!at) {
            return false;
        }
        now = std::max(now, *at);
        machine.tick(now);
        return true;
    }

    // The client is gone: every read and write fails, and the session must
    // end within the keep-alive limit (plus a write's own timeout) whatever
    // the command does.
    void client_vanishes() {
        const auto gone_at = now;
        if (handshake_pending) {
            handshake_pending = false;
            machine.handshake_failed();
        }
        refuse_pending_command();
        run();
        while (!shut && !machine.ended() && now - gone_at <= std::chrono::minutes(3)) {
            if (reading) {
                reading = false;
                machine.read_failed(pc::read_failure::closed);
            } else if (writes == 1) {
                finish_write(false);
            } else if (!tick_at_next_wake()) {
                break;
            }
            run();
        }
        require(machine.ended());
        require(now - gone_at <= pc::session_machine::idle_limit + pc::session_machine::ping_after);
        require(leaves == (command_running ? 1 : 0));
    }

    // The client answers nothing any more, not even with a reset: its reads
    // and writes (the close handshake's among them) stay pending, until the
    // socket gives up on data it has sent unacknowledged (the user timeout
    // the WebSocket session sets). Only that and the machine's own timers can
    // end the session: within the keep-alive limit, and within the close
    // limit of a started close.
    void client_goes_silent() {
        refuse_pending_command();
        run();
        if (machine.ended()) {
            return; // ended before the silence: client_vanishes() covers that
        }
        const auto silent_at = now;
        while (!shut && !machine.ended() && now - silent_at <= std::chrono::minutes(3)) {
            const auto gives_up_at = write_started + socket_user_timeout;
            const auto wake = machine.wake_at();
            if (writes == 1 && (!wake || gives_up_at <= *wake)) {
                now = std::max(now, gives_up_at);
                machine.peer_lost();
            } else if (!tick_at_next_wake()) {
                break;
            }
            run();
        }
        require(machine.ended() || handshake_pending); // the handshake's own timeout ends that
        if (handshake_pending) {
            return;
        }
        require(now - silent_at <= pc::session_machine::idle_limit + pc::session_machine::ping_after);
        require(!close_started || now - *close_started <= pc::session_machine::close_limit);
        require(leaves == (command_running ? 1 : 0));
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    bytes in(data, size);
    harness h(in.next() & 1);
    const bool silent_at_the_end = in.next() & 1;
    while (!in.empty()) {
        h.step(in);
    }
    if (silent_at_the_end) {
        h.client_goes_silent();
    } else {
        h.client_vanishes();
    }
    return 0;
}
