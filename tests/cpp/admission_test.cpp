// Admission, decision by decision: the client behind a trusted proxy, its
// share of connections and its login waits; where a page attaches (its own
// session, the shared one, a new one) or why it is refused.
#include "core/admission.hpp"
#include "core/protocol.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace pc = pelicorn::console;
namespace http = boost::beast::http;
using action = pc::attach_decision::action;

namespace {

const pelicorn::page::asset document{"text/html", "<html>page</html>", "", ""};

// Each line of `head` must end in its own CRLF, as only the blank line that closes the header is
// added here. The parser expects no body, so that blank line completes the request.
pc::request_type parse(const std::string &head) {
    http::request_parser<http::empty_body> parser;
    boost::beast::error_code error;
    // The joined text needs a name of its own because the asio buffer refers to these bytes
    // without copying them.
    const std::string text = head + "\r\n";
    parser.put(boost::asio::buffer(text), error);
    EXPECT_FALSE(error) << error.message();
    return parser.release();
}

// A console behind a proxy at 10.0.0.9 that names its clients, with a
// credential; each client may hold two connections.
struct proxied_console {
    pc::request_policy policy;
    // Two connections per client and a reserve of 0, so the number of free descriptors never
    // decides an admission in these tests.
    std::shared_ptr<pc::connection_counter> counter =
        std::make_shared<pc::connection_counter>(pc::connection_limits{2, 0});
    pc::login_throttle logins;
    // The clock is passed in and stands still, so a wait begun by a failure is still running at
    // the next admission.
    pc::login_throttle::clock::time_point now{std::chrono::hours(1)};
    pc::peer_info proxy{"10.0.0.9:4000", "10.0.0.9", "10.0.0.9", true};

    proxied_console() {
        policy.trusted_proxies = {*pc::parse_address_block("10.0.0.0/24")};
        policy.credential = "alice:s3cret";
    }

    // A connection from `peer`, counted as the listener counts it.
    pc::connection_slot connect(const pc::peer_info &peer) {
        pc::connection_slot slot;
        // The trusted_proxy flag exempts the proxy's own connections from the cap of two. The 1000
        // stands for the free descriptors.
        EXPECT_EQ(counter->admit(peer.client, 1000, slot, peer.trusted_proxy),
                  pc::connection_counter::refusal::none);
        // The connection is counted for as long as the returned slot lives, so a test must keep it
        // to keep the client's share in use.
        return slot;
    }

    // The slot is only read here. A decision to count the connection elsewhere comes back as
    // count_against, for the caller to carry out.
    pc::request_admission admit(const pc::peer_info &peer, const pc::connection_slot &slot,
                                const std::string &headers) {
        return pc::admit_request(parse("GET / HTTP/1.1\r\nHost: console\r\n" + headers), policy,
                                 {peer, "", slot, logins, now}, document);
    }
};

constexpr const char *right = "Authorization: Basic YWxpY2U6czNjcmV0\r\n"; // alice:s3cret
constexpr const char *wrong = "Authorization: Basic YWxpY2U6d3Jvbmc=\r\n"; // alice:wrong

} // namespace

