// File transfers through the terminal: the watch for a program's offer, the
// notes, and the terminal machine's decisions (who may take a transfer, where
// the terminal's output and the pages' input go while it runs, its end).
#include "core/terminal_machine.hpp"
#include "core/transfer_watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pc = pelicorn::console;
namespace proto = pc::protocol;
using action = pc::terminal_action;
using namespace std::string_literals;

namespace {

// Whether the watch sees a start in any of the reads, and in which.
std::vector<bool> seen_in(const std::vector<std::string> &reads) {
    // One watch reads the whole sequence, because a start split over two reads is only found if
    // the first part is remembered. The result has one entry for each read.
    pc::transfer_watch watch;
    std::vector<bool> seen;
    for (const std::string &read : reads) {
        seen.push_back(watch.saw_start(read));
    }
    return seen;
}

} // namespace

TEST(TransferWatch, SeesEachStartOnceWhereverTheReadsSplitIt) {
    // The ZMODEM literal is in two parts because \x takes all the hex digits that follow, and
    // "\x18B0" would be read as one escape.
    for (const std::string start : {"::TRZSZ:TRANSFER:"s, "**\x18" "B0"s}) {
        const std::string output = "$ sz a\r\n" + start + "00000000000000\r\x8a\x11";
        // The cuts at 0 and at the end give an empty read, which must neither lose a start nor
        // report it again. The sum of the three flags is the number of starts reported.
        for (std::size_t cut = 0; cut <= output.size(); ++cut) {
            SCOPED_TRACE(cut);
            const auto seen = seen_in({output.substr(0, cut), output.substr(cut), "more"});
            EXPECT_EQ(seen[0] + seen[1] + seen[2], 1);
        }
        std::vector<std::string> bytes;
        for (const char each : output) {
            bytes.emplace_back(1, each);
        }
        const auto seen = seen_in(bytes);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 1) << "a byte at a time";
    }
}

TEST(TransferWatch, IgnoresWhatOnlyLooksLikeAStart) {
    // Each sequence misses a start by one detail. The first lacks its R, since substr(1) of "R" is
    // empty and only the colon follows. The others have a wrong type, a missing star, a missing
    // \x18, lower case, or a line break in the middle.
    for (const std::vector<std::string> reads : std::vector<std::vector<std::string>>{
             {"::TRZSZ:TRANSFE", "R"s.substr(1) + ":"},
             {"**\x18" "A0"},
             {"*\x18" "B0"},
             {"**", "B0"},
             {"::trzsz:transfer:"},
             {"**\x18" "B", "\r\n0"},
         }) {
        const auto seen = seen_in(reads);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 0) << reads.front();
    }
    EXPECT_EQ(seen_in({"**\x18" "B0", "**\x18" "B0"}), (std::vector{true, true})) << "each offer";
}

