// The turns flooding terminals take on the loop: first come first served, one
// turn on the loop at a time, readers that are gone skipped, and a loop torn
// down with a turn unrun leaving the next loop free to post its own.
#include "core/turn_queue.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace pc = pelicorn::console;

namespace {

// A loop that runs posted turns one at a time, as io_context{1} would.
struct loop {
    pc::turn_queue queue;
    std::deque<std::unique_ptr<pc::turn_queue::ticket>> posted;

    void post_if(bool wanted) {
        if (wanted) {
            posted.push_back(std::make_unique<pc::turn_queue::ticket>(queue));
        }
    }
    // Runs the oldest posted turn; false when none is posted.
    bool run_one() {
        if (posted.empty()) {
            return false;
        }
        const auto running = std::move(posted.front()); // counts until the turn is over
        posted.pop_front();
        post_if(queue.take_turn());
        return true;
    }
};

// A terminal with `turns_left` turns' worth of output to read.
struct flooder : pc::turn_queue::reader {
    flooder(loop &l, std::string name, int turns_left, std::vector<std::string> &log)
        : l(l), name(std::move(name)), turns_left(turns_left), log(log) {}
    void on_turn() override {
        log.push_back(name);
        if (--turns_left > 0) {
            l.post_if(l.queue.wait(self)); // more left: behind the others
        }
    }
    loop &l;
    std::string name;
    int turns_left;
    std::vector<std::string> &log;
    std::weak_ptr<flooder> self;
};

std::shared_ptr<flooder> make_flooder(loop &l, std::string name, int turns,
                                      std::vector<std::string> &log) {
    auto f = std::make_shared<flooder>(l, std::move(name), turns, log);
    f->self = f;
    return f;
}

} // namespace

TEST(TurnQueue, FloodingReadersTakeTurnsInOrderWithOneTurnOnTheLoop) {
    loop l;
    std::vector<std::string> log;
    auto a = make_flooder(l, "a", 3, log);
    auto b = make_flooder(l, "b", 1, log);
    auto c = make_flooder(l, "c", 2, log);
    for (const auto &f : {a, b, c}) {
        l.post_if(l.queue.wait(f));
        EXPECT_EQ(l.posted.size(), 1u); // only the first wait posts
    }
    while (l.run_one()) {
        EXPECT_LE(l.posted.size(), 1u);
    }
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "a", "c", "a"}));
    EXPECT_EQ(l.queue.waiting(), 0u);
}

TEST(TurnQueue, AReaderThatIsGoneLosesItsTurnToTheNext) {
    loop l;
    std::vector<std::string> log;
    auto a = make_flooder(l, "a", 1, log);
    auto b = make_flooder(l, "b", 1, log);
    l.post_if(l.queue.wait(a));
    l.post_if(l.queue.wait(b));
    a.reset();
    ASSERT_TRUE(l.run_one());
    EXPECT_EQ(log, (std::vector<std::string>{"b"}));
    EXPECT_FALSE(l.run_one());
}

TEST(TurnQueue, ATurnDroppedWithItsLoopLeavesTheNextLoopFree) {
    loop l;
    std::vector<std::string> log;
    auto a = make_flooder(l, "a", 1, log);
    l.post_if(l.queue.wait(a));
    EXPECT_FALSE(l.queue.wait(a)); // a turn is on the loop already
    l.posted.clear();               // the loop is torn down, the turn unrun
    auto b = make_flooder(l, "b", 1, log);
    EXPECT_TRUE(l.queue.wait(b));   // nothing counts against the next loop
}
