#include "quorvi/turn.hpp"

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>

#include <ctime>
#endif

#include <algorithm>
#include <thread>

namespace quorvi {

namespace {

std::uint32_t this_process() noexcept {
#if defined(_WIN32)
    return static_cast<std::uint32_t>(::_getpid());
#else
    return static_cast<std::uint32_t>(::getpid());
#endif
}

#if defined(__linux__)
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

std::uint32_t* futex_word(std::atomic<std::uint32_t>& word) noexcept {
    return reinterpret_cast<std::uint32_t*>(&word);
}

// Sleeps while `word` holds `expected`, up to `wait`; a wake, a signal or a
// changed word ends it early. The caller looks at the word again.
void sleep_on(std::atomic<std::uint32_t>& word, std::uint32_t expected,
              std::chrono::steady_clock::duration wait) noexcept {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    struct timespec left {};
    left.tv_sec = static_cast<time_t>(ns / 1000000000);
    left.tv_nsec = static_cast<long>(ns % 1000000000);
    ::syscall(SYS_futex, futex_word(word), FUTEX_WAIT_PRIVATE, expected, &left, nullptr, 0);
}

void wake_one(std::atomic<std::uint32_t>& word) noexcept {
    ::syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
#endif

}  // namespace

turn::outcome turn::try_take() noexcept {
    const std::uint32_t me = this_process();
    std::uint32_t seen = word_.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint32_t holder = seen & ~waiting;
        // The id of another process can only have been copied in at a fork:
        // its holder is a thread this process does not have.
        if (holder == me) return outcome::busy;
        if (word_.compare_exchange_weak(seen, me | (seen & waiting), std::memory_order_acquire,
                                        std::memory_order_relaxed))
            return holder == 0 ? outcome::taken : outcome::taken_over;
    }
}

#if defined(__linux__)

turn::outcome turn::take_within(std::chrono::milliseconds wait) noexcept {
    const std::uint32_t me = this_process();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::uint32_t seen = word_.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint32_t holder = seen & ~waiting;
        if (holder != me) {
            // Taken marked: other threads may sleep on the word, and the
            // marked word's give_back wakes one of them.
            if (word_.compare_exchange_weak(seen, me | waiting, std::memory_order_acquire,
                                            std::memory_order_relaxed))
                return holder == 0 ? outcome::taken : outcome::taken_over;
            continue;
        }
        if ((seen & waiting) == 0) {
            if (!word_.compare_exchange_weak(seen, seen | waiting, std::memory_order_relaxed)) continue;
            seen |= waiting;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return outcome::busy;
        sleep_on(word_, seen, deadline - now);
        seen = word_.load(std::memory_order_relaxed);
    }
}

void turn::give_back() noexcept {
    if ((word_.exchange(0, std::memory_order_release) & waiting) != 0) wake_one(word_);
}

#else

// Elsewhere the waiting threads look again after growing pauses.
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

void turn::give_back() noexcept { word_.store(0, std::memory_order_release); }

#endif

}  // namespace quorvi
