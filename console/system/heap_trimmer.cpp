// Trims the heap after bursts of output (see heap_trimmer.hpp).
#include "system/heap_trimmer.hpp"

#include <malloc.h>

namespace pelicorn::console {

heap_trimmer::heap_trimmer(net::io_context &context) : timer_(context) {}

void heap_trimmer::passed(std::size_t bytes) {
    since_trim_ += bytes;
    if (armed_ || stopped_ || since_trim_ < worth_trimming) {
        return;
    }
    armed_ = true;
    at_wait_ = since_trim_;
    timer_.expires_after(quiet);
    timer_.async_wait([this](beast::error_code ec) { on_timer(ec); });
}

void heap_trimmer::stop() {
    stopped_ = true;
    timer_.cancel();
}

// Output that went on during the wait starts another; a quiet second trims.
void heap_trimmer::on_timer(beast::error_code ec) {
    armed_ = false;
    if (ec || stopped_) {
        return;
    }
    if (since_trim_ != at_wait_) {
        passed(0);
        return;
    }
    malloc_trim(0);
    since_trim_ = 0;
}

} // namespace pelicorn::console