// Behind a trusted proxy the client is the one its X-Forwarded-For names:
// the log names it, the connection counts against it, and its delays after
// wrong credentials are its own.
TEST(Admission, ABehindAProxyIsCountedLoggedAndDelayedByItself) {
    proxied_console console;
    const pc::connection_slot slot = console.connect(console.proxy);
    const std::string from_ann = "X-Forwarded-For: 192.0.2.1, 10.0.0.8\r\n"; // 10.0.0.8: a proxy too

    const auto page = console.admit(console.proxy, slot, from_ann + right);
    EXPECT_EQ(page.decision.response.result_int(), 200);
    // The name is for people to read and keeps the endpoint the connection came from. The bare
    // address is the key for counting connections and for login waits, so it must not hold the
    // port or the proxy.
    EXPECT_EQ(page.client.name, "192.0.2.1 via 10.0.0.9:4000");
    EXPECT_EQ(page.client.address, "192.0.2.1");
    EXPECT_EQ(page.count_against, "192.0.2.1");
    // A page that is served leaves no entry. Only the refusals in these tests fill the log field.
    EXPECT_FALSE(page.log);

    const auto refused = console.admit(console.proxy, slot, from_ann + wrong);
    ASSERT_TRUE(refused.decision.wrong_credential);
    ASSERT_TRUE(refused.log);
    // The kind and the client's bare address are kept apart from the full line, so entries can be
    // told apart by both without reading the text.
    EXPECT_EQ(refused.log->kind, "wrong credentials");
    EXPECT_EQ(refused.log->client, "192.0.2.1");
    EXPECT_NE(refused.log->line.find("from 192.0.2.1 via 10.0.0.9:4000 (401)"), std::string::npos)
        << refused.log->line;

    // The failure is recorded under the forwarded address, not the proxy's. The next request
    // carries the right credential and still gets 429, so the wait is applied before a correct
    // credential can let the request through.
    console.logins.failure("192.0.2.1", console.now);
    EXPECT_EQ(console.admit(console.proxy, slot, from_ann + right).decision.response.result_int(),
              429) << "the client waits";
    EXPECT_EQ(console.admit(console.proxy, slot, "X-Forwarded-For: 192.0.2.2\r\n" +
                                                   std::string(right))
                  .decision.response.result_int(),
              200) << "another client behind the same proxy does not";
}

// The client fills its share of two with direct connections, then sends a request over a third
// connection that a proxy carries. The limit is therefore per client address, whichever way its
// connections arrive.
TEST(Admission, AClientBeyondItsShareOfConnectionsIsRefusedAndStaysCountedAsItWas) {
    proxied_console console;
    const pc::peer_info ann{"192.0.2.1:1", "192.0.2.1", "192.0.2.1", false};
    const pc::connection_slot first = console.connect(ann), second = console.connect(ann);
    // This succeeds because it is counted under the proxy, which has no cap. The client behind it
    // is not known until a request names it.
    const pc::connection_slot carried = console.connect(console.proxy);

    // The request has no Authorization header although the console has a credential, and the
    // answer is 429, not 401. A full share is therefore decided ahead of a missing credential.
    const auto refused = console.admit(console.proxy, carried, "X-Forwarded-For: 192.0.2.1\r\n");
    EXPECT_EQ(refused.decision.response.result_int(), 429);
    // The answer also closes the connection, so a refused client does not go on holding a
    // descriptor.
    EXPECT_FALSE(refused.decision.response.keep_alive());
    // Nothing is named to count against, so the slot stays under the proxy and the client's count
    // stays at two.
    EXPECT_FALSE(refused.count_against);
    ASSERT_TRUE(refused.log);
    EXPECT_EQ(refused.log->kind, "refused requests (429)");
    EXPECT_NE(refused.log->line.find("2 connections from its address are open already"),
              std::string::npos);

    // The header counts only from a trusted proxy: ann's own is her word alone.
    const auto direct = console.admit(ann, first, "X-Forwarded-For: 192.0.2.7\r\n" +
                                                      std::string(right));
    EXPECT_EQ(direct.decision.response.result_int(), 200);
    EXPECT_EQ(direct.client.name, "192.0.2.1:1");
    EXPECT_FALSE(direct.count_against);
}

TEST(Admission, UnreadableAndPlainRequestsAreLoggedAgainstTheirPeer) {
    const pc::peer_info peer{"192.0.2.1:1", "192.0.2.1", "192.0.2.1", false};
    // Headers over the limit still leave a connection that can be answered, here with 431. After a
    // reset there is nobody to answer, so the result for it below is empty.
    const auto unreadable = pc::admit_unreadable(http::error::header_limit, peer);
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->decision.response.result_int(), 431);
    EXPECT_EQ(unreadable->log->kind, "refused requests (431)");
    EXPECT_EQ(unreadable->log->client, "192.0.2.1");
    EXPECT_FALSE(pc::admit_unreadable(boost::asio::error::connection_reset, peer));
    const auto plain = pc::admit_plain_on_tls(peer);
    // The line names the peer with its port, while the client field checked above holds the
    // address alone.
    EXPECT_EQ(plain.log->line, "refused plain HTTP from 192.0.2.1:1 on the HTTPS port");
}

