// A turn that the threads of one process take one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorvi {

// Held by one thread at a time. The turn belongs to the process whose thread
// took it: a child forked while a thread of its parent holds it (a thread the
// child does not have) finds it free, where a copied mutex would stay locked
// for good. Waiting threads sleep until the turn is given back; they are not
// served in order of arrival.
class turn {
public:
    enum class outcome {
        busy,        // another thread of this process holds it
        taken,       // this thread holds it now
        taken_over,  // likewise; it was held at the fork that made this process
    };

    turn() = default;
    turn(const turn&) = delete;
    turn& operator=(const turn&) = delete;

    outcome try_take() noexcept;
    // Waits up to `wait` while another thread holds it.
    outcome take_within(std::chrono::milliseconds wait) noexcept;
    // By the thread that took it.
    void give_back() noexcept;

    // Gives the turn back at the end of its scope (if it was taken).
    class held {
    public:
        held() = default;
        held(const held&) = delete;
        held& operator=(const held&) = delete;
        ~held() {
            if (turn_ != nullptr) turn_->give_back();
        }
        void adopt(turn& t) noexcept { turn_ = &t; }

    private:
        turn* turn_ = nullptr;
    };

private:
    // The holder's process id (0: free), plus `waiting` while a thread of the
    // holder's process may sleep on the word. Memory only, so a fork copies
    // no waiter and no kernel state.
    static constexpr std::uint32_t waiting = 1U << 31;
    std::atomic<std::uint32_t> word_{0};
};

}  // namespace quorvi
