// The terminal session's decisions, driven event by event: attaching, taking
// over, resuming with and without a gap, leaving, the hold and its grace end,
// the command's end, a once-console, and the console's stop.
#include "core/screen_model.hpp"
#include "core/terminal_machine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace pc = pelicorn::console;
namespace proto = pc::protocol;
using action = pc::terminal_action;

namespace {

constexpr std::size_t capacity = 64;
constexpr std::size_t window = 16;

const int first_page = 1;
const int second_page = 2;
const pc::terminal_machine::viewer_id page_a = &first_page;
const pc::terminal_machine::viewer_id page_b = &second_page;

// The kinds of the actions handed out since the last call.
std::vector<action::kind_type> taken(pc::terminal_machine &machine) {
    std::vector<action::kind_type> kinds;
    while (const auto next = machine.next_action()) {
        kinds.push_back(next->kind);
    }
    return kinds;
}

// The action of a kind handed out next, skipping others.
std::optional<action> next_of(pc::terminal_machine &machine, action::kind_type kind) {
    while (auto next = machine.next_action()) {
        if (next->kind == kind) {
            return next;
        }
    }
    return std::nullopt;
}

std::string joined(const std::vector<std::string_view> &pieces) {
    std::string text;
    for (const std::string_view piece : pieces) {
        text += piece;
    }
    return text;
}

// A session started by page_a, which has seen `output`.
struct started {
    pc::terminal_machine machine;
    explicit started(std::string_view output = "", bool once = false, bool writable = true)
        : machine(writable, once, capacity, window) {
        machine.attach(page_a, 0);
        machine.output_read(output);
        taken(machine);
    }
};

} // namespace

TEST(TerminalMachine, TheFirstAttachStartsTheSessionFromZero) {
    for (const bool writable : {true, false}) {
        pc::terminal_machine machine(writable, false, capacity, window);
        const auto attached = machine.attach(page_a, 12345);
        EXPECT_EQ(attached.offset, 0u);
        EXPECT_FALSE(attached.resumed);
        EXPECT_FALSE(attached.gap);
        EXPECT_EQ(attached.hello_flags, writable ? proto::hello_flag::writable : 0);
        EXPECT_TRUE(taken(machine).empty());
    }
}

