// The WebSocket session's decisions, driven event by event: the orders in
// which a handshake, a stop, the command's output, acknowledgements, a paste
// and a vanishing client can arrive.
#include "core/session_machine.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace pc = pelicorn::console;
namespace proto = pc::protocol;
using action = pc::session_action;
using namespace std::chrono_literals;

namespace {

// Carries out the machine's actions as the network layer would, recording
// them and holding what is in flight until the test completes it.
struct driver {
    pc::session_machine::clock::time_point now{std::chrono::hours(1)};
    pc::session_machine machine{true, now};
    int writes_in_flight = 0;
    bool reading = false;
    bool closing = false; // the close handshake is running
    bool terminal_paused = false;
    int closes = 0;
    int leaves = 0;
    bool shut = false;
    std::string shut_reason;
    std::vector<std::string> written;      // messages, in the order their writes started
    std::vector<std::string> terminal_input;
    std::optional<std::pair<std::uint16_t, std::string>> close;
    bool command_requested = false;

    void run() {
        while (const auto next = machine.next_action(now)) {
            switch (next->kind) {
            case action::start_command: command_requested = true; break;
            case action::start_read:
                ASSERT_FALSE(reading) << "two reads at once";
                ASSERT_FALSE(closing) << "a read behind the close handshake";
                reading = true;
                break;
            case action::start_write:
                written.emplace_back(next->message);
                [[fallthrough]];
            case action::start_ping:
                ASSERT_EQ(writes_in_flight, 0) << "two writes at once";
                ++writes_in_flight;
                break;
            case action::start_close:
                ASSERT_EQ(writes_in_flight, 0) << "a close during a write";
                ++writes_in_flight;
                ++closes;
                closing = true;
                close.emplace(next->code, std::string(next->reason));
                break;
            case action::write_input: terminal_input.emplace_back(next->data); break;
            case action::resize_terminal: break;
            case action::pause_terminal: terminal_paused = true; break;
            case action::resume_terminal: terminal_paused = false; break;
            case action::leave_command: ++leaves; break;
            case action::shut_down:
                shut = true;
                shut_reason = next->reason;
                break;
            }
        }
    }

    // A session whose command runs and whose hello has been written.
    void open() {
        attach();
        ASSERT_TRUE(command_requested);
        machine.command_started(proto::encode_hello(1, std::string(16, 't'), 0, 1000, 80, 24, "sh"));
        run();
        finish_write();
    }

    // The handshake and the client's attach message.
    void attach() {
        machine.handshake_done(now);
        run();
        read(proto::attach{});
    }

    void finish_write(bool ok = true) {
        ASSERT_EQ(writes_in_flight, 1);
        --writes_in_flight;
        closing = false;
        machine.written(ok);
        run();
    }
    void read(const proto::client_message &message) {
        ASSERT_TRUE(reading);
        reading = false;
        machine.message_read(message, now);
        run();
    }
    void output(std::size_t bytes) {
        machine.output(std::string(bytes, 'y'), now);
        run();
    }
    void ack(std::uint32_t bytes) { read(proto::ack{bytes}); }
    void wait(pc::session_machine::clock::duration how_long) {
        const auto until = now + how_long;
        while (true) {
            const auto at = machine.wake_at();
            if (!at || *at > until) {
                break;
            }
            now = std::max(now, *at);
            machine.tick(now);
            run();
        }
        now = until;
    }
};

} // namespace

TEST(SessionMachine, StopDuringTheHandshakeWaitsForItsWrite) {
    driver d;
    d.machine.stop(d.now);
    d.run();
    EXPECT_EQ(d.writes_in_flight, 0);
    EXPECT_FALSE(d.reading);
    EXPECT_FALSE(d.shut);

    d.machine.handshake_done(d.now);
    d.run();
    EXPECT_FALSE(d.command_requested) << "no command for a stopping server";
    ASSERT_TRUE(d.close);
    EXPECT_EQ(d.close->second, "the server is stopping");
    d.finish_write();
    EXPECT_TRUE(d.shut);
    EXPECT_EQ(d.leaves, 0);
}

