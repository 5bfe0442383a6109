#include "quorvi/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace proc = quorvi::process;

namespace {

proc::run_options capture_both() {
    proc::run_options o;
    o.out = proc::stream_mode::capture;
    o.err = proc::stream_mode::capture;
    return o;
}

}  // namespace

TEST(ProcessRun, CapturesBothStreamsAndStatus) {
    auto r = proc::run({"sh", "-c", "printf 'out\\r\\n'; printf err >&2; exit 3"}, capture_both());
    EXPECT_EQ(r.returncode, 3);
    EXPECT_EQ(r.out, "out\r\n");  // bytes as written; translation is the caller's
    EXPECT_EQ(r.err, "err");
}

TEST(ProcessRun, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Far more than a pipe buffer on each stream, written interleaved.
    auto r = proc::run({"sh", "-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; "
                                    "head -c 300000 /dev/zero"},
                       capture_both());
    EXPECT_EQ(r.returncode, 0);
    EXPECT_EQ(r.out.size(), 1300000u);
    EXPECT_EQ(r.err.size(), 1000000u);
}

TEST(ProcessRun, BinaryOutputKeptByteForByte) {
    auto r = proc::run({"printf", "a\\000\\377b"}, capture_both());
    EXPECT_EQ(r.out, std::string("a\0\xff" "b", 4));
}

TEST(ProcessRun, DiscardAndInheritCaptureNothing) {
    proc::run_options o;
    o.out = proc::stream_mode::discard;
    o.err = proc::stream_mode::discard;
    auto r = proc::run({"sh", "-c", "echo visible-only-if-broken; echo x >&2"}, o);
    EXPECT_EQ(r.returncode, 0);
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(r.err.empty());
}

TEST(ProcessRun, SignalledChildGivesMinusSignal) {
    auto r = proc::run({"sh", "-c", "kill -TERM $$"}, capture_both());
    EXPECT_EQ(r.returncode, -SIGTERM);
}

TEST(ProcessRun, MissingProgramIsOsErrorWithFilename) {
    try {
        proc::run({"quorvi-no-such-program-xyz", "a"});
        FAIL() << "expected an error";
    } catch (const proc::error& e) {
        EXPECT_EQ(e.what_kind, proc::error::kind::os_error);
        EXPECT_EQ(e.err_no, ENOENT);
        EXPECT_EQ(e.filename, "quorvi-no-such-program-xyz");
    }
}

TEST(ProcessRun, NonExecutableFileIsPermissionError) {
    char path[] = "/tmp/quorvi-noexec-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    try {
        proc::run({path});
        FAIL() << "expected an error";
    } catch (const proc::error& e) {
        EXPECT_EQ(e.err_no, EACCES);
    }
    unlink(path);
}

TEST(ProcessRun, EmptyOrNulArgumentRejected) {
    EXPECT_THROW(proc::run({}), std::invalid_argument);
    EXPECT_THROW(proc::run({"echo", std::string("a\0b", 3)}), std::invalid_argument);
}

TEST(ProcessRun, SearchesPathAsItIsAtTheCall) {
    char dir[] = "/tmp/quorvi-path-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string tool = std::string(dir) + "/quorvi-stub-tool";
    {
        int fd = open(tool.c_str(), O_WRONLY | O_CREAT, 0755);
        ASSERT_GE(fd, 0);
        const char body[] = "#!/bin/sh\necho stub \"$@\"\n";
        ASSERT_EQ(write(fd, body, sizeof body - 1), static_cast<ssize_t>(sizeof body - 1));
        close(fd);
    }
    std::string old_path = getenv("PATH");
    setenv("PATH", (std::string(dir) + ":" + old_path).c_str(), 1);
    auto r = proc::run({"quorvi-stub-tool", "x y"}, capture_both());
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(r.out, "stub x y\n");
    unlink(tool.c_str());
    rmdir(dir);
}

TEST(ProcessRun, ChildGetsDefaultSignalsAndOnlyStandardDescriptors) {
    // An ignored SIGPIPE would survive exec; the child must not see it.
    struct sigaction ignore{}, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    int null_fd = open("/dev/null", O_RDONLY);
    int leaked = dup2(null_fd, 57);  // not close-on-exec
    close(null_fd);
    ASSERT_EQ(leaked, 57);
    auto r = proc::run({"sh", "-c", "grep -E '^(SigIgn|SigBlk)' /proc/self/status; ls /proc/self/fd"},
                       capture_both());
    sigaction(SIGPIPE, &old, nullptr);
    close(leaked);
    // Only the standard signals count: glibc keeps its internal ones (32, 33) to itself.
    auto mask_of = [&](const std::string& field) {
        auto at = r.out.find(field + ":\t");
        EXPECT_NE(at, std::string::npos) << r.out;
        return std::stoull(r.out.substr(at + field.size() + 2, 16), nullptr, 16) & 0x7fffffffull;
    };
    EXPECT_EQ(mask_of("SigIgn"), 0u) << r.out;
    EXPECT_EQ(mask_of("SigBlk"), 0u) << r.out;
    EXPECT_EQ(r.out.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << r.out;
}

TEST(ProcessRun, InterruptKillsAndReapsChild) {
    proc::run_options o = capture_both();
    int polls = 0;
    o.interrupted = [&polls] { return ++polls >= 3; };
    auto start = std::chrono::steady_clock::now();
    try {
        proc::run({"sleep", "30"}, o);
        FAIL() << "expected an error";
    } catch (const proc::error& e) {
        EXPECT_EQ(e.what_kind, proc::error::kind::os_error);
        EXPECT_EQ(e.err_no, EINTR);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
    EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessRun, InterruptIsPolledWhileOutputStreams) {
    proc::run_options o = capture_both();
    int polls = 0;
    o.interrupted = [&polls] { return ++polls >= 2; };
    EXPECT_THROW(proc::run({"sh", "-c", "while :; do echo spam; done"}, o), proc::error);
}

TEST(ProcessRunShell, RunsThroughPosixShell) {
    auto r = proc::run_shell("echo a | tr a b; echo $((6*7)) >&2", capture_both());
    EXPECT_EQ(r.returncode, 0);
    EXPECT_EQ(r.out, "b\n");
    EXPECT_EQ(r.err, "42\n");
}

TEST(ProcessRunShell, UnknownCommandIs127) {
    auto r = proc::run_shell("quorvi-no-such-command-xyz", capture_both());
    EXPECT_EQ(r.returncode, 127);
}
