#include "quorvi/turn.hpp"

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <thread>

namespace quorvi {

namespace {

long this_process() noexcept {
#if defined(_WIN32)
    return static_cast<long>(::_getpid());
#else
    return static_cast<long>(::getpid());
#endif
}

}  // namespace

turn::outcome turn::try_take() noexcept {
    const long me = this_process();
    long seen = holder_.load(std::memory_order_relaxed);
    for (;;) {
        // The id of another process can only have been copied in at a fork:
        // its holder is a thread this process does not have.
        if (seen == me) return outcome::busy;
        if (holder_.compare_exchange_weak(seen, me, std::memory_order_acquire, std::memory_order_relaxed))
            return seen == 0 ? outcome::taken : outcome::taken_over;
    }
}

turn::outcome turn::take_within(std::chrono::milliseconds wait) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::microseconds(100);
    for (;;) {
        outcome got = try_take();
        if (got != outcome::busy) return got;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return outcome::busy;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
}

void turn::give_back() noexcept { holder_.store(0, std::memory_order_release); }

}  // namespace quorvi
