// The turns that terminals with more output than they may read at once take
// on the loop, so that a keystroke's echo waits for one turn, not for every
// flood's share. Pure: the pseudo-terminal process posts the turns.
//
// One thread only: the queue is meant to be kept per thread (the console runs
// one io_context{1} on the thread that called start_tty) and is never locked.
#pragma once

#include <deque>
#include <memory>

namespace pelicorn::console {

/// Readers waiting for a turn, first come first served, with at most one
/// turn on the loop besides the one running.
class turn_queue {
public:
    /// Someone that reads in turns.
    class reader {
    public:
        virtual ~reader() = default;
        /// Its turn: read up to a turn's budget (and wait() again if more is left).
        virtual void on_turn() = 0;
    };

    /// Counts a posted turn for as long as its handler exists: run, or
    /// destroyed unrun with its loop (which must not keep the next loop on
    /// this thread from getting turns).
    class ticket {
    public:
        explicit ticket(turn_queue &queue) : queue_(&queue) { ++queue_->posted_; }
        ticket(ticket &&other) noexcept : queue_(other.queue_) { other.queue_ = nullptr; }
        ticket(const ticket &) = delete;
        ticket &operator=(const ticket &) = delete;
        ticket &operator=(ticket &&) = delete;
        ~ticket() {
            if (queue_ != nullptr) {
                --queue_->posted_;
            }
        }

    private:
        turn_queue *queue_;
    };

    /// `who` waits for a turn behind the others. True when the caller must
    /// post a turn (holding a ticket) that calls take_turn().
    bool wait(std::weak_ptr<reader> who);
    /// A posted turn runs: the first reader still alive takes its turn. True
    /// when the caller must post another turn.
    bool take_turn();
    /// Readers waiting.
    std::size_t waiting() const { return waiting_.size(); }

private:
    bool turn_wanted() const;

    std::deque<std::weak_ptr<reader>> waiting_; ///< in the order they take their turns
    int posted_ = 0;                            ///< turns posted and not yet gone
    bool taking_ = false;                       ///< take_turn() is running (its turn counts in posted_)
};

} // namespace pelicorn::console