TEST(SessionMachine, AStalledHandshakeEndsAtTheStopDeadline) {
    driver d;
    d.machine.stop(d.now);
    d.run();
    d.wait(pc::session_machine::stop_limit);
    EXPECT_TRUE(d.shut);
    EXPECT_EQ(d.closes, 0);
}

TEST(SessionMachine, TheClientAttachesBeforeAnyCommandStarts) {
    driver d;
    d.machine.handshake_done(d.now);
    d.run();
    EXPECT_FALSE(d.command_requested);
    ASSERT_TRUE(d.reading);
    const std::string token(proto::token_size, 'k');
    d.read(proto::attach{token, 1234});
    EXPECT_TRUE(d.command_requested);
    EXPECT_FALSE(d.reading) << "nothing more is read until the command answers";
}

TEST(SessionMachine, AClientSilentAfterTheHandshakeEndsAtTheAttachLimit) {
    driver d;
    d.machine.handshake_done(d.now);
    d.run();
    d.wait(pc::session_machine::attach_limit - 1s);
    EXPECT_FALSE(d.shut);
    d.wait(1s);
    EXPECT_TRUE(d.shut);
    EXPECT_EQ(d.shut_reason, "no attach message in time");
    EXPECT_FALSE(d.command_requested);
}

TEST(SessionMachine, ATakeoverClosesWithoutTheWaitingOutputAndLeavesOnce) {
    driver d;
    d.open();
    d.output(100);
    d.output(100);
    ASSERT_EQ(d.writes_in_flight, 1);
    d.machine.taken_over();
    d.run();
    EXPECT_EQ(d.leaves, 1);
    EXPECT_EQ(d.machine.output_queued(), 100u) << "only the message in flight is left";
    d.finish_write();
    ASSERT_TRUE(d.close);
    EXPECT_EQ(d.close->first, proto::close_code::taken_over);
    d.finish_write();
    EXPECT_TRUE(d.shut);
    EXPECT_EQ(d.leaves, 1);
}

TEST(SessionMachine, OneWriteInFlightAndOutputCoalescedBehindIt) {
    driver d;
    d.open();
    d.output(100);
    ASSERT_EQ(d.writes_in_flight, 1);
    d.output(200);
    d.output(300);
    d.finish_write();
    ASSERT_EQ(d.written.size(), 3u); // hello, 100, then 200 + 300 in one message
    EXPECT_EQ(d.written[2].size(), 1u + 500);
    d.finish_write();
    EXPECT_EQ(d.machine.output_sent(), 600u);
}

// A client that acknowledges what it never read gets no more buffering than
// the window plus one read of the terminal.
TEST(SessionMachine, AcknowledgementsCountOnlyWhatWasWritten) {
    driver d;
    d.open();
    for (int i = 0; i < 100 && !d.terminal_paused; ++i) {
        d.output(proto::max_output);
        d.ack(0xffffffff);
    }
    EXPECT_TRUE(d.terminal_paused);
    EXPECT_EQ(d.machine.output_acknowledged(), d.machine.output_sent());
    EXPECT_LE(d.machine.output_queued(),
              d.machine.output_window_bytes() + proto::max_output);

    // Written and acknowledged: room again.
    while (d.writes_in_flight == 1) {
        d.finish_write();
        d.ack(0xffffffff);
    }
    EXPECT_FALSE(d.terminal_paused);
    EXPECT_EQ(d.machine.output_acknowledged(), d.machine.output_sent());
}