namespace {

// The order is user, pages, viewers, and the viewers are among the pages. session_of("ann", 3, 2)
// is a session with three pages, two of which only watch.
pc::registry_snapshot::session_facts session_of(const char *user, std::size_t pages = 1,
                                                std::size_t viewers = 0) {
    return {user, pages, viewers};
}

} // namespace

// Where a page attaches, from the registry as it is.
TEST(Admission, AttachesAPageToItsOwnSessionTheSharedOneOrANewOne) {
    // Each registry below is a copy of an earlier one with one or two facts changed, so a case
    // that differs in its answer differs because of those facts.
    pc::registry_snapshot empty;
    empty.limit = 4;
    pc::registry_snapshot anns = empty;
    // `named` is the session the page's token leads to, and `running` is the one a shared console
    // has open. They are set separately, as a page may bring no token to a session that runs.
    anns.named = session_of("ann");
    pc::registry_snapshot anns_full = anns;
    anns_full.room = pc::session_room::full;
    pc::registry_snapshot once_taken = empty;
    once_taken.room = pc::session_room::busy;
    pc::registry_snapshot shared = empty;
    shared.running = session_of("ann", 3, 2);
    pc::registry_snapshot shared_named = shared;
    shared_named.named = shared.running;
    // The token leads to the very session that is running. That lets a joining page go on from its
    // own offset, where without it the page starts from the screen.
    shared_named.named_is_running = true;
    // The fields are whether the console shares its session, how many viewers it takes, and
    // whether the page may write. With two viewers present, a limit of 3 lets another join and a
    // limit of 2 refuses it, unless the page is a writer.
    const pc::attach_policy alone{false, 0}, sharing{true, 3}, sharing_two{true, 2},
        writing_beside_two{true, 2, true};
    const struct {
        const char *name;
        const char *token;
        const char *user;
        pc::registry_snapshot registry;
        pc::attach_policy policy;
        action what;
        // The offset passed in is 7 in each case, so 7 here means the page's own position is kept.
        // 0 means a new session read from its start, since the position belonged to another user's
        // output. Empty means the page is given the screen instead, or is refused.
        std::optional<std::uint64_t> offset;
        std::uint16_t code = 0;
        // Set where the decision must carry a note, which is when a token leads to another user's
        // session, whether the page then starts anew or is refused.
        bool noted = false;
    } cases[] = {
        {"no token", "", "ann", empty, alone, action::start, 7},
        {"an unknown or expired token", "t", "ann", empty, alone, action::start, 7},
        {"its own session's token", "t", "ann", anns, alone, action::resume, 7},
        {"its own session's, the console full", "t", "ann", anns_full, alone, action::resume, 7},
        {"another user's token starts anew", "t", "bob", anns, alone, action::start, 0, 0, true},
        {"another user's token, the console full", "t", "bob", anns_full, alone, action::refuse,
         std::nullopt, pc::protocol::close_code::try_again_later, true},
        {"a new session, the console full", "", "ann", anns_full, alone, action::refuse,
         std::nullopt, pc::protocol::close_code::try_again_later},
        {"a once-console's session taken", "", "ann", once_taken, alone, action::refuse,
         std::nullopt, pc::protocol::close_code::policy},
        {"shared, none running", "", "bob", empty, sharing, action::start, 7},
        {"shared, joins from the screen", "t", "bob", shared, sharing, action::join, std::nullopt},
        {"shared, resumes by its token", "t", "bob", shared_named, sharing, action::join, 7},
        {"shared, full of viewers", "t", "bob", shared_named, sharing_two, action::refuse,
         std::nullopt, pc::protocol::close_code::try_again_later},
        {"shared, full of viewers, a writer joins", "t", "bob", shared_named, writing_beside_two,
         action::join, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const pc::attach_decision decision = pc::decide_attach(c.token, 7, c.user, c.registry, c.policy);
        EXPECT_EQ(decision.what, c.what);
        EXPECT_EQ(decision.note.empty(), !c.noted);
        // Only a refusal has a close code, a reason and a refusal text to check, and only the
        // other answers have an offset that matters.
        if (c.what == action::refuse) {
            EXPECT_EQ(decision.code, c.code);
            EXPECT_FALSE(decision.reason.empty());
            EXPECT_FALSE(decision.refusal.empty());
        } else {
            EXPECT_EQ(decision.offset, c.offset);
        }
    }
}

// Running out of descriptors can pass, so the page is told to try again later. A command that may
// not be executed would fail in the same way again, so that is an internal error, and its text
// reaches the page.
TEST(Admission, ACommandThatCannotStartIsAShortageOrItsOwnFault) {
    EXPECT_EQ(pc::refuse_unstarted(EMFILE, "x").code, pc::protocol::close_code::try_again_later);
    const auto broken = pc::refuse_unstarted(EACCES, "Permission denied");
    EXPECT_EQ(broken.code, pc::protocol::close_code::internal_error);
    EXPECT_EQ(broken.refusal, "cannot start the command: Permission denied");
}

// Every registry a page can meet, with what no answer may break: a session
// is resumed only by its own user's token in a console that does not share,
// joined only while it has room for a viewer or by a writer, started only
// where the registry has room.
TEST(Admission, NoAttachBreaksTheRulesWhateverTheRegistryHolds) {
    // The loops make 2 × 2 × 3 × 3 × 3 × 2 = 216 combinations of sharing, token, token owner,
    // running pages, room and writer. They include ones that hardly fit together, such as an empty
    // token with a named session.
    const pc::session_room rooms[] = {pc::session_room::granted, pc::session_room::busy,
                                      pc::session_room::full};
    for (const bool shared : {false, true}) {
        for (const char *token : {"", "t"}) {
            for (const char *owner : {"", "ann", "bob"}) {   // "": the token names none
                for (const std::size_t running_pages : {0, 1, 2}) { // 0: none running
                    for (const pc::session_room room : rooms) {
                        for (const bool writer : {false, true}) {
                            pc::registry_snapshot registry;
                            registry.room = room;
                            registry.limit = 4;
                            if (*owner != '\0') {
                                registry.named = session_of(owner);
                            }
                            if (running_pages > 0) {
                                // All pages of the running session are viewers here, so
                                // running_pages can be compared directly with the limit of 2
                                // viewers given to the policy.
                                registry.running =
                                    session_of("carol", running_pages, running_pages);
                            }
                            const auto decision =
                                pc::decide_attach(token, 5, "ann", registry, {shared, 2, writer});
                            SCOPED_TRACE(testing::Message() << shared << token << owner
                                                            << running_pages << int(room)
                                                            << writer);
                            // The test does not say which answer is right for a combination. It
                            // checks what must hold given the answer, so a new kind of answer
                            // needs a case of its own here.
                            switch (decision.what) {
                            case action::resume:
                                EXPECT_FALSE(shared);
                                // The token is checked as well as the named session, because the
                                // loops also pair an empty token with a session that belongs to
                                // ann.
                                EXPECT_TRUE(*token && registry.named &&
                                            registry.named->user == "ann");
                                break;
                            case action::join:
                                EXPECT_TRUE(shared && registry.running &&
                                            (writer || running_pages < 2));
                                break;
                            case action::start:
                                EXPECT_EQ(room, pc::session_room::granted);
                                // A second session must never start beside the one that a shared
                                // console already runs.
                                EXPECT_FALSE(shared && registry.running);
                                break;
                            case action::refuse:
                                // A refusal without a code or a reason would leave the page unable
                                // to tell why it was closed.
                                EXPECT_NE(decision.code, 0);
                                EXPECT_FALSE(decision.reason.empty());
                                break;
                            }
                        }
                    }
                }
            }
        }
    }
}
