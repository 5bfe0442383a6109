#include "quorvi/file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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