TEST(SessionMachine, UnacknowledgedOutputPausesTheTerminalUntilAcknowledged) {
    driver d;
    d.open();
    while (!d.terminal_paused) {
        d.output(8192);
        while (d.writes_in_flight == 1) {
            d.finish_write();
        }
    }
    const std::size_t window = d.machine.output_window_bytes();
    const auto in_use = [&d] {
        return d.machine.output_sent() + d.machine.output_queued() - d.machine.output_acknowledged();
    };
    EXPECT_GE(in_use(), window);
    d.ack(static_cast<std::uint32_t>(in_use() - (window - window / 4)));
    EXPECT_TRUE(d.terminal_paused) << "resumes below three quarters of the window only";
    d.ack(1);
    EXPECT_FALSE(d.terminal_paused);
}

// Output goes at once while the client has little to do; while it has at
// least half its window to deal with, output waits to fill a message until
// the client catches up, or for fill_limit at most.
TEST(SessionMachine, AFloodIsSentInFewLargeMessages) {
    driver d;
    d.open();
    d.output(100);
    d.finish_write();
    d.output(200);
    ASSERT_EQ(d.writes_in_flight, 1) << "a little unacknowledged output holds nothing back";
    d.finish_write();

    const std::size_t half_window = d.machine.output_window_bytes() / 2;
    d.output(half_window);
    d.finish_write();
    d.output(1000);
    d.output(1000);
    EXPECT_EQ(d.writes_in_flight, 0) << "held while the client has plenty to do";
    d.ack(static_cast<std::uint32_t>(half_window));
    EXPECT_EQ(d.writes_in_flight, 1) << "sent once the client is near the end of it";
    EXPECT_EQ(d.written.back().size(), 1u + 2000);
    d.finish_write();

    // A client that acknowledges only in batches gets it after fill_limit.
    d.output(half_window);
    d.finish_write();
    d.output(1000);
    d.wait(pc::session_machine::fill_limit - 1ms);
    EXPECT_EQ(d.writes_in_flight, 0);
    d.wait(1ms);
    EXPECT_EQ(d.writes_in_flight, 1);
    d.finish_write();

    d.output(1000);
    EXPECT_EQ(d.writes_in_flight, 0);
    d.machine.command_finished(0);
    d.run();
    d.finish_write();
    d.finish_write();
    EXPECT_EQ(d.written.back(), proto::encode_exit(0)) << "the command's end sends what was held";
}

TEST(SessionMachine, ALongPastePausesReadingAndKeepsEchoFlowing) {
    driver d;
    d.open();
    const std::string chunk(proto::max_input, 'x');
    while (d.reading) {
        d.read(proto::input{chunk});
    }
    EXPECT_TRUE(d.machine.input_paused());
    EXPECT_GT(d.terminal_input.size(), 4u);

    // No acknowledgements can arrive now; the socket's pace bounds output.
    for (int i = 0; i < 10; ++i) {
        d.output(4096);
        EXPECT_FALSE(d.terminal_paused && d.writes_in_flight == 0);
        if (d.writes_in_flight == 1) {
            d.finish_write();
        }
    }
    EXPECT_LE(d.machine.output_queued(), proto::max_output);
    // What flows unacknowledged now is held for a resume only up to the window.
    EXPECT_EQ(d.machine.output_worth_holding(),
              2 * d.machine.output_window_bytes() + proto::max_output);

    d.machine.input_drained();
    d.run();
    EXPECT_TRUE(d.reading);
    EXPECT_EQ(d.machine.output_worth_holding(), std::numeric_limits<std::size_t>::max());
}

// Reading is paused, so nothing is heard from the client: a live one must not
// be dropped for it, a vanished one must be noticed.
TEST(SessionMachine, KeepAliveWhileReadingIsPaused) {
    driver d;
    d.open();
    const std::string chunk(proto::max_input, 'x');
    while (d.reading) {
        d.read(proto::input{chunk});
    }
    d.wait(5min);
    EXPECT_FALSE(d.shut) << "a paused live client is kept";
    EXPECT_EQ(d.writes_in_flight, 1) << "probed with a ping";

    d.finish_write(false); // the ping found the connection reset
    EXPECT_TRUE(d.shut);
    EXPECT_EQ(d.leaves, 1);
}

