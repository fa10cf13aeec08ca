// Drives a session's output history through random output, delivery,
// acknowledgements and reconnections, and checks what a client that resumes
// from the offset it has processed gets: every byte once, in order, unless
// the history overflowed, which the resume must then report as a gap.
#include "core/output_history.hpp"
#include "require.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace pc = pelicorn::console;

namespace {

constexpr std::size_t capacity = 4096;

// The byte the command writes at an offset: sequential output, so that a
// byte lost, repeated or out of order shows.
char byte_at(std::uint64_t offset) { return static_cast<char>('a' + offset % 23); }

struct harness {
    pc::output_history history{capacity};
    std::uint64_t written = 0;   ///< bytes the command has written
    std::uint64_t delivered = 0; ///< bytes the client has received (and processed)
    std::uint64_t acknowledged = 0;
    std::string in_flight;       ///< what the connection still has to deliver, in order

    void write(std::size_t size) {
        std::string data;
        for (std::size_t i = 0; i < size; ++i) {
            data += byte_at(written + i);
        }
        written += size;
        history.append(data);
        in_flight += data;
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
        history.acknowledge_to(acknowledged);
    }

    // The connection drops (what it had in flight is lost) and the client
    // resumes from `offset`: its own position, or a stale or invented one.
    void reconnect(std::uint64_t offset) {
        const bool honest = offset == delivered;
        const bool held = history.holds(offset);
        const pc::output_history::resume_point point = history.resume(offset);
        require(point.gap == !held);
        require(point.offset == (held ? offset : written));
        require(history.start() == point.offset && history.end() == written);
        if (honest && !held) {
            // Only overflow loses what an honest client has not acknowledged.
            require(written - delivered > capacity);
        }
        in_flight.clear();
        for (const std::string_view piece : history.from(point.offset)) {
            in_flight += piece;
        }
        require(in_flight.size() == written - point.offset);
        delivered = point.offset;
        acknowledged = point.offset;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    harness h;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const std::size_t amount = data[i + 1] * 7u;
        switch (data[i] % 6) {
        case 0: h.write(amount); break;
        case 1: h.deliver(amount); break;
        case 2: h.acknowledge(amount); break;
        case 3: h.reconnect(h.delivered); break;
        case 4: h.reconnect(h.delivered - std::min<std::uint64_t>(h.delivered, amount)); break;
        default: h.reconnect(h.delivered + amount); break;
        }
        require(h.history.size() <= capacity);
        require(h.history.end() == h.written);
    }
    h.reconnect(h.delivered);
    h.deliver(h.in_flight.size());
    require(h.delivered == h.written);
    return 0;
}