TEST(TransferNotes, SayWhoMovesWhatSafely) {
    struct note_case {
        std::string user;
        proto::transfer_direction direction;
        std::uint64_t total;
        std::string names;
        std::string note;
    };
    const auto download = proto::transfer_direction::download;
    const auto upload = proto::transfer_direction::upload;
    // A total of 0 leaves the size out, an empty user becomes "someone", and names with nothing
    // printable become "files". Escape, bell, line breaks, the two-byte control \xc2\x9b and the
    // invalid \xff are dropped, while harmless characters between them stay, so "]0;x" is still
    // there but no longer steers a terminal.
    for (const note_case &c : std::vector<note_case>{
             {"ada", download, 2'100'000, "report.pdf",
              "\r\n\xe2\x87\x85 ada downloads report.pdf (2.1 MB)\r\n"},
             {"", upload, 0, "3 files", "\r\n\xe2\x87\x85 someone uploads 3 files\r\n"},
             {"zo\xc3\xab", upload, 999, "r\xc3\xa9sum\xc3\xa9 2.txt",
              "\r\n\xe2\x87\x85 zo\xc3\xab uploads r\xc3\xa9sum\xc3\xa9 2.txt (999 B)\r\n"},
             {"ada", download, 1'000'000'000, "a\x1b]0;x\x07\r\nb\xc2\x9b\xff.txt",
              "\r\n\xe2\x87\x85 ada downloads a]0;xb.txt (1.0 GB)\r\n"},
             {"ada", download, 1, "\x1b\x07", "\r\n\xe2\x87\x85 ada downloads files (1 B)\r\n"},
         }) {
        // The leading true makes this the start of a transfer. A value built with no fields, as
        // end_of_transfer is below, reports the end.
        proto::transfer start{true, proto::transfer_protocol::zmodem, c.direction, c.total,
                              c.names};
        EXPECT_EQ(pc::transfer_start_note(c.user, start), c.note) << c.names;
    }
    // At most 255 bytes, cut at a character's start.
    std::string many = "a";
    // This makes 1 + 200 × 2 = 401 bytes. One byte and 127 whole characters come to 1 + 254 = 255,
    // so the limit can be reached exactly without splitting a character.
    for (int i = 0; i < 200; ++i) {
        many += "\xc3\xa9";
    }
    const std::string safe = pc::safe_transfer_names(many);
    EXPECT_EQ(safe.size(), 255u);
    EXPECT_EQ(safe.substr(0, 3), "a\xc3\xa9");
    // 999,950 bytes would round to 1000.0 kB, so the unit has to be chosen with the rounding in
    // mind.
    EXPECT_EQ(pc::spoken_size(999'950), "1.0 MB");
}

namespace {

// A page is known to the machine by an address, so three elements of one array give three distinct
// ids. Null stands for no page.
const int pages[3] = {1, 2, 3};
const pc::terminal_machine::viewer_id writer_a = &pages[0];
const pc::terminal_machine::viewer_id viewer_b = &pages[1];
const pc::terminal_machine::viewer_id writer_c = &pages[2];
const std::string zmodem_offer = "rz\r**\x18" "B00000000000000\r\x8a\x11";

// The total and the name here must agree with start_note and with the log text that the tests
// expect.
proto::transfer start_of(proto::transfer_protocol protocol = proto::transfer_protocol::zmodem) {
    return {true, protocol, proto::transfer_direction::download, 2'100'000, "report.pdf"};
}
const proto::transfer end_of_transfer{};

// A shared session of writer_a, viewer_b and writer_c (as its login makes it).
struct shared_session {
    pc::terminal_machine machine;
    explicit shared_session(bool writable = true, bool allowed = true)
        : machine(writable, false, 1 << 20, 1 << 16, true, true) {
        machine.allow_transfers(allowed);
        machine.attach(writer_a, std::nullopt, true);
        // The last argument says whether the page may write. It is false only for viewer_b.
        machine.attach(viewer_b, std::nullopt, false);
        machine.attach(writer_c, std::nullopt, true);
        // Takes away the actions that attaching caused, so each test begins with an empty queue.
        drain();
    }
    // Empties the machine's queue, so a test that drains before a step sees only what that step
    // caused.
    std::vector<action> drain() {
        std::vector<action> all;
        while (auto next = machine.next_action()) {
            all.push_back(*next);
        }
        return all;
    }
    // The answers each page was told, in order.
    std::vector<std::pair<pc::terminal_machine::viewer_id, proto::transfer_answer>>
    answers(const std::vector<action> &actions) {
        // The pairs keep the order of the queue, so comparing them also checks who is told first.
        std::vector<std::pair<pc::terminal_machine::viewer_id, proto::transfer_answer>> told;
        for (const action &each : actions) {
            if (each.kind == action::tell_transfer) {
                told.emplace_back(each.to, each.answer);
            }
        }
        return told;
    }
};

// What each page was shown as output, joined.
std::string shown_to(const std::vector<action> &actions, pc::terminal_machine::viewer_id page,
                     action::kind_type kind = action::show_output) {
    // A null page picks the actions that are addressed to no page, which is how the tests read
    // what went to the recording.
    std::string text;
    for (const action &each : actions) {
        if (each.kind == kind && each.to == page) {
            text += each.data;
        }
    }
    return text;
}

std::vector<action> of_kind(const std::vector<action> &actions, action::kind_type kind) {
    std::vector<action> found;
    std::copy_if(actions.begin(), actions.end(), std::back_inserter(found),
                 [kind](const action &each) { return each.kind == kind; });
    return found;
}

const std::string start_note = "\r\n\xe2\x87\x85 ada downloads report.pdf (2.1 MB)\r\n";

} // namespace

TEST(TransferDecision, OnlyAWriterShownAnOfferThatNobodyTookGetsTheTransfer) {
    using over = std::integral_constant<proto::transfer_answer, proto::transfer_answer::over>;
    // The defaults describe a writer on a writable console with transfers allowed who is refused,
    // so a row names only what differs. `before` is a plain function pointer, so its lambdas
    // cannot capture anything.
    struct claim_case {
        const char *name;
        bool writable = true;
        bool allowed = true;
        void (*before)(shared_session &) = nullptr;
        pc::terminal_machine::viewer_id who = writer_a;
        bool taken = false;
    };
    const auto offer = [](shared_session &s) { s.machine.output_read(zmodem_offer); };
    for (const claim_case &c : std::vector<claim_case>{
             {"a writer after the offer", true, true, offer, writer_a, true},
             {"an offer split across reads", true, true,
              [](shared_session &s) {
                  // The offer is split between its two stars, so it counts only if the machine
                  // carries the watch over from one read to the next.
                  s.machine.output_read("rz\r*");
                  s.machine.output_read("*\x18" "B0000");
              },
              writer_a, true},
             {"no offer", true, true, nullptr},
             {"only output without an offer", true, true,
              [](shared_session &s) { s.machine.output_read("hello\r\n"); }},
             {"a viewer", true, true, offer, viewer_b},
             {"a read-only console", false, true, offer},
             {"transfers turned off", true, false, offer},
             {"a second claim", true, true,
              [](shared_session &s) {
                  // writer_c has the transfer and keeps it. The refused claim of writer_a must not
                  // change the owner, which is compared with owner_before below.
                  s.machine.output_read(zmodem_offer);
                  s.machine.transfer(writer_c, start_of(), "carol");
                  s.drain();
              }},
             {"an offer already taken and ended", true, true,
              [](shared_session &s) {
                  // Ending the transfer does not bring the offer back. One offer is good for one
                  // transfer.
                  s.machine.output_read(zmodem_offer);
                  s.machine.transfer(writer_c, start_of(), "carol");
                  s.machine.transfer(writer_c, end_of_transfer, "carol");
              }},
             {"an offer that lapsed", true, true,
              [](shared_session &s) {
                  // An offer lapses once this many bytes of further output have followed it, as
                  // the program has evidently moved on.
                  s.machine.output_read(zmodem_offer);
                  s.machine.output_read(std::string(pc::terminal_machine::offer_lapse, 'x'));
              }},
             {"a page that joined after the offer", true, true,
              [](shared_session &s) {
                  // The offer arrives while writer_a is away. Attaching again afterwards gives no
                  // claim to it, because that page was not shown the offer when it came.
                  s.machine.detach(writer_a, false);
                  s.machine.output_read(zmodem_offer);
                  s.machine.attach(writer_a, std::nullopt, true);
              }},
             {"after the command ended", true, true,
              [](shared_session &s) {
                  s.machine.output_read(zmodem_offer);
                  s.machine.command_ended(0);
              }},
         }) {
        SCOPED_TRACE(c.name);
        shared_session s(c.writable, c.allowed);
        if (c.before != nullptr) {
            c.before(s);
        }
        // Drops the actions of the preparation, so that what follows holds the outcome of this one
        // claim.
        s.drain();
        const pc::terminal_machine::viewer_id owner_before = s.machine.transfer_owner();
        s.machine.transfer(c.who, start_of(), "ada");
        const auto actions = s.drain();
        if (!c.taken) {
            // The same answer is given for each reason to refuse, and only to the page that asked.
            EXPECT_EQ(s.answers(actions), (decltype(s.answers(actions)){{c.who, over::value}}));
            EXPECT_EQ(actions.size(), 1u) << "a refusal changes nothing else";
            EXPECT_EQ(s.machine.transfer_owner(), owner_before);
            continue;
        }
        EXPECT_EQ(s.machine.transfer_owner(), c.who);
        // The owner and the other pages learn of it at once, in the order in which they attached.
        EXPECT_EQ(s.answers(actions),
                  (decltype(s.answers(actions)){{writer_a, proto::transfer_answer::owned},
                                                {viewer_b, proto::transfer_answer::taken},
                                                {writer_c, proto::transfer_answer::taken}}));
        for (const auto page : {writer_a, viewer_b, writer_c}) {
            EXPECT_EQ(shown_to(actions, page), start_note);
        }
        // The log entry is made once, not once per page, and leaves out the user's name. The note
        // is recorded once as well, although three pages are shown it.
        const auto logged = of_kind(actions, action::log_transfer);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].to, writer_a);
        EXPECT_EQ(logged[0].reason, "downloads report.pdf (2.1 MB) by ZMODEM");
        EXPECT_EQ(shown_to(actions, nullptr, action::record_output), start_note);
    }
}

