// Drives a terminal session's machine through random output, delivery,
// acknowledgements, flow control, drops, takeovers, resumes and grace timers,
// carrying out its actions as term/terminal_session does, and checks what a
// client that resumes from the offset it has processed gets: every byte once,
// in order, unless the history overflowed, which the resume must then report
// as a gap. Also: a session without a viewer pauses its terminal once the
// unread output fills the window and is held until its grace ends; it ends
// once, and only its viewer's events count; a limit tells the viewer, if any,
// before it ends the session. An input whose first byte has its high bit set
// drives a shared session instead: three pages that join, leave, pause and
// resume, each of which gets output in order with nothing lost or repeated
// except across a screen that says where it goes on; reading pauses exactly
// when every page has paused it.
#include "core/terminal_machine.hpp"
#include "require.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace pc = pelicorn::console;
using action = pc::terminal_action;

namespace {

constexpr std::size_t capacity = 4096;
constexpr std::size_t window = 1024;

// The byte the command writes at an offset: sequential output, so that a
// byte lost, repeated or out of order shows.
char byte_at(std::uint64_t offset) { return static_cast<char>('a' + offset % 23); }

pc::terminal_machine::viewer_id id(std::uintptr_t n) {
    return reinterpret_cast<pc::terminal_machine::viewer_id>(n);
}

struct harness {
    pc::terminal_machine machine{true, false, capacity, window};
    std::uintptr_t viewer = 0;      ///< the attached connection's number, 0: none
    std::uintptr_t last_viewer = 0; ///< connections so far
    std::uint64_t written = 0;      ///< bytes the command has written
    std::uint64_t delivered = 0;    ///< bytes the client has received (and processed)
    std::uint64_t acknowledged = 0;
    std::string in_flight;          ///< what the connection still has to deliver, in order
    bool paused = false;            ///< reading the terminal is held back
    std::uint64_t grace = 0;        ///< the armed grace timer's number, 0: none
    std::uint64_t stale_grace = 0;  ///< a timer since replaced or disarmed
    int takeovers_told = 0;
    int hang_ups_told = 0;
    bool ended = false;

    void run() {
        while (const auto next = machine.next_action()) {
            require(!ended); // nothing after the end
            switch (next->kind) {
            case action::show_output:
                require(viewer != 0);
                in_flight += next->data;
                break;
            case action::show_finished:
            case action::show_input_drained:
            case action::write_input:
            case action::write_answers: // shared sessions only
            case action::show_screen:   // shared sessions only
            case action::show_size:
            case action::show_presence:
            case action::record_output: // file transfers are not driven here
            case action::show_transfer_data:
            case action::tell_transfer:
            case action::write_transfer:
            case action::log_transfer:
                require(false); // not driven here
                break;
            case action::tell_taken_over: ++takeovers_told; break;
            case action::tell_hung_up:
                require(viewer != 0 && next->reason ==
                                           "the session was idle for 2 s: the console hung it up");
                ++hang_ups_told;
                viewer = 0;
                break;
            case action::resize_terminal: break; // the gap's redraw
            case action::pause_reading: paused = true; break;
            case action::resume_reading: paused = false; break;
            case action::start_grace:
                require(viewer == 0 && next->grace != grace);
                stale_grace = grace;
                grace = next->grace;
                break;
            case action::cancel_grace:
                stale_grace = grace;
                grace = 0;
                break;
            case action::hang_up: break;
            case action::end: ended = true; break;
            }
        }
        require(paused == machine.reading_paused());
        require(machine.history().size() <= capacity && machine.history().end() == written);
        if (viewer == 0 && !ended) {
            require(grace != 0); // held, never forgotten
            require(paused || machine.history().size() < window);
        }
    }

    // The command writes, if its terminal is being read.
    void write(std::size_t size) {
        if (paused || ended) {
            return;
        }
        std::string data;
        for (std::size_t i = 0; i < size; ++i) {
            data += byte_at(written + i);
        }
        written += size;
        machine.output_read(data);
        run();
    }

    void deliver(std::size_t size) {
        size = std::min(size, in_flight.size());
        for (std::size_t i = 0; i < size; ++i) {
            require(in_flight[i] == byte_at(delivered + i)); // in order, each once
        }
        in_flight.erase(0, size);
        delivered += size;
    }

    void acknowledge(std::size_t size) {
        acknowledged = std::min<std::uint64_t>(acknowledged + size, delivered);
        machine.acknowledge_to(id(viewer), acknowledged);
        run();
    }