TEST(TerminalMachine, AResumeReplaysFromTheOffsetOrReportsAGapAndRedraws) {
    struct resume_case {
        const char *name;
        std::uint64_t acknowledged; // before the drop
        std::uint64_t asked;
        std::uint16_t rows;         // the page's last size
        bool gap;
        std::uint64_t from;
        std::string replay;
        std::uint16_t redraw_rows;  // 0: no redraw
    };
    const resume_case cases[] = {
        {"where it left off", 0, 4, 24, false, 4, "efghij", 0},
        {"from an acknowledged offset", 4, 4, 24, false, 4, "efghij", 0},
        {"from the start", 0, 0, 24, false, 0, "abcdefghij", 0},
        {"before what is held", 6, 2, 24, true, 10, "", 23},
        {"past the end", 0, 11, 24, true, 10, "", 23},
        {"one row tall", 0, 99, 1, true, 10, "", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        started s("abcdefghij");
        s.machine.resize(page_a, 80, c.rows);
        s.machine.acknowledge_to(page_a, c.acknowledged);
        s.machine.detach(page_a, false);
        taken(s.machine);
        const auto attached = s.machine.attach(page_b, c.asked);
        EXPECT_TRUE(attached.resumed);
        EXPECT_EQ(attached.gap, c.gap);
        EXPECT_EQ(attached.offset, c.from);
        EXPECT_EQ(joined(attached.replay), c.replay);
        EXPECT_EQ(attached.hello_flags, proto::hello_flag::writable | proto::hello_flag::resumed |
                                            (c.gap ? proto::hello_flag::gap : 0));
        const auto redraw = next_of(s.machine, action::resize_terminal);
        ASSERT_EQ(redraw.has_value(), c.redraw_rows != 0);
        if (redraw) {
            EXPECT_EQ(redraw->columns, 80);
            EXPECT_EQ(redraw->rows, c.redraw_rows);
        }
    }
}

TEST(TerminalMachine, AResumeWithAGapGetsTheScreenDrawnAsTheOutputBeforeTheHeldEnd) {
    // A full-screen program's screen, then more output than the screen takes to draw.
    std::string output = "\x1b[?1049h\x1b[2J\x1b[Hediting \x1b[1;31mred\x1b[0m\x1b[?25l";
    for (int line = 0; line < 200; ++line) {
        output += "\x1b[5;1Hstatus line " + std::to_string(line);
    }
    struct gap_case {
        const char *name;
        std::string more;   // written after the page left
        bool redraw;        // the screen missed output: full-screen programs repaint too
    };
    const gap_case cases[] = {
        {"all output folded", "", false},
        {"more than the tail holds", std::string(pc::screen_keeper::tail_capacity + 1, 'x'), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        started s(output);
        s.machine.acknowledge_to(page_a, output.size());
        s.machine.detach(page_a, false);
        s.machine.output_read(c.more);
        taken(s.machine);
        const auto attached = s.machine.attach(page_b, 0);
        const std::uint64_t end = output.size() + c.more.size();
        EXPECT_TRUE(attached.gap);
        const std::string screen = joined(attached.replay);
        EXPECT_EQ(attached.offset + screen.size(), end);
        pc::screen_model shown(80, 24, 0);
        shown.write(screen);
        // Drawn from the tail alone, the screen lacks what scrolled out of it.
        EXPECT_EQ(shown.tracked_properties().alternate, !c.redraw);
        EXPECT_EQ(shown.tracked_properties().cursor_visible, c.redraw);
        EXPECT_EQ(next_of(s.machine, action::resize_terminal).has_value(), c.redraw);
    }
}

// A page whose reads wait behind its paste acknowledges nothing: the session
// holds only what its connection says is worth it, and the next page gets
// the gap (and the whole capacity) back.
TEST(TerminalMachine, APausedPageHoldsWhatItsConnectionAllowsAndTheNextGetsAGap) {
    started s("0123456789");
    s.machine.hold_at_most(page_b, 4);
    EXPECT_EQ(s.machine.history().size(), 10u) << "only the viewer's limit counts";
    s.machine.hold_at_most(page_a, 4);
    EXPECT_EQ(s.machine.history().size(), 4u);
    s.machine.output_read("abcdefgh");
    EXPECT_EQ(s.machine.history().size(), 4u);
    s.machine.detach(page_a, false);
    taken(s.machine);
    const auto resumed = s.machine.attach(page_b, 0);
    EXPECT_TRUE(resumed.gap);
    s.machine.output_read(std::string(capacity, 'x'));
    EXPECT_EQ(s.machine.history().size(), capacity);
}

TEST(TerminalMachine, AResumeAfterTheCommandEndedGetsItsStatusWithoutARedraw) {
    started s("bye");
    s.machine.detach(page_a, false);
    s.machine.command_ended(3);
    taken(s.machine);
    const auto attached = s.machine.attach(page_b, 99);
    EXPECT_TRUE(attached.gap);
    EXPECT_EQ(attached.finished, 3);
    EXPECT_EQ(taken(s.machine), (std::vector{action::cancel_grace}));
}

TEST(TerminalMachine, ANewPageTakesOverAndTheOldOnesEventsNoLongerCount) {
    started s("abc");
    s.machine.attach(page_b, 0);
    EXPECT_EQ(taken(s.machine), (std::vector{action::tell_taken_over}));
    EXPECT_EQ(s.machine.viewer(), page_b);

    s.machine.input(page_a, "x");
    s.machine.resize(page_a, 10, 10);
    s.machine.pause(page_a);
    s.machine.resume(page_a);
    s.machine.acknowledge_to(page_a, 3);
    s.machine.detach(page_a, false);
    EXPECT_TRUE(taken(s.machine).empty());
    EXPECT_EQ(s.machine.viewer(), page_b);
    EXPECT_EQ(s.machine.history().size(), 3u);

    s.machine.input(page_b, "y");
    const auto write = s.machine.next_action();
    ASSERT_TRUE(write);
    EXPECT_EQ(write->kind, action::write_input);
    EXPECT_EQ(write->data, "y");
    EXPECT_EQ(write->to, page_b); // whose input it is, for the recording
}

TEST(TerminalMachine, ALeavingPageIsHeldHungUpOrEndedBySituation) {
    struct leave_case {
        const char *name;
        bool stopping;
        bool command_ended;
        std::vector<action::kind_type> then;
    };
    const leave_case cases[] = {
        {"running", false, false, {action::start_grace}},
        {"the console stops", true, false, {action::hang_up, action::end}},
        {"the command has ended", false, true, {action::end}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        started s("abc");
        if (c.command_ended) {
            s.machine.command_ended(0);
            EXPECT_EQ(taken(s.machine), (std::vector{action::show_finished}));
        }
        s.machine.detach(page_a, c.stopping);
        EXPECT_EQ(taken(s.machine), c.then);
        EXPECT_EQ(s.machine.ended(), c.then.back() == action::end);
    }
}

TEST(TerminalMachine, WithoutAViewerReadingPausesOnceTheUnreadOutputFillsTheWindow) {
    // Output that fills the window before the page leaves: paused as it leaves.
    started full(std::string(window, 'x'));
    full.machine.detach(page_a, false);
    EXPECT_EQ(taken(full.machine), (std::vector{action::pause_reading, action::start_grace}));

    // Output that fills it afterwards: paused as it comes, once.
    started s("abc");
    s.machine.detach(page_a, false);
    taken(s.machine);
    s.machine.output_read(std::string(window - 4, 'x'));
    EXPECT_TRUE(taken(s.machine).empty());
    s.machine.output_read("y");
    EXPECT_EQ(taken(s.machine), (std::vector{action::pause_reading}));
    s.machine.output_read("z"); // read before the pause took
    EXPECT_TRUE(taken(s.machine).empty());

    // A returning page resumes reading: its flow control decides from here.
    s.machine.attach(page_b, 0);
    EXPECT_EQ(taken(s.machine), (std::vector{action::cancel_grace, action::resume_reading}));
    EXPECT_FALSE(s.machine.reading_paused());
}

TEST(TerminalMachine, TheGraceEndHangsUpAHeldSessionOnlyIfNoPageReturned) {
    started s("abc");
    s.machine.detach(page_a, false);
    const auto first = next_of(s.machine, action::start_grace);
    ASSERT_TRUE(first);

    // A page returns and leaves again: the first timer is spent.
    s.machine.attach(page_b, 3);
    s.machine.detach(page_b, false);
    const auto second = next_of(s.machine, action::start_grace);
    ASSERT_TRUE(second);
    s.machine.grace_ended(first->grace);
    EXPECT_TRUE(taken(s.machine).empty());

    s.machine.grace_ended(second->grace);
    const auto hang_up = s.machine.next_action();
    ASSERT_TRUE(hang_up);
    EXPECT_EQ(hang_up->kind, action::hang_up);
    EXPECT_FALSE(hang_up->reason.empty()); // logged: nobody came back
    EXPECT_EQ(taken(s.machine), (std::vector{action::end}));

    // A command that ended during the hold: the session just ends.
    started done("abc");
    done.machine.detach(page_a, false);
    const auto timer = next_of(done.machine, action::start_grace);
    done.machine.command_ended(0);
    done.machine.grace_ended(timer->grace);
    EXPECT_EQ(taken(done.machine), (std::vector{action::end}));
}

TEST(TerminalMachine, AOnceConsoleEndsWhenItsCommandEndsWithoutAViewer) {
    started attached("", true);
    attached.machine.command_ended(0);
    EXPECT_EQ(taken(attached.machine), (std::vector{action::show_finished}));
    attached.machine.detach(page_a, false);
    EXPECT_EQ(taken(attached.machine), (std::vector{action::end}));

    started held("", true);
    held.machine.detach(page_a, false);
    taken(held.machine);
    held.machine.command_ended(0);
    EXPECT_EQ(taken(held.machine), (std::vector{action::cancel_grace, action::end}));

    started many("", false);
    many.machine.detach(page_a, false);
    taken(many.machine);
    many.machine.command_ended(0);
    EXPECT_TRUE(taken(many.machine).empty()); // held until its page returns or the grace ends
}

TEST(TerminalMachine, TheConsolesStopEndsTheSessionOnce) {
    started s("abc");
    s.machine.stop();
    const auto hang_up = s.machine.next_action();
    ASSERT_TRUE(hang_up);
    EXPECT_EQ(hang_up->kind, action::hang_up);
    EXPECT_TRUE(hang_up->reason.empty());
    EXPECT_EQ(taken(s.machine), (std::vector{action::end}));
    s.machine.stop();
    s.machine.detach(page_a, true);
    s.machine.grace_ended(0);
    EXPECT_TRUE(taken(s.machine).empty());
}

TEST(TerminalMachine, WithoutResumingALeftSessionIsHungUpNotHeld) {
    pc::terminal_machine machine(true, false, capacity, window, false);
    machine.attach(page_a, 0);
    machine.detach(page_a, false);
    const auto hang = next_of(machine, action::hang_up);
    ASSERT_TRUE(hang);
    EXPECT_NE(hang->reason.find("resuming is off"), std::string_view::npos);
    EXPECT_EQ(taken(machine), std::vector<action::kind_type>{action::end});
    EXPECT_TRUE(machine.ended());
}

// A limit tells the viewer why before the command is hung up, leaves it
// detached (its leaving changes nothing then), and ends the session once;
// a held session has nobody to tell.
TEST(TerminalMachine, ALimitTellsTheViewerWhyThenHangsUpAndEnds) {
    const std::string why = "the session was idle for 2 s: the console hung it up";
    started s("prompt$ ");
    s.machine.limit_reached(why);
    const auto tell = s.machine.next_action();
    ASSERT_TRUE(tell);
    EXPECT_EQ(tell->kind, action::tell_hung_up);
    EXPECT_EQ(tell->reason, why);
    const auto hang = s.machine.next_action();
    ASSERT_TRUE(hang);
    EXPECT_EQ(hang->kind, action::hang_up);
    EXPECT_EQ(hang->reason, why);
    EXPECT_EQ(taken(s.machine), std::vector<action::kind_type>{action::end});
    EXPECT_EQ(s.machine.viewer(), nullptr);
    s.machine.detach(page_a, false);
    s.machine.limit_reached(why);
    EXPECT_TRUE(taken(s.machine).empty());

    started held;
    held.machine.detach(page_a, false);
    taken(held.machine);
    held.machine.limit_reached(why);
    EXPECT_EQ(taken(held.machine),
              (std::vector<action::kind_type>{action::hang_up, action::cancel_grace, action::end}));
}

// The idle timeout counts from the latest activity, the session time from
// the start whatever happens; the machine says when to look and why it ends.
TEST(TerminalMachine, TheIdleTimeoutAndTheSessionTimeEndTheSessionWhenDue) {
    using namespace std::chrono_literals;
    const pc::terminal_machine::clock::time_point start{1h};
    const struct {
        const char *name;
        pc::session_limits limits;
        std::chrono::milliseconds active_at; ///< activity this long after the start
        std::chrono::milliseconds due;       ///< when to look after it
        const char *why;                     ///< the reason, once due
    } cases[] = {
        {"idle, quiet", {2000ms, std::nullopt}, 0ms, 2000ms, "the session was idle for 2 s"},
        {"idle, active since", {2000ms, std::nullopt}, 1500ms, 3500ms,
         "the session was idle for 2 s"},
        {"session time, however active", {std::nullopt, 15min}, 14min, 15min,
         "the session reached its time limit of 15 min"},
        {"both, the session time first", {1h, 8h}, 7h + 30min, 8h,
         "the session reached its time limit of 8 h"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        started s("prompt$ ");
        s.machine.set_limits(c.limits, start);
        s.machine.active(start + c.active_at);
        ASSERT_EQ(s.machine.limit_due(), start + c.due);
        s.machine.tick(start + c.due - 1ms);
        EXPECT_TRUE(taken(s.machine).empty()) << "not yet";
        s.machine.tick(start + c.due);
        const auto tell = next_of(s.machine, action::tell_hung_up);
        ASSERT_TRUE(tell);
        EXPECT_EQ(std::string(tell->reason), std::string(c.why) + ": the console hung it up");
        EXPECT_TRUE(s.machine.ended());
        EXPECT_FALSE(s.machine.limit_due()) << "nothing more to look at";
    }
    started unlimited;
    unlimited.machine.set_limits({}, start);
    EXPECT_FALSE(unlimited.machine.limit_due());
}

// -- shared sessions ----------------------------------------------------------

namespace {

const int third_page = 3;
const pc::terminal_machine::viewer_id page_c = &third_page;

// A shared session with page_a (a writer) and page_b (a viewer by its login).
struct shared {
    pc::terminal_machine machine;
    explicit shared(bool writable = true)
        : machine(writable, false, capacity, window, true, true) {
        machine.attach(page_a, std::nullopt, true);
        machine.attach(page_b, std::nullopt, false);
        taken(machine);
    }
};

// The pages an event's output actions went to, in order, with their kinds.
std::vector<std::pair<action::kind_type, pc::terminal_machine::viewer_id>>
addressed(pc::terminal_machine &machine) {
    std::vector<std::pair<action::kind_type, pc::terminal_machine::viewer_id>> sent;
    while (const auto next = machine.next_action()) {
        sent.emplace_back(next->kind, next->to);
    }
    return sent;
}

// The next action, which must be a screen for page `to` after which output
// starts at `offset`: what it draws.
std::string next_screen(pc::terminal_machine &machine, pc::terminal_machine::viewer_id to,
                        std::uint64_t offset) {
    const auto screen = machine.next_action();
    if (!screen) {
        ADD_FAILURE() << "no action: a screen for the page was due";
        return "";
    }
    EXPECT_EQ(screen->kind, action::show_screen);
    EXPECT_EQ(screen->to, to);
    EXPECT_EQ(screen->offset, offset);
    return std::string(screen->data);
}

} // namespace

TEST(SharedTerminalMachine, EveryPageJoinsWithItsRoleAndIsListed) {
    pc::terminal_machine machine(true, false, capacity, window, true, true);
    const auto first = machine.attach(page_a, std::nullopt, true);
    EXPECT_EQ(first.hello_flags, proto::hello_flag::writable | proto::hello_flag::shared);
    EXPECT_EQ(taken(machine), std::vector<action::kind_type>{action::show_presence});
    const auto second = machine.attach(page_b, std::nullopt, false);
    EXPECT_EQ(second.hello_flags, proto::hello_flag::shared); // a viewer, no takeover
    EXPECT_EQ(taken(machine), std::vector<action::kind_type>{action::show_presence});
    ASSERT_EQ(machine.pages().size(), 2u);
    EXPECT_TRUE(machine.pages()[0].writer);
    EXPECT_FALSE(machine.pages()[1].writer);

    pc::terminal_machine read_only(false, false, capacity, window, true, true);
    EXPECT_EQ(read_only.attach(page_a, std::nullopt, true).hello_flags, proto::hello_flag::shared);
    read_only.input(page_a, "x");
    read_only.resize(page_a, 100, 30);
    EXPECT_EQ(taken(read_only), std::vector<action::kind_type>{action::show_presence});

    // The viewers, whom admission counts against max_viewers.
    EXPECT_EQ(machine.viewers(), 1u);
    EXPECT_EQ(read_only.viewers(), 1u) << "in a read-only console, writers are viewers";
}

// A viewer's input and resizes change nothing; a writer's resize sets the
// size, and its input brings back the size it last asked for.
TEST(SharedTerminalMachine, TheLatestWriterSetsTheSizeAndViewersChangeNothing) {
    struct step {
        const char *name;
        pc::terminal_machine::viewer_id who;
        bool typing;               // else a resize to columns x rows
        std::uint16_t columns, rows;
        std::vector<action::kind_type> expected;
        std::uint16_t size_after;  // columns the terminal has then
    };
    const std::vector<action::kind_type> sized = {action::resize_terminal, action::show_size};
    const std::vector<action::kind_type> sized_and_typed = {
        action::resize_terminal, action::show_size, action::write_input};
    const step steps[] = {
        {"a viewer resizes", page_b, false, 50, 10, {}, 80},
        {"a viewer types", page_b, true, 0, 0, {}, 80},
        {"a writer types before any resize", page_a, true, 0, 0, {action::write_input}, 80},
        {"a writer resizes", page_a, false, 100, 30, sized, 100},
        {"the same size again", page_a, false, 100, 30, {}, 100},
        {"another writer resizes", page_c, false, 120, 40, sized, 120},
        {"the first writer types", page_a, true, 0, 0, sized_and_typed, 100},
        {"and types again", page_a, true, 0, 0, {action::write_input}, 100},
    };
    shared s;
    s.machine.attach(page_c, std::nullopt, true);
    taken(s.machine);
    for (const step &each : steps) {
        SCOPED_TRACE(each.name);
        if (each.typing) {
            s.machine.input(each.who, "x");
        } else {
            s.machine.resize(each.who, each.columns, each.rows);
        }
        EXPECT_EQ(taken(s.machine), each.expected);
        EXPECT_EQ(s.machine.columns(), each.size_after);
    }
}

// Reading pauses only when every page has paused it; a page paused while
// another reads misses that output, and gets the screen, with the offset of
// what follows, when it resumes.
// Every page of a shared session draws the output, and none answers the
// program's queries: the session does, once, with or without pages. An
// unshared session's one page answers them itself.
TEST(SharedTerminalMachine, TheSessionAnswersTheProgramsQueriesOnce) {
    shared s;
    s.machine.output_read("ab\x1b[6n");
    EXPECT_EQ(taken(s.machine), (std::vector<action::kind_type>{
                                    action::write_answers, action::show_output, action::show_output}));
    s.machine.output_read("\x1b[");
    EXPECT_EQ(taken(s.machine), (std::vector<action::kind_type>{action::show_output, action::show_output}));
    s.machine.output_read("c");
    const auto answer = next_of(s.machine, action::write_answers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, "\x1b[?1;2c");

    s.machine.detach(page_a, false);
    s.machine.detach(page_b, false);
    taken(s.machine);
    s.machine.output_read("\x1b[6n");
    const auto unwatched = next_of(s.machine, action::write_answers);
    ASSERT_TRUE(unwatched);
    EXPECT_EQ(unwatched->data, "\x1b[1;3R");

    started alone;
    alone.machine.output_read("\x1b[6n");
    EXPECT_EQ(taken(alone.machine), std::vector<action::kind_type>{action::show_output});
}

TEST(SharedTerminalMachine, APausedPageSkipsAheadToTheScreenAndNeverHoldsTheOthersBack) {
    shared s;
    s.machine.output_read("abc");
    EXPECT_EQ(addressed(s.machine), (std::vector<std::pair<action::kind_type, const void *>>{
                                        {action::show_output, page_a}, {action::show_output, page_b}}));
    s.machine.pause(page_b);
    EXPECT_TRUE(taken(s.machine).empty()); // page_a still reads
    s.machine.output_read("def");
    EXPECT_EQ(addressed(s.machine), (std::vector<std::pair<action::kind_type, const void *>>{
                                        {action::show_output, page_a}}));
    s.machine.pause(page_a);
    EXPECT_EQ(taken(s.machine), std::vector<action::kind_type>{action::pause_reading});
    // The read under way as reading paused goes to every page.
    s.machine.output_read("g");
    EXPECT_EQ(addressed(s.machine).size(), 2u);
    s.machine.resume(page_a);
    EXPECT_EQ(taken(s.machine), std::vector<action::kind_type>{action::resume_reading});
    s.machine.resume(page_b);
    EXPECT_NE(next_screen(s.machine, page_b, 7).find("abcdefg"), std::string::npos);
    EXPECT_TRUE(taken(s.machine).empty());
    s.machine.pause(page_b);
    s.machine.resume(page_b);
    EXPECT_TRUE(taken(s.machine).empty()); // nothing missed: nothing to skip
    // A paused page that leaves lets reading pause for the rest.
    s.machine.pause(page_a);
    s.machine.attach(page_c, std::nullopt, true);
    s.machine.pause(page_c);
    taken(s.machine);
    s.machine.detach(page_b, false);
    EXPECT_EQ(taken(s.machine),
              (std::vector<action::kind_type>{action::show_presence, action::pause_reading}));
}

TEST(SharedTerminalMachine, AJoinerGetsAllOutputTheScreenOrWhereItsTokenLeftOff) {
    {
        SCOPED_TRACE("nothing acknowledged yet: all output, exactly");
        shared s;
        s.machine.output_read("hello");
        taken(s.machine);
        const auto page = s.machine.attach(page_c, std::nullopt, true);
        EXPECT_EQ(page.offset, 0u);
        EXPECT_EQ(joined(page.replay), "hello");
        EXPECT_FALSE(page.resumed);
    }
    const std::string lines = std::string(1992, 'x') + "\x1b[H\x1b[2J"; // a short screen
    {
        SCOPED_TRACE("acknowledged: the screen, ending where the output does");
        shared s;
        s.machine.output_read(lines);
        s.machine.acknowledge_to(page_a, 1950);
        taken(s.machine);
        const auto page = s.machine.attach(page_c, std::nullopt, true);
        const std::string screen = joined(page.replay);
        EXPECT_EQ(screen.rfind("\x1b" "c", 0), 0u);
        EXPECT_EQ(page.offset + screen.size(), lines.size());
        EXPECT_FALSE(page.gap);
        EXPECT_EQ(taken(s.machine), std::vector<action::kind_type>{action::show_presence});
    }
    {
        SCOPED_TRACE("with the session's token from an offset held: from there");
        shared s;
        s.machine.output_read(lines);
        s.machine.acknowledge_to(page_a, 1950);
        taken(s.machine);
        const auto page = s.machine.attach(page_c, 1970, true);
        EXPECT_TRUE(page.resumed);
        EXPECT_EQ(page.offset, 1970u);
        EXPECT_EQ(joined(page.replay), lines.substr(1970));
        EXPECT_EQ(s.machine.history().start(), 1950u); // the others' history is left alone
    }
    {
        SCOPED_TRACE("a screen longer than the output before it: a screen message");
        shared s;
        s.machine.output_read("\x1b[20;70Hab");
        s.machine.acknowledge_to(page_a, 2);
        taken(s.machine);
        const auto page = s.machine.attach(page_c, std::nullopt, true);
        EXPECT_TRUE(page.replay.empty());
        EXPECT_EQ(page.offset, 10u);
        next_screen(s.machine, page_c, 10);
    }
}

// The command's end reaches every page, and the session ends when the last
// has gone; a shared session nobody watches ends as its command does, so the
// next page starts it anew. The last page to leave a running one has it held.
// A page behind at the end, paused or not reading, gets the screen with the
// last output before the exit; one that missed nothing only the exit.
TEST(SharedTerminalMachine, APageBehindAtTheEndGetsTheLastScreenBeforeTheExit) {
    shared s;
    s.machine.pause(page_b);
    s.machine.output_read("first\r\n");
    s.machine.output_read("the last line");
    taken(s.machine);
    s.machine.command_ended(0);
    EXPECT_NE(next_screen(s.machine, page_b, 20).find("the last line"), std::string::npos);
    EXPECT_EQ(taken(s.machine), std::vector<action::kind_type>{action::show_finished});
    s.machine.resume(page_b);
    EXPECT_TRUE(taken(s.machine).empty()) << "it is caught up: no second screen";
}

TEST(SharedTerminalMachine, TheEndReachesEveryPageAndTheLastToLeaveEndsOrHoldsIt) {
    shared s;
    s.machine.command_ended(7);
    EXPECT_EQ(taken(s.machine), std::vector<action::kind_type>{action::show_finished});
    s.machine.detach(page_a, false);
    EXPECT_EQ(taken(s.machine), std::vector<action::kind_type>{action::show_presence});
    s.machine.detach(page_b, false);
    EXPECT_EQ(taken(s.machine), std::vector<action::kind_type>{action::end});

    shared held;
    held.machine.detach(page_a, false);
    held.machine.detach(page_b, false);
    EXPECT_EQ(taken(held.machine),
              (std::vector<action::kind_type>{action::show_presence, action::start_grace}));
    held.machine.attach(page_c, std::nullopt, true);
    EXPECT_EQ(taken(held.machine),
              (std::vector<action::kind_type>{action::cancel_grace, action::show_presence}));
    held.machine.detach(page_c, false);
    taken(held.machine);
    held.machine.command_ended(0);
    EXPECT_EQ(taken(held.machine), (std::vector<action::kind_type>{action::cancel_grace, action::end}));
}