TEST(SessionMachine, ALostPeerEndsAPausedSession) {
    driver d;
    d.open();
    while (d.reading) {
        d.read(proto::input{std::string(proto::max_input, 'x')});
    }
    d.machine.peer_lost();
    d.run();
    EXPECT_TRUE(d.shut);
    EXPECT_EQ(d.leaves, 1);
}

TEST(SessionMachine, SilentClientsAreDroppedAndAnsweringOnesKept) {
    driver d;
    d.open();
    d.wait(pc::session_machine::ping_after);
    ASSERT_EQ(d.writes_in_flight, 1) << "a ping after 30 s of silence";
    d.finish_write();
    d.wait(20s);
    d.machine.heard(d.now); // the pong
    d.wait(50s);
    EXPECT_FALSE(d.shut);
    d.finish_write(); // the next ping
    d.wait(pc::session_machine::idle_limit);
    EXPECT_TRUE(d.shut);
    EXPECT_EQ(d.shut_reason, "no answer to keep-alive pings");
    EXPECT_EQ(d.leaves, 1);
}

TEST(SessionMachine, TheCommandsEndIsSentAfterItsOutputThenClosed) {
    driver d;
    d.open();
    d.output(10);
    d.machine.command_finished(3);
    d.run();
    d.finish_write(); // output
    ASSERT_EQ(d.written.back()[0], static_cast<char>(proto::server_type::exit));
    d.finish_write(); // exit
    ASSERT_TRUE(d.close);
    EXPECT_EQ(*d.close, std::make_pair(proto::close_code::normal, std::string("the command exited")));
    d.finish_write(); // close handshake
    EXPECT_TRUE(d.shut);
    EXPECT_EQ(d.leaves, 1);
    EXPECT_EQ(d.closes, 1);
}

// A client that answers the close frame and keeps its end open (or whose
// network drops then) completes neither the close nor the read behind it:
// the machine's own deadline closes the socket.
TEST(SessionMachine, ACloseHandshakeWithASilentPeerEndsAtTheCloseLimit) {
    struct row {
        const char *name;
        std::function<void(driver &)> cause;
    };
    const std::vector<row> rows = {
        {"the command exited", [](driver &d) {
             d.machine.command_finished(0);
             d.run();
             d.finish_write(); // the exit message
         }},
        {"taken over", [](driver &d) {
             d.machine.taken_over();
             d.run();
         }},
        {"a protocol error", [](driver &d) {
             d.read(proto::invalid{proto::close_code::invalid_payload, "resize needs 4 bytes"});
         }},
    };
    for (const row &r : rows) {
        driver d;
        d.open();
        r.cause(d);
        ASSERT_EQ(d.closes, 1) << r.name;
        d.wait(pc::session_machine::close_limit - 1ms);
        EXPECT_FALSE(d.shut) << r.name;
        d.wait(1ms);
        EXPECT_TRUE(d.shut) << r.name;
        EXPECT_EQ(d.shut_reason, "no reply to the close in time") << r.name;
        EXPECT_EQ(d.leaves, 1) << r.name;
        d.machine.read_failed(pc::read_failure::closed); // the socket's end reaches both
        d.machine.written(false);
        d.run();
        EXPECT_EQ(d.closes, 1) << r.name;
        EXPECT_EQ(d.leaves, 1) << r.name;
    }
}

TEST(SessionMachine, AStopDuringTheCloseHandshakeKeepsItsDeadline) {
    driver d;
    d.open();
    d.machine.taken_over();
    d.run();
    ASSERT_EQ(d.closes, 1);
    d.wait(pc::session_machine::close_limit - 1s);
    d.machine.stop(d.now); // would give it stop_limit more
    d.run();
    d.wait(1s);
    EXPECT_TRUE(d.shut);
}

