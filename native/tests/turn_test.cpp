#include "quorvi/turn.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace quorvi;
using namespace std::chrono_literals;

TEST(Turn, OneThreadAtATime) {
    turn t;
    EXPECT_EQ(t.try_take(), turn::outcome::taken);
    std::thread other([&] {
        EXPECT_EQ(t.try_take(), turn::outcome::busy);
        EXPECT_EQ(t.take_within(20ms), turn::outcome::busy);
    });
    other.join();
    t.give_back();
    std::thread after([&] {
        EXPECT_EQ(t.take_within(20ms), turn::outcome::taken);
        t.give_back();
    });
    after.join();
}

// Threads that wait long enough always get their turn (a lost wake-up would
// leave one asleep until its wait ends) and never hold it two at a time.
TEST(Turn, WaitingThreadsAreWokenOneAtATime) {
    turn t;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> missed{0};
    long total = 0;  // guarded by the turn only
    constexpr int threads = 8, rounds = 2000;
    std::vector<std::thread> all;
    for (int i = 0; i < threads; ++i)
        all.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                if (t.take_within(60s) != turn::outcome::taken) {
                    ++missed;
                    continue;
                }
                if (inside.fetch_add(1) != 0) ++overlaps;
                ++total;
                if (r % 64 == 0) std::this_thread::yield();
                inside.fetch_sub(1);
                t.give_back();
            }
        });
    for (auto& th : all) th.join();
    EXPECT_EQ(missed.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(total, long{threads} * rounds);
}

// The parent's holder is a thread the child does not have: the child takes
// the turn over, and the parent's holder keeps it in the parent.
TEST(Turn, AForkedChildFindsAHeldTurnFree) {
    turn t;
    std::thread holder([&] { EXPECT_EQ(t.try_take(), turn::outcome::taken); });
    holder.join();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = t.try_take() != turn::outcome::taken_over ? 1
                   : t.try_take() != turn::outcome::busy     ? 2
                                                             : 0;
        t.give_back();
        if (code == 0 && t.try_take() != turn::outcome::taken) code = 3;
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(t.try_take(), turn::outcome::busy);
}
