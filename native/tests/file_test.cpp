#include "quorvi/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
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
    fd_guard first;
    ASSERT_EQ(lock_file(path.c_str(), first), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Another open in this process waits as one in another process would.
    int polls = 0;
    fd_guard second;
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