TEST(SessionMachine, AStopDropsWaitingOutputAndHangsUpOnce) {
    driver d;
    d.open();
    d.output(100); // in flight
    d.output(100); // waiting
    d.machine.stop(d.now);
    d.run();
    EXPECT_EQ(d.leaves, 1);
    d.finish_write();
    ASSERT_EQ(d.closes, 1) << "the waiting output was dropped";
    EXPECT_EQ(d.close->second, "the server is stopping");
    d.machine.read_failed(pc::read_failure::closed);
    d.run();
    d.finish_write(false);
    d.machine.stop_now();
    d.run();
    EXPECT_EQ(d.leaves, 1);
    EXPECT_EQ(d.closes, 1);
}

TEST(SessionMachine, AStopPastItsDeadlineClosesTheSocket) {
    driver d;
    d.open();
    d.output(100); // never written: the client stopped reading
    d.machine.stop(d.now);
    d.run();
    d.wait(pc::session_machine::stop_limit);
    EXPECT_TRUE(d.shut);
    EXPECT_EQ(d.closes, 0);
}

TEST(SessionMachine, RefusalsInvalidMessagesAndClientsThatDoNotAttachClose) {
    struct row {
        const char *name;
        std::function<void(driver &)> cause;
        std::uint16_t code;
    };
    const std::vector<row> rows = {
        {"busy", [](driver &d) {
             d.attach();
             d.machine.refuse(proto::close_code::try_again_later, "full");
             d.run();
         }, proto::close_code::try_again_later},
        {"bad resize", [](driver &d) {
             d.open();
             d.read(proto::invalid{proto::close_code::invalid_payload, "resize needs 4 bytes"});
         }, proto::close_code::invalid_payload},
        {"text", [](driver &d) {
             d.open();
             d.reading = false;
             d.machine.text_read(d.now);
             d.run();
         }, proto::close_code::unsupported_data},
        {"an outdated page", [](driver &d) {
             d.machine.handshake_done(d.now, false);
             d.run();
         }, proto::close_code::outdated_page},
        {"input first", [](driver &d) {
             d.machine.handshake_done(d.now);
             d.run();
             d.read(proto::input{"ls\r"});
         }, proto::close_code::policy},
        {"a malformed attach", [](driver &d) {
             d.machine.handshake_done(d.now);
             d.run();
             d.read(proto::invalid{proto::close_code::invalid_payload, "attach needs 0 or 24 bytes"});
         }, proto::close_code::invalid_payload},
        {"a second attach", [](driver &d) {
             d.open();
             d.read(proto::attach{});
         }, proto::close_code::policy},
    };
    for (const row &r : rows) {
        driver d;
        r.cause(d);
        ASSERT_TRUE(d.close) << r.name;
        EXPECT_EQ(d.close->first, r.code) << r.name;
        EXPECT_FALSE(d.reading) << r.name << ": the close handshake reads the reply itself";
        d.output(10);
        EXPECT_EQ(d.writes_in_flight, 1) << r.name;
        d.finish_write();
        EXPECT_TRUE(d.shut) << r.name;
    }
}

TEST(SessionMachine, ReadOnlyConsolesDropInputButResize) {
    driver d;
    d.machine = pc::session_machine(false, d.now);
    d.open();
    d.read(proto::input{"rm -rf ~\r"});
    EXPECT_TRUE(d.terminal_input.empty());
    EXPECT_TRUE(d.reading);
}

