// The responder's own resources, in network namespaces the tests create: it
// binds UDP 5353 on every address, which must not reach the machine's network.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <system_error>

#include "quorvi/mdns.hpp"

namespace {

int open_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int n = 0;
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
    return n;
}

// Runs `body` in a forked child inside a new network namespace and returns
// its exit code (100 and up: the set-up failed).
int in_private_netns(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

class MdnsResponder : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    }
};

TEST_F(MdnsResponder, StartsAndStopsLeavingNoDescriptorOpen) {
    int code = in_private_netns([] {
        int before = open_descriptors();
        {
            quorvi::mdns::responder r;
            if (open_descriptors() <= before) return 1;
        }
        return open_descriptors() == before ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
}

TEST_F(MdnsResponder, ThreadThatCannotStartLeavesNoDescriptorOpen) {
    int code = in_private_netns([] {
        // An unprivileged user with no process to spare cannot start a thread.
        rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 101;
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 102;
        int before = open_descriptors();
        try {
            quorvi::mdns::responder r;
            return 1;
        } catch (const std::system_error&) {
        }
        return open_descriptors() == before ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