TEST(TransferDecision, TheTransfersBytesGoToItsOwnerAloneAndOnlyItsInputIsWritten) {
    shared_session s;
    s.machine.output_read(zmodem_offer);
    s.machine.transfer(writer_a, start_of(), "ada");
    s.drain();
    // Both values are taken after the start note, so any change seen later would come from the
    // transfer's own bytes.
    const std::uint64_t end_before = s.machine.history().end();
    const std::string screen_before(s.machine.screen());

    // During a transfer the output is the file's data. It goes to the owner as a separate kind of
    // action, and the other pages are shown nothing in its place.
    s.machine.output_read("FILE BYTES");
    s.machine.input(writer_c, "typed by carol");
    s.machine.input(viewer_b, "typed by bob");
    s.machine.input(writer_a, "ZMODEM answer");
    auto actions = s.drain();
    EXPECT_EQ(shown_to(actions, writer_a, action::show_transfer_data), "FILE BYTES");
    for (const auto page : {writer_a, viewer_b, writer_c}) {
        EXPECT_EQ(shown_to(actions, page), "");
    }
    EXPECT_TRUE(of_kind(actions, action::write_input).empty()) << "input is recorded";
    // Only the owner's bytes reach the program, since keys typed by another page would corrupt the
    // protocol. They travel as write_transfer, which keeps them apart from input that is recorded.
    const auto written = of_kind(actions, action::write_transfer);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].data, "ZMODEM answer");
    // A page that attaches later replays from the history, so file data counted there would shift
    // its offset and be shown as text.
    EXPECT_EQ(s.machine.history().end(), end_before) << "the session's offsets do not count it";
    EXPECT_EQ(std::string(s.machine.screen()), screen_before);

    // The owner's pace is the terminal's: it alone pauses reading.
    s.machine.pause(viewer_b);
    s.machine.pause(writer_c);
    EXPECT_TRUE(of_kind(s.drain(), action::pause_reading).empty());
    s.machine.pause(writer_a);
    EXPECT_EQ(of_kind(s.drain(), action::pause_reading).size(), 1u);
    // The owner is still paused, so another page resuming must not start the reading again.
    s.machine.resume(viewer_b);
    EXPECT_TRUE(of_kind(s.drain(), action::resume_reading).empty());
    s.machine.resume(writer_a);
    EXPECT_EQ(of_kind(s.drain(), action::resume_reading).size(), 1u);
    // Leaves no page paused when the transfer ends and the pace of all pages counts again.
    s.machine.resume(writer_c);
    s.drain();

    // An end sent by another page causes no action at all, not even an answer. Otherwise any
    // viewer could stop the owner's transfer.
    s.machine.transfer(viewer_b, end_of_transfer, "bob"); // not its transfer
    EXPECT_TRUE(s.drain().empty());
    s.machine.transfer(writer_a, end_of_transfer, "ada");
    actions = s.drain();
    const std::string done = "\r\n\xe2\x87\x85 transfer done\r\n";
    for (const auto page : {writer_a, viewer_b, writer_c}) {
        EXPECT_EQ(shown_to(actions, page), done);
    }
    EXPECT_EQ(of_kind(actions, action::log_transfer).at(0).reason, "transfer done");
    EXPECT_EQ(s.machine.transfer_owner(), nullptr);

    // Output goes to all pages again, and another writer's input is once more written as ordinary
    // input.
    s.machine.output_read("$ ");
    s.machine.input(writer_c, "ls\r");
    actions = s.drain();
    EXPECT_EQ(shown_to(actions, viewer_b), "$ ");
    EXPECT_EQ(of_kind(actions, action::write_input).size(), 1u);
}