// A job message goes out in order with the output while the session is open,
// never before the hello or after the exit, and is not merged into output.
TEST(SessionMachine, SaysWhileAJobRunsOnlyWhileOpen) {
    driver d;
    d.attach();
    d.machine.foreground_job(true); // before the hello: nothing to say it to
    d.run();
    d.machine.command_started(proto::encode_hello(1, std::string(16, 't'), 0, 1000, 80, 24, "sh"));
    d.run();
    d.output(3);
    d.machine.foreground_job(true);
    d.output(2);
    d.run();
    for (int write = 0; write < 4 && d.writes_in_flight == 1; ++write) {
        d.finish_write();
    }
    d.machine.command_finished(0);
    d.machine.foreground_job(false);
    d.run();
    while (d.writes_in_flight == 1 && !d.closing) {
        d.finish_write();
    }
    ASSERT_GE(d.written.size(), 5u);
    EXPECT_EQ(d.written[0][0], static_cast<char>(proto::server_type::hello));
    EXPECT_EQ(d.written[1], proto::encode_output("yyy"));
    EXPECT_EQ(d.written[2], proto::encode_job(true));
    EXPECT_EQ(d.written[3], proto::encode_output("yy"));
    EXPECT_EQ(d.written[4], proto::encode_exit(0));
    EXPECT_EQ(d.written.size(), 5u) << "no job message after the exit";
}

// A shared session's messages: a screen counts toward the window as output
// does and is never merged with output; of the messages that say how things
// are now (size, presence, job), a client that does not read holds the
// latest of each, whatever the churn.
TEST(SessionMachine, ScreensCountAsOutputAndStateMessagesReplaceTheirWaitingOnes) {
    driver d;
    d.open();
    d.output(10); // in flight
    d.machine.tell(proto::encode_size(100, 30));
    for (std::uint16_t columns = 1; columns <= 50; ++columns) {
        d.machine.tell(proto::encode_presence({{0, "someone"}}));
        d.machine.tell(proto::encode_size(columns, 24));
    }
    d.machine.screen(10, "\x1b" "cscreen", d.now);
    d.machine.output("more", d.now);
    d.run();
    EXPECT_EQ(d.machine.output_queued(), 10u + 8u + 4u); // the write in flight counts too
    for (int write = 0; write < 4; ++write) {
        d.finish_write();
    }
    ASSERT_EQ(d.written.size(), 6u); // hello, output, presence, size, screen, output
    EXPECT_EQ(d.written[2], proto::encode_presence({{0, "someone"}}));
    EXPECT_EQ(d.written[3], proto::encode_size(50, 24));
    EXPECT_EQ(d.written[4], proto::encode_screen(10, "\x1b" "cscreen"));
    EXPECT_EQ(d.written[5], proto::encode_output("more"));
    EXPECT_EQ(d.machine.output_sent(), 10u + 8u); // "more" is in flight
}

// A screen or output larger than a message's limit (a 1000x1000 screen in
// colour) goes in messages within it, the screen's rest as the client reads;
// the page ends at the screen's offset, with the output and the exit after it.
TEST(SessionMachine, AScreenOrOutputOverTheMessageLimitGoesInPiecesAsTheClientReads) {
    driver d;
    d.open();
    const std::size_t limit = proto::max_output;
    const std::string screen = "\x1b" "c" + std::string(2 * limit + 100, 's');
    d.machine.screen(1000000, screen, d.now);
    d.machine.output(std::string(limit + 1, 'o'), d.now);
    d.machine.command_finished(3);
    d.run();
    while (d.writes_in_flight == 1 || !d.close) {
        if (d.writes_in_flight == 0) {
            d.wait(pc::session_machine::fill_limit); // the last piece is not full
            continue;
        }
        d.finish_write();
        if (d.reading) {
            d.ack(static_cast<std::uint32_t>(d.machine.output_sent() -
                                             d.machine.output_acknowledged()));
        }
    }
    ASSERT_EQ(d.written.size(), 7u); // hello, the screen in three, the output in two, the exit
    const std::uint64_t rest = screen.size() - limit;
    EXPECT_EQ(d.written[1], proto::encode_screen(1000000 - rest, screen.substr(0, limit)));
    EXPECT_EQ(d.written[2], proto::encode_output(screen.substr(limit, limit)));
    EXPECT_EQ(d.written[3], proto::encode_output(screen.substr(2 * limit)));
    EXPECT_EQ(d.written[4], proto::encode_output(std::string(limit, 'o')));
    EXPECT_EQ(d.written[5], proto::encode_output("o"));
    EXPECT_EQ(d.written[6], proto::encode_exit(3));
}