    // The viewer's flow control, or a connection that is no longer the viewer.
    void flow(bool pause, bool from_viewer) {
        const bool before = paused;
        const auto who = id(from_viewer ? viewer : last_viewer + 1);
        pause ? machine.pause(who) : machine.resume(who);
        run();
        if (!from_viewer || viewer == 0) {
            require(paused == before); // only the viewer's events count
        }
    }

    // The connection drops: what it had in flight is lost.
    void drop() {
        machine.detach(id(viewer), false);
        viewer = 0;
        in_flight.clear();
        run();
    }

    // A client resumes from `offset` (its own position, or a stale or
    // invented one), taking the session over if another holds it.
    void attach(std::uint64_t offset) {
        const bool honest = offset == delivered;
        const bool held = machine.history().holds(offset);
        const bool had_viewer = viewer != 0;
        const int told = takeovers_told;
        viewer = ++last_viewer;
        const auto point = machine.attach(id(viewer), offset);
        require(point.resumed);
        require(point.gap == !held);
        require(machine.history().start() == (held ? offset : written));
        if (honest && !held) {
            // Only overflow loses what an honest client has not acknowledged.
            require(written - delivered > capacity);
        }
        in_flight.clear();
        for (const std::string_view piece : point.replay) {
            in_flight += piece;
        }
        // After a gap the replay is the screen, if any, drawn as output that
        // ends where the held output does.
        require(point.offset == (held ? offset : written - in_flight.size()));
        require(in_flight.size() == written - point.offset);
        if (!held) {
            in_flight.clear();
        }
        delivered = held ? point.offset : written;
        acknowledged = delivered;
        run();
        require(takeovers_told == told + (had_viewer ? 1 : 0));
        require(grace == 0 && !paused); // the hold is over: flow control decides
    }

    // A limit (idle timeout, session time) ends the session when the
    // machine says it is due, telling its viewer first when it has one.
    void limit() {
        const bool had_viewer = viewer != 0;
        const pc::terminal_machine::clock::time_point start{};
        machine.set_limits({std::chrono::seconds(2), std::chrono::hours(1)}, start);
        machine.active(start + std::chrono::seconds(1));
        const auto due = machine.limit_due();
        require(machine.ended() ? !due : due == start + std::chrono::seconds(3));
        if (due) {
            machine.tick(*due - std::chrono::milliseconds(1));
            require(!machine.ended());
            machine.tick(*due);
        }
        run();
        require(ended && viewer == 0 && hang_ups_told == (had_viewer ? 1 : 0));
    }

    // The grace timer fires: the armed one ends a session without a viewer;
    // one replaced or disarmed meanwhile changes nothing.
    void grace_fires(bool stale) {
        const bool should_end = !stale && grace != 0 && viewer == 0;
        machine.grace_ended(stale ? stale_grace : grace);
        run();
        require(ended == should_end);
    }
};

// A shared session's pages, each tracked by the session offset of the next
// byte it should get.
struct shared_harness {
    struct page {
        bool attached = false;
        bool paused = false;
        std::uint64_t next = 0;
    };
    pc::terminal_machine machine{true, false, capacity, window, true, true};
    std::array<page, 3> pages;
    std::uint64_t written = 0;
    bool paused = false;
    bool ended = false;
    std::uint64_t grace = 0;

    static pc::terminal_machine::viewer_id page_id(std::size_t n) { return id(n + 1); }
    page &page_of(const void *who) {
        const auto n = reinterpret_cast<std::uintptr_t>(who) - 1;
        require(n < pages.size() && pages[n].attached);
        return pages[n];
    }

    void run() {
        while (const auto next = machine.next_action()) {
            require(!ended);
            switch (next->kind) {
            case action::show_output: {
                page &to = page_of(next->to);
                // Contiguous: nothing lost or repeated, unless a screen came first.
                require(to.next + next->data.size() == written);
                to.next = written;
                break;
            }
            case action::show_screen: {
                page &to = page_of(next->to);
                require(next->offset == written && !next->data.empty());
                to.next = written;
                break;
            }
            case action::pause_reading: paused = true; break;
            case action::resume_reading: paused = false; break;
            case action::start_grace: grace = next->grace; break;
            case action::cancel_grace: grace = 0; break;
            case action::end: ended = true; break;
            case action::show_size:
            case action::show_presence:
            case action::hang_up:
            case action::resize_terminal:
                break;
            default:
                require(false); // not driven here
            }
        }
        require(paused == machine.reading_paused());
        require(machine.history().size() <= capacity && machine.history().end() == written);
        bool any = false;
        bool all_paused = true;
        for (const page &each : pages) {
            any = any || each.attached;
            all_paused = all_paused && (!each.attached || each.paused);
        }
        if (any && !ended) {
            require(paused == all_paused); // the fastest page paces the command
        }
    }