TEST(TransferDecision, TheOwnerLeavingTellsTheProgramToGiveUpAndEveryoneItWasCut) {
    struct leave_case {
        const char *name;
        proto::transfer_protocol protocol;
        std::string abort;
    };
    // Each protocol has its own way to stop the program. ZMODEM takes eight CAN bytes, followed
    // here by eight backspaces, and trzsz takes Ctrl-C.
    for (const leave_case &c : std::vector<leave_case>{
             {"ZMODEM", proto::transfer_protocol::zmodem,
              std::string(8, '\x18') + std::string(8, '\x08')},
             {"trzsz", proto::transfer_protocol::trzsz, "\x03"},
         }) {
        SCOPED_TRACE(c.name);
        shared_session s;
        s.machine.output_read(c.protocol == proto::transfer_protocol::zmodem
                                  ? zmodem_offer
                                  : "::TRZSZ:TRANSFER:S:1.1.7:0\r\n"s);
        s.machine.transfer(writer_a, start_of(c.protocol), "ada");
        s.drain();
        // The history ends after the start note here, so a replay from this offset must hold the
        // cut note and nothing of the transfer.
        const std::uint64_t offset = s.machine.history().end();
        s.machine.detach(writer_a, false);
        const auto actions = s.drain();
        const auto written = of_kind(actions, action::write_transfer);
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].data, c.abort);
        const std::string cut = "\r\n\xe2\x87\x85 transfer cut: the page left\r\n";
        EXPECT_EQ(shown_to(actions, viewer_b), cut);
        // The page is gone before the note is sent, so nothing is addressed to it. It finds the
        // note in the replay when it comes back.
        EXPECT_EQ(shown_to(actions, writer_a), "");
        EXPECT_EQ(s.machine.transfer_owner(), nullptr);
        // Back, the owner's page finds the note where it left off.
        const auto back = s.machine.attach(writer_a, offset, true);
        std::string replay;
        for (const auto piece : back.replay) {
            replay += piece;
        }
        EXPECT_EQ(replay, cut);
    }
}