// A page that joins and never reads holds a window of its screen at most,
// however large the screen: the rest waits for room, and what the page is
// told meanwhile (its size, who is there) waits behind it in order. A new
// screen draws over the screen and output that still wait, not what it was told.
TEST(SessionMachine, AScreenGoesOnlyAsTheWindowAllows) {
    driver d;
    d.open();
    const std::size_t window = d.machine.output_window_bytes();
    const std::string screen(40 * proto::max_output, 's');
    d.machine.screen(screen.size(), screen, d.now);
    d.machine.tell(proto::encode_size(100, 30));
    d.run();
    for (int write = 0; write < 10 && d.writes_in_flight == 1; ++write) {
        d.finish_write();
    }
    EXPECT_LE(d.machine.output_sent() + d.machine.output_queued(), window + proto::max_output);
    EXPECT_EQ(d.machine.output_held(), screen.size() - d.machine.output_sent() -
                                           d.machine.output_queued());
    EXPECT_NE(d.written.back(), proto::encode_size(100, 30)) << "told before its screen is drawn";

    d.machine.screen(screen.size() + 1, "\x1b" "cnew", d.now);
    d.run();
    while (d.writes_in_flight == 1) {
        d.finish_write();
    }
    EXPECT_EQ(d.machine.output_held(), 0u);
    std::vector<std::size_t> sizes;
    for (const std::string &message : d.written) {
        sizes.push_back(message.size());
    }
    ASSERT_GE(d.written.size(), 2u) << ::testing::PrintToString(sizes);
    EXPECT_TRUE(d.written[d.written.size() - 2] ==
                proto::encode_screen(screen.size() + 1, "\x1b" "cnew"))
        << ::testing::PrintToString(sizes);
    EXPECT_TRUE(d.written.back() == proto::encode_size(100, 30)) << ::testing::PrintToString(sizes);
}

// A screen larger than the window (a stalled client's window has shrunk, its
// screen has not) is let in beside the window until acknowledged: counted in
// full it would pause the client again at once, and the output after it
// would reach the client only as another screen.
TEST(SessionMachine, AScreenLargerThanTheWindowDoesNotPauseTheClientAgain) {
    driver d;
    d.open();
    const std::size_t window = d.machine.output_window_bytes();
    d.machine.screen(0, std::string(2 * window, 's'), d.now);
    d.run();
    EXPECT_FALSE(d.terminal_paused) << "the screen alone does not fill the window";
    while (!d.terminal_paused) {
        d.output(1024);
        while (d.writes_in_flight == 1) {
            d.finish_write();
        }
    }
    EXPECT_GE(d.machine.output_sent() + d.machine.output_queued(), 2 * window + window)
        << "output after the screen gets a window of its own";
    for (int round = 0; round < 4 && d.terminal_paused; ++round) {
        d.run();
        while (d.writes_in_flight == 1) {
            d.finish_write();
        }
        d.ack(static_cast<std::uint32_t>(d.machine.output_sent() -
                                         d.machine.output_acknowledged()));
    }
    EXPECT_FALSE(d.terminal_paused);
    // Once acknowledged, the screen is no longer let in: output counts alone.
    while (!d.terminal_paused) {
        d.output(1024);
        while (d.writes_in_flight == 1) {
            d.finish_write();
        }
    }
    EXPECT_LT(d.machine.output_sent() + d.machine.output_queued() - d.machine.output_acknowledged(),
              d.machine.output_window_bytes() + 1024 + 1);
}
