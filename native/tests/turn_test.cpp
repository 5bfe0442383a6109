#include "quorvi/turn.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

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