TEST(TransferDecision, AProgramItsPausedOwnerLeftReadsOnToTakeItsAbort) {
    pc::terminal_machine alone(true, false, 1 << 20, 1 << 16);
    alone.attach(writer_a, 0);
    alone.output_read(zmodem_offer);
    alone.transfer(writer_a, start_of(), "ada");
    // The owner sets the pace during a transfer, so this pause stops the reading of the terminal.
    alone.pause(writer_a);
    while (alone.next_action()) {
    }
    ASSERT_TRUE(alone.reading_paused());
    // Leaving has to lift the owner's pause. A program blocked on output that nobody reads might
    // never get to the abort in its input.
    alone.detach(writer_a, false);
    std::vector<action::kind_type> kinds;
    while (const auto next = alone.next_action()) {
        kinds.push_back(next->kind);
    }
    EXPECT_FALSE(alone.reading_paused());
    // The abort comes first in the queue, ahead of the grace period that begins because no page is
    // left.
    EXPECT_EQ(kinds.front(), action::write_transfer) << "the abort first";
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), action::start_grace), kinds.end());
}

TEST(TransferDecision, ATakeoverOrTheCommandsEndEndsTheTransfer) {
    // Unshared: the page that takes the session over resumes to the cut note.
    pc::terminal_machine alone(true, false, 1 << 20, 1 << 16);
    alone.attach(writer_a, 0);
    alone.output_read(zmodem_offer);
    alone.transfer(writer_a, start_of(), "ada");
    while (alone.next_action()) {
    }
    const std::uint64_t offset = alone.history().end();
    // writer_c attaches while writer_a is still there. In an unshared session that puts the old
    // page out, and its transfer ends as if it had left.
    const auto taken_over = alone.attach(writer_c, offset);
    std::string replay;
    for (const auto piece : taken_over.replay) {
        replay += piece;
    }
    EXPECT_EQ(replay, "\r\n\xe2\x87\x85 transfer cut: the page left\r\n");
    EXPECT_EQ(alone.transfer_owner(), nullptr);

    shared_session s;
    s.machine.output_read(zmodem_offer);
    s.machine.transfer(writer_a, start_of(), "ada");
    s.drain();
    // The program is gone, so no abort is written below. The owner alone is told that the transfer
    // is over, while the other pages learn it from the note.
    s.machine.command_ended(0);
    const auto actions = s.drain();
    EXPECT_EQ(s.answers(actions),
              (decltype(s.answers(actions)){{writer_a, proto::transfer_answer::over}}));
    EXPECT_EQ(shown_to(actions, viewer_b), "\r\n\xe2\x87\x85 transfer cancelled\r\n");
    EXPECT_TRUE(of_kind(actions, action::write_transfer).empty());
}