    void write(std::size_t size) {
        if (paused || ended || size == 0) {
            return;
        }
        written += size;
        machine.output_read(std::string(size, 'x'));
        run();
    }

    void flow(std::size_t n, bool pause) {
        page &it = pages[n];
        if (!it.attached) {
            return;
        }
        it.paused = pause;
        pause ? machine.pause(page_id(n)) : machine.resume(page_id(n));
        run();
    }

    // Joins without a token, or with one from the offset it reached before.
    void attach(std::size_t n, bool with_offset) {
        page &it = pages[n];
        if (it.attached) {
            return;
        }
        const std::optional<std::uint64_t> from =
            with_offset ? std::optional<std::uint64_t>(it.next) : std::nullopt;
        it = page{true, false, 0};
        const auto point = machine.attach(page_id(n), from, n != 2);
        std::uint64_t replayed = 0;
        for (const std::string_view piece : point.replay) {
            replayed += piece.size();
        }
        // The replay ends where the output does, or a screen message follows.
        require(point.offset + replayed == written || (replayed == 0 && point.offset == written));
        it.next = written;
        run();
    }

    void detach(std::size_t n) {
        if (!pages[n].attached) {
            return;
        }
        pages[n].attached = false;
        machine.detach(page_id(n), false);
        run();
    }

    void acknowledge(std::size_t n, std::size_t back) {
        if (pages[n].attached) {
            machine.acknowledge_to(page_id(n), pages[n].next - std::min<std::uint64_t>(back, pages[n].next));
            run();
        }
    }
};

void drive_shared(const std::uint8_t *data, std::size_t size) {
    shared_harness h;
    h.attach(0, false);
    for (std::size_t i = 1; i + 1 < size && !h.ended; i += 2) {
        const std::size_t n = data[i + 1] % 3;
        const std::size_t amount = data[i + 1] * 7u;
        switch (data[i] % 8) {
        case 0: h.write(amount); break;
        case 1: h.write(amount * 5); break;
        case 2: h.flow(n, true); break;
        case 3: h.flow(n, false); break;
        case 4: h.attach(n, data[i + 1] % 2 == 0); break;
        case 5: h.detach(n); break;
        case 6: h.acknowledge(n, data[i + 1] % 5 == 0 ? 0 : amount); break;
        default:
            if (h.grace != 0) {
                h.machine.grace_ended(h.grace);
                h.run();
            }
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > 0 && (data[0] & 0x80) != 0) {
        drive_shared(data, size);
        return 0;
    }
    harness h;
    // The first connection starts the session: from 0, whatever it asked.
    h.viewer = ++h.last_viewer;
    const auto start = h.machine.attach(id(h.viewer), size > 0 ? data[0] : 0);
    require(!start.resumed && !start.gap && start.offset == 0 && start.replay.empty());
    h.run();
    for (std::size_t i = 1; i + 1 < size && !h.ended; i += 2) {
        const std::size_t amount = data[i + 1] * 7u;
        switch (data[i] % 11) {
        case 0: h.write(amount); break;
        case 1: h.write(amount * 3); break;
        case 2: h.deliver(amount); break;
        case 3: h.acknowledge(amount); break;
        case 4: h.flow(amount % 2 == 0, amount % 3 != 0); break;
        case 5: h.drop(); break;
        case 6: h.attach(h.delivered); break;
        case 7: h.attach(h.delivered - std::min<std::uint64_t>(h.delivered, amount)); break;
        case 8: h.attach(h.delivered + amount); break;
        case 9: h.grace_fires(amount % 4 == 0); break;
        default:
            if (data[i + 1] == 0xff) {
                h.limit();
            } else {
                h.drop();
                h.attach(h.delivered);
            }
            break;
        }
    }
    if (h.ended) {
        return 0;
    }
    h.attach(h.delivered);
    if (h.paused) {
        h.flow(false, true);
    }
    h.deliver(h.in_flight.size());
    require(h.delivered == h.written);
    return 0;
}
