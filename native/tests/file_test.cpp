#include "quorvi/file.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "quorvi/fd.hpp"

using namespace quorvi;

TEST(ReadFile, WholeFilesAndErrors) {
    // Larger than one read, with NULs.
    std::string written;
    for (int i = 0; i < 50000; ++i) written += static_cast<char>(i % 251);
    char path[] = "/tmp/read_file_test_XXXXXX";
    fd_guard fd(mkstemp(path));
    ASSERT_TRUE(fd);
    ASSERT_EQ(write(fd.get(), written.data(), written.size()), static_cast<ssize_t>(written.size()));
    std::string out = "left over";
    EXPECT_EQ(read_file(path, out), 0);
    EXPECT_EQ(out, written);

    // Relative to a directory descriptor.
    fd_guard tmp(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(read_file(path + 5, out, tmp.get()), 0);
    EXPECT_EQ(out, written);
    std::remove(path);

    // A /proc file shows size 0 and still comes whole.
    EXPECT_EQ(read_file("/proc/self/status", out), 0);
    EXPECT_NE(out.find("VmRSS:"), std::string::npos);

    EXPECT_EQ(read_file(path, out), ENOENT);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(read_file("/tmp", out), EISDIR);
}

TEST(LockFile, WaitsForTheHolderUntilStoppedAndTakesAFreedLock) {
    char dir[] = "/tmp/lock_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/ca.lock";
    file_lock first;
    ASSERT_EQ(lock_file(path.c_str(), first), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Another open in this process waits as one in another process would.
    int polls = 0;
    file_lock second;
    EXPECT_EQ(lock_file(path.c_str(), second, [&] { return ++polls == 3; }), ECANCELED);
    EXPECT_FALSE(second);
    first.reset();
    EXPECT_EQ(lock_file(path.c_str(), second, [] { return true; }), 0);
    EXPECT_TRUE(second);
    second.reset();
    EXPECT_EQ(lock_file((std::string(dir) + "/missing/ca.lock").c_str(), second), ENOENT);
    std::remove(path.c_str());
    ::rmdir(dir);
}

// Only a regular file serves: nothing is made or locked through a link.
TEST(LockFile, RefusesWhatIsNoRegularFile) {
    char dir[] = "/tmp/lock_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d(dir);
    ASSERT_EQ(::symlink((d + "/missing").c_str(), (d + "/dangling").c_str()), 0);
    ASSERT_EQ(::mkdir((d + "/folder").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((d + "/folder").c_str(), (d + "/to-folder").c_str()), 0);
    ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0600), 0);
    struct {
        const char* name;
        int err;
    } cases[] = {{"dangling", ELOOP}, {"to-folder", ELOOP}, {"folder", EISDIR}, {"pipe", EINVAL}};
    for (auto& c : cases) {
        file_lock lock;
        EXPECT_EQ(lock_file((d + "/" + c.name).c_str(), lock), c.err) << c.name;
        EXPECT_FALSE(lock) << c.name;
    }
    struct stat st {};
    EXPECT_EQ(::lstat((d + "/missing").c_str(), &st), -1);
    for (const char* name : {"dangling", "to-folder", "pipe"}) std::remove((d + "/" + name).c_str());
    ::rmdir((d + "/folder").c_str());
    ::rmdir(dir);
}

TEST(LockFile, AForkedChildDoesNotKeepTheLock) {
    char dir[] = "/tmp/lock_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/ca.lock";
    file_lock held;
    ASSERT_EQ(lock_file(path.c_str(), held), 0);
    int ready[2], gate[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(gate), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Lives on without exec until the parent is done; dropping its copy
        // of the lock closes nothing of the parent's.
        ::close(gate[1]);
        held.reset();
        char c = 1;
        if (::write(ready[1], &c, 1) != 1) ::_exit(1);
        while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(gate[0]);
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);  // the child runs: its fork handlers are done
    ::close(ready[0]);
    // Still held by the parent after the child dropped its copy.
    file_lock other;
    EXPECT_EQ(lock_file(path.c_str(), other, [] { return true; }), ECANCELED);
    held.reset();
    EXPECT_EQ(lock_file(path.c_str(), other, [] { return true; }), 0);
    ::close(gate[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    other.reset();
    std::remove(path.c_str());
    ::rmdir(dir);
}

// A child made by a fork inside the wait's stop check (a signal handler's)
// goes on waiting on a descriptor of its own, and takes the lock once free.
TEST(LockFile, AChildForkedInsideTheWaitWaitsAfresh) {
    char dir[] = "/tmp/lock_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/ca.lock";
    fd_guard holder(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(holder);
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    pid_t child = -1;
    auto stop = [&] {
        if (child != -1) return false;
        child = ::fork();
        if (child == 0) ::alarm(30);  // a child that never gets the lock ends here
        // Both processes let go of the holder's lock; each then waits for it.
        holder.reset();
        return false;
    };
    file_lock lock;
    int err = lock_file(path.c_str(), lock, stop);
    if (child == 0) ::_exit(err == 0 && lock ? 0 : 1);
    ASSERT_GT(child, 0);
    EXPECT_EQ(err, 0);
    lock.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::remove(path.c_str());
    ::rmdir(dir);
}
