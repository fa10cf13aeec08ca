#include "turn_queue.hpp"

namespace pelicorn::console {

bool turn_queue::wait(std::weak_ptr<reader> who) {
    waiting_.push_back(std::move(who));
    return turn_wanted();
}

bool turn_queue::take_turn() {
    taking_ = true;
    while (!waiting_.empty()) {
        const auto next = waiting_.front().lock();
        waiting_.pop_front();
        if (next) {
            next->on_turn();
            break;
        }
    }
    const bool again = turn_wanted();
    taking_ = false;
    return again;
}

// One turn at a time goes on the loop, behind whatever else is ready there.
bool turn_queue::turn_wanted() const {
    const int others = posted_ - (taking_ ? 1 : 0);
    return others <= 0 && !waiting_.empty();
}

} // namespace pelicorn::console
