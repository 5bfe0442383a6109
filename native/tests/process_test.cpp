/*
 * Exercises the process layer against a real Linux kernel. It covers running tools with captured,
 * discarded or inherited streams, starting detached children, reading and signalling entries of
 * the process table, sampling machine load, rewriting the process title and quoting Windows
 * command lines. Most tests spawn real programs such as sh, sleep and ps, then check what they
 * print or what /proc shows of them. Tests that change process-wide state (PATH, standard input,
 * signal dispositions, descriptor 57) put it back after the calls under test. child_guard kills
 * and reaps any detached child that a failed assertion would otherwise leave behind.
 */
#include "quorvi/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include "quorvi/process_load.hpp"
#include "quorvi/process_title.hpp"

namespace proc = quorvi::process;

namespace {

// Options with standard output and standard error both captured into the result strings; every
// other field keeps the value run_options is default-constructed with.
proc::run_options capture_both() {
    proc::run_options o;
    o.out = proc::stream_mode::capture;
    o.err = proc::stream_mode::capture;
    return o;
}

}  // namespace

TEST(ProcessRun, CapturesBothStreamsAndStatus) {
    // sh writes CR LF to stdout and an unterminated word to stderr, then exits 3; the expected
    // strings show that neither stream is trimmed or translated.
    auto r = proc::run({"sh", "-c", "printf 'out\\r\\n'; printf err >&2; exit 3"}, capture_both());
    EXPECT_EQ(r.returncode, 3);
    EXPECT_EQ(r.out, "out\r\n");  // bytes as written; translation is the caller's
    EXPECT_EQ(r.err, "err");
}

TEST(ProcessRun, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Far more than a pipe buffer on each stream, written interleaved.
    auto r = proc::run({"sh", "-c",
                        "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; "
                        "head -c 300000 /dev/zero"},
                       capture_both());
    EXPECT_EQ(r.returncode, 0);
    EXPECT_EQ(r.out.size(), 1300000u);
    EXPECT_EQ(r.err.size(), 1000000u);
}

TEST(ProcessRun, BinaryOutputKeptByteForByte) {
    // printf turns \000 and \377 into a NUL and byte 0xff. The expected string gets an explicit
    // length of 4 because a C literal stops at the NUL. It is split after \xff so the following b
    // is not read as part of the hex escape.
    auto r = proc::run({"printf", "a\\000\\377b"}, capture_both());
    EXPECT_EQ(r.out, std::string("a\0\xff"
                                 "b",
                                 4));
}

TEST(ProcessRun, DiscardAndInheritCaptureNothing) {
    proc::run_options o;
    o.out = proc::stream_mode::discard;
    o.err = proc::stream_mode::discard;
    // With both streams discarded the result strings stay empty; the echoed words would show in
    // the test log only if the output reached the terminal.
    auto r = proc::run({"sh", "-c", "echo visible-only-if-broken; echo x >&2"}, o);
    EXPECT_EQ(r.returncode, 0);
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(r.err.empty());
}

TEST(ProcessRun, SignalledChildGivesMinusSignal) {
    // The shell ends by SIGTERM rather than by exit, and run reports that as the negated signal
    // number, -15 on Linux.
    auto r = proc::run({"sh", "-c", "kill -TERM $$"}, capture_both());
    EXPECT_EQ(r.returncode, -SIGTERM);
}

// Both ways of starting a program report a missing one alike.
TEST(ProcessStart, MissingProgramIsOsErrorWithFilename) {
    // Each row pairs a label with a way to start the missing program. The label is streamed into
    // every failing expectation so the row can be identified. Both must throw os_error with ENOENT
    // and the name exactly as given.
    const struct {
        const char* how;
        std::function<void()> start;
    } rows[] = {
        {"run",
         [] {
             // run here uses default-constructed options.
             proc::run({"quorvi-no-such-program-xyz", "a"});
         }},
        {"start_detached", [] { proc::start_detached({"quorvi-no-such-program-xyz"}); }},
    };
    for (const auto& r : rows) {
        try {
            r.start();
            ADD_FAILURE() << r.how << ": expected an error";
        } catch (const proc::error& e) {
            EXPECT_EQ(e.what_kind, proc::error::kind::os_error) << r.how;
            EXPECT_EQ(e.err_no, ENOENT) << r.how;
            EXPECT_EQ(e.filename, "quorvi-no-such-program-xyz") << r.how;
        }
    }
}

TEST(ProcessRun, NonExecutableFileIsPermissionError) {
    // mkstemp creates the file with mode 0600, so it exists without an execute bit; because the
    // path holds a slash no PATH search happens, and exec fails with EACCES rather than ENOENT.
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
    // An empty vector names no program, and an argument with an embedded NUL cannot pass through
    // exec's C strings; both are refused with std::invalid_argument instead of proc::error.
    EXPECT_THROW(proc::run({}), std::invalid_argument);
    EXPECT_THROW(proc::run({"echo", std::string("a\0b", 3)}), std::invalid_argument);
}

TEST(ProcessRun, SearchesPathAsItIsAtTheCall) {
    // A stub script is put in a fresh directory that is on the front of PATH only around the call,
    // so finding it shows the lookup uses PATH as it is when run is called.
    char dir[] = "/tmp/quorvi-path-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string tool = std::string(dir) + "/quorvi-stub-tool";
    {
        int fd = open(tool.c_str(), O_WRONLY | O_CREAT, 0755);
        ASSERT_GE(fd, 0);
        const char body[] = "#!/bin/sh\necho stub \"$@\"\n";
        // sizeof body - 1 leaves out the literal's terminating NUL so the script holds only its
        // text.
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
    struct sigaction ignore {
    }, old{};
    // The parent ignores SIGPIPE and keeps descriptor 57 open without close-on-exec. The child
    // then prints its ignored and blocked masks and lists its own descriptors.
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
        // Each mask is 16 hex digits after "Name:\t". ANDing with 0x7fffffff keeps bits 0 to 30,
        // which are signals 1 to 31.
        return std::stoull(r.out.substr(at + field.size() + 2, 16), nullptr, 16) & 0x7fffffffull;
    };
    EXPECT_EQ(mask_of("SigIgn"), 0u) << r.out;
    EXPECT_EQ(mask_of("SigBlk"), 0u) << r.out;
    // ls prints one descriptor per line, so an inherited 57 would show as a line of its own
    // between two newlines.
    EXPECT_EQ(r.out.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << r.out;
}

TEST(ProcessRun, InterruptKillsAndReapsChild) {
    proc::run_options o = capture_both();
    int polls = 0;
    // The hook turns true on its third poll; run must then kill sleep, reap it and throw os_error
    // EINTR well before sleep's 30 seconds.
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
    // waitpid(-1) with WNOHANG fails with ECHILD only when the test process has no children at
    // all, so the killed sleep was reaped rather than left a zombie.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
    EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessRun, InterruptIsPolledWhileOutputStreams) {
    proc::run_options o = capture_both();
    int polls = 0;
    // The child writes without pause, so the pipes never go quiet; the hook still gets its second
    // call and run throws.
    o.interrupted = [&polls] { return ++polls >= 2; };
    EXPECT_THROW(proc::run({"sh", "-c", "while :; do echo spam; done"}, o), proc::error);
}

TEST(ProcessRunShell, RunsThroughPosixShell) {
    // The pipe, the arithmetic expansion and the redirection all need a shell: tr turns a into b
    // on stdout, and 6*7 reaches stderr as 42.
    auto r = proc::run_shell("echo a | tr a b; echo $((6*7)) >&2", capture_both());
    EXPECT_EQ(r.returncode, 0);
    EXPECT_EQ(r.out, "b\n");
    EXPECT_EQ(r.err, "42\n");
}

TEST(ProcessRunShell, UnknownCommandIs127) {
    // 127 is the shell's status for a command it cannot find, so run_shell returns it as an
    // ordinary exit status instead of throwing.
    auto r = proc::run_shell("quorvi-no-such-command-xyz", capture_both());
    EXPECT_EQ(r.returncode, 127);
}

TEST(ProcessRun, ToolsReadNoConsole) {
    // The test's own standard input: a pipe that stays open, so a child that
    // shared it would wait for good (the deadline below ends such a wait).
    int p[2];
    // Standard input becomes the read end of a pipe whose write end stays open, so a child sharing
    // it would block in read. The original stdin is kept with dup and restored after the loop.
    ASSERT_EQ(pipe(p), 0);
    int saved = dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(p[0], STDIN_FILENO), STDIN_FILENO);
    close(p[0]);
    // The script prints what descriptor 0 refers to and tries one read. "/dev/null" then "eof"
    // means the child got /dev/null as stdin, and exit 4 shows the script ran to its end.
    const std::string asks =
        "readlink /proc/self/fd/0; read -r answer && echo \"got $answer\" || echo eof; exit 4";
    const std::pair<const char*, std::function<proc::run_result(const proc::run_options&)>> runs[] = {
        {"run",
         [&](const proc::run_options& o) {
             return proc::run({"sh", "-c", asks}, o);
         }},
        {"run_shell", [&](const proc::run_options& o) { return proc::run_shell(asks, o); }},
    };
    for (const auto& [name, run] : runs) {
        SCOPED_TRACE(name);
        proc::run_options o = capture_both();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // After ten seconds the hook turns true, so a child stuck on the pipe is killed and run
        // throws; the catch turns that into a failure instead of a hang.
        o.interrupted = [deadline] { return std::chrono::steady_clock::now() > deadline; };
        try {
            auto r = run(o);
            EXPECT_EQ(r.returncode, 4);
            EXPECT_EQ(r.out, "/dev/null\neof\n");
        } catch (const proc::error& e) {
            ADD_FAILURE() << "the child waited for input: " << e.what();
        }
    }
    dup2(saved, STDIN_FILENO);
    close(saved);
    close(p[1]);
}

TEST(ProcessRun, MissingDevNullIsNamedNotTheProgram) {
    // Root is needed for unshare and mount. The work happens in a forked child so the test process
    // keeps the real /dev. MS_PRIVATE keeps the tmpfs over /dev from propagating to the host, and
    // exit code 90 marks a failed setup.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    // In a child with an empty /dev of its own, each way of running reports
    // what it lacks; the program itself is there.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/dev", "tmpfs", 0, nullptr) != 0)
            _exit(90);
        const proc::stream_mode modes[] = {proc::stream_mode::inherit, proc::stream_mode::discard,
                                           proc::stream_mode::capture};
        // Each stream mode is tried with stdout and stderr both set to it. Example: if only
        // capture ran, or named something other than /dev/null with ENOENT, bit 2 is set and the
        // exit status is 4.
        int wrong = 0;  // bit i: mode i ran, or failed naming something else
        for (int i = 0; i < 3; ++i) {
            proc::run_options o;
            o.out = o.err = modes[i];
            try {
                proc::run({"true"}, o);
                wrong |= 1 << i;
            } catch (const proc::error& e) {
                if (e.filename != "/dev/null" || e.err_no != ENOENT) wrong |= 1 << i;
            }
        }
        // The detached start too (bit 3): its child reads /dev/null as well.
        try {
            proc::start_detached({"true"});
            wrong |= 1 << 3;
        } catch (const proc::error& e) {
            if (e.filename != "/dev/null" || e.err_no != ENOENT) wrong |= 1 << 3;
        }
        // _exit skips the test framework's teardown in the forked copy; the status carries the
        // bits, at most 1|2|4|8 = 15.
        _exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 90) << "no private /dev";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "modes not refused for /dev/null, as bits";
}

// ---- Detached start, the process table, signals ----

namespace {

// Stops and reaps a child at the end of a test, whatever happened.
struct child_guard {
    // Zero or negative disables the destructor. Tests set it to 0 once they have reaped the child
    // themselves, so a pid reused by another process is never killed.
    int pid;
    ~child_guard() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Polls proc::state every 10 ms for up to 500 tries, about five seconds. It returns the last state
// seen, so a timeout shows in the assertion as the state actually reached. An error thrown by
// proc::state propagates out.
std::string wait_for_state(int pid, const std::string& wanted) {
    std::string last;
    for (int i = 0; i < 500; ++i) {
        last = proc::state(pid);
        if (last == wanted) break;
        usleep(10000);
    }
    return last;
}

// Reads the whole file in 4096-byte chunks; a file that cannot be opened gives an empty string,
// which callers treat as failure.
std::string slurp(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// Uses the same polling budget as wait_for_state, but calls proc::reap; it returns false if no
// call collected the child within about five seconds.
bool wait_reaped(int pid) {
    for (int i = 0; i < 500; ++i) {
        if (proc::reap(pid)) return true;
        usleep(10000);
    }
    return false;
}

// Runs f and returns the kind of the proc::error it throws. If nothing is thrown, the test is
// marked failed and os_error is returned only so there is a value. Exceptions of other types pass
// through to the test framework.
proc::error::kind kind_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const proc::error& e) {
        return e.what_kind;
    }
    ADD_FAILURE() << "no error";
    return proc::error::kind::os_error;
}

}  // namespace

TEST(ProcessDetached, NewSessionClosedDescriptorsDefaultSignals) {
    char dir[] = "/tmp/quorvi-detached-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string report = std::string(dir) + "/report";
    // What a careless host leaves behind: a blocked signal, an ignored
    // SIGPIPE and an inheritable descriptor.
    sigset_t block, old_mask;
    // The detached child would show each of these if start_detached passed them on: SIGUSR1 is
    // blocked in this thread, SIGPIPE is ignored and descriptor 57 is inheritable.
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    struct sigaction ignore {
    }, old_pipe{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);
    int null_fd = open("/dev/null", O_RDONLY);
    ASSERT_EQ(dup2(null_fd, 57), 57);
    close(null_fd);

    // The shell writes the session id (field 6 of /proc/self/stat), both masks and the descriptor
    // list to report.tmp, then renames it, so the report is never read half written.
    int pid = proc::start_detached({"sh", "-c",
                                    "{ cut -d' ' -f6 /proc/self/stat; grep -E '^Sig(Blk|Ign)' "
                                    "/proc/self/status; ls /proc/self/fd; } > " +
                                        report + ".tmp; mv " + report + ".tmp " + report});
    // The mask, the disposition and the descriptor are restored right after the start, before any
    // assertion could return early.
    child_guard guard{pid};
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    close(57);

    // sh ends only after the mv, so once it is reaped the report is complete.
    ASSERT_TRUE(wait_reaped(pid));
    guard.pid = 0;
    std::string out = slurp(report);
    ASSERT_FALSE(out.empty());
    // The programs that report run in the child's session, led by the child.
    EXPECT_EQ(out.substr(0, out.find('\n')), std::to_string(pid)) << "session id: " << out;
    auto mask_of = [&](const std::string& field) {
        auto at = out.find(field + ":\t");
        EXPECT_NE(at, std::string::npos) << out;
        return std::stoull(out.substr(at + field.size() + 2, 16), nullptr, 16) & 0x7fffffffull;
    };
    EXPECT_EQ(mask_of("SigBlk"), 0u);
    EXPECT_EQ(mask_of("SigIgn"), 0u);
    EXPECT_EQ(out.find("\n57\n"), std::string::npos) << out;
    unlink(report.c_str());
    rmdir(dir);
}

TEST(ProcessTable, StatesOfRealProcesses) {
    int pid = proc::start_detached({"sleep", "30"});
    // The pid is moved through sleeping, stopped and zombie by signals; it stays a zombie because
    // nothing waits for it until reap.
    child_guard guard{pid};
    EXPECT_EQ(wait_for_state(pid, "sleeping"), "sleeping");
    ::kill(pid, SIGSTOP);
    EXPECT_EQ(wait_for_state(pid, "stopped"), "stopped");
    ::kill(pid, SIGKILL);
    EXPECT_EQ(wait_for_state(pid, "zombie"), "zombie");  // ours, not yet reaped
    EXPECT_TRUE(proc::reap(pid));
    guard.pid = 0;
    // Once reaped, the pid is gone from the table: state reports no_such_process and a second reap
    // returns false.
    EXPECT_EQ(kind_of([&] { proc::state(pid); }), proc::error::kind::no_such_process);
    EXPECT_FALSE(proc::reap(pid));
}

TEST(ProcessTable, StartTimeIsReadWhileTheProcessIsThere) {
    int pid = proc::start_detached({"sleep", "30"});
    child_guard guard{pid};
    // The value is read twice to show it is stable. The test process started first, so its value
    // is no later. A zombie keeps its start time; once reaped, or for pid 0, there is none.
    std::optional<unsigned long long> started = proc::start_time(pid);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(proc::start_time(pid), started);
    EXPECT_LE(proc::start_time(::getpid()), started);
    ::kill(pid, SIGKILL);
    EXPECT_EQ(wait_for_state(pid, "zombie"), "zombie");
    EXPECT_EQ(proc::start_time(pid), started);  // still this process, until reaped
    EXPECT_TRUE(proc::reap(pid));
    guard.pid = 0;
    EXPECT_EQ(proc::start_time(pid), std::nullopt);
    EXPECT_EQ(proc::start_time(0), std::nullopt);
}

TEST(ProcessTable, RunningState) {
    // A shell looping on a builtin never blocks, so it should be seen as running.
    int pid = proc::start_detached({"sh", "-c", "while :; do :; done"});
    child_guard guard{pid};
    EXPECT_EQ(wait_for_state(pid, "running"), "running");
}

TEST(ProcessTable, ReapLeavesOtherChildrenAlone) {
    // Two short-lived children: reaping one by its pid must leave the other a zombie until it is
    // reaped by its own pid.
    int other = proc::start_detached({"true"});
    child_guard other_guard{other};
    int pid = proc::start_detached({"true"});
    child_guard guard{pid};
    ASSERT_TRUE(wait_reaped(pid));
    guard.pid = 0;
    EXPECT_EQ(wait_for_state(other, "zombie"), "zombie");  // untouched by the reap of `pid`
    EXPECT_TRUE(proc::reap(other));
    other_guard.pid = 0;
}

TEST(ProcessTable, ChildSetReapsOnlyItsEndedChildren) {
    proc::child_set set;
    int outsider = proc::start_detached({"true"});  // a child of ours, not in the set
    child_guard outsider_guard{outsider};
    int ended = proc::start_detached({"true"});
    child_guard ended_guard{ended};
    int running = proc::start_detached({"sleep", "30"});
    child_guard running_guard{running};
    // The set holds ended and running but not outsider, though all three are our children.
    // reap_all collects only ended members, so the size drops from 2 to 1 and outsider stays a
    // zombie.
    set.add(ended);
    set.add(running);
    EXPECT_EQ(wait_for_state(ended, "zombie"), "zombie");
    EXPECT_EQ(wait_for_state(outsider, "zombie"), "zombie");
    set.reap_all();
    EXPECT_EQ(kind_of([&] { proc::state(ended); }), proc::error::kind::no_such_process);
    ended_guard.pid = 0;
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(proc::state(outsider), "zombie");  // left to its owner
    EXPECT_EQ(wait_for_state(running, "sleeping"), "sleeping");
    ::kill(running, SIGKILL);
    EXPECT_EQ(wait_for_state(running, "zombie"), "zombie");
    // reap of a pid outside the set does nothing, while reap of a member that has ended collects
    // it and drops it from the set.
    set.reap(outsider);  // not in the set: untouched
    EXPECT_EQ(proc::state(outsider), "zombie");
    set.reap(running);
    running_guard.pid = 0;
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(kind_of([&] { proc::state(running); }), proc::error::kind::no_such_process);
}

TEST(ProcessTable, ChildSetLetsGoOfAChildReapedElsewhere) {
    proc::child_set set;
    int pid = proc::start_detached({"true"});
    child_guard guard{pid};
    set.add(pid);
    EXPECT_EQ(wait_for_state(pid, "zombie"), "zombie");
    int status = 0;
    // The child is collected behind the set's back; reap_all must still drop the pid even though
    // nothing is left to reap.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    guard.pid = 0;
    set.reap_all();
    EXPECT_EQ(set.size(), 0u);
}

TEST(ProcessTable, IdsOutsideRangeAreNoSuchProcess) {
    // None of these can be a pid: zero, negatives (which kill would read as process groups),
    // 2147483648 one past INT_MAX, and the extremes of long long. Each call must answer
    // no_such_process.
    for (long long pid : {0LL, -1LL, -static_cast<long long>(getpid()), 2147483648LL, LLONG_MAX, LLONG_MIN}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(proc::valid_pid(pid));
        EXPECT_FALSE(proc::reap(pid));
        EXPECT_EQ(kind_of([&] { proc::state(pid); }), proc::error::kind::no_such_process);
        EXPECT_EQ(kind_of([&] { proc::terminate(pid); }), proc::error::kind::no_such_process);
        EXPECT_EQ(kind_of([&] { proc::kill(pid); }), proc::error::kind::no_such_process);
        EXPECT_EQ(kind_of([&] { proc::command_line(pid); }), proc::error::kind::no_such_process);
    }
    // 1 and INT_MAX bound the valid range, valid as ids whether or not such a process exists.
    EXPECT_TRUE(proc::valid_pid(1));
    EXPECT_TRUE(proc::valid_pid(2147483647LL));
}

TEST(ProcessTable, DifferentCommandLineCountsAsNoSuchProcess) {
    int pid = proc::start_detached({"sleep", "30"});
    child_guard guard{pid};
    const std::vector<std::string> right = {"sleep", "30"};
    const std::vector<std::string> wrong = {"sleep", "31"};
    // A command line given with a pid must equal the process's argv. A mismatch counts as if the
    // process were gone, and no signal is sent, as the unchanged sleeping state shows.
    EXPECT_EQ(proc::command_line(pid), right);
    EXPECT_EQ(wait_for_state(pid, "sleeping"), "sleeping");
    EXPECT_EQ(proc::state(pid, right), "sleeping");
    EXPECT_EQ(kind_of([&] { proc::state(pid, wrong); }), proc::error::kind::no_such_process);
    EXPECT_EQ(kind_of([&] { proc::kill(pid, wrong); }), proc::error::kind::no_such_process);
    EXPECT_EQ(kind_of([&] { proc::terminate(pid, std::vector<std::string>{"sleep"}); }),
              proc::error::kind::no_such_process);
    EXPECT_EQ(proc::state(pid), "sleeping");  // not signalled
    // Once the line matches, terminate ends sleep; after it is reaped, the same call reports
    // no_such_process.
    proc::terminate(pid, right);
    ASSERT_TRUE(wait_reaped(pid));
    guard.pid = 0;
    EXPECT_EQ(kind_of([&] { proc::terminate(pid, right); }), proc::error::kind::no_such_process);
}

TEST(ProcessTable, EveryElementMatchAcceptsFurtherElementsInAnyOrder) {
    const std::vector<std::string> argv = {"sleep", "30", "31"};  // sleep adds the durations
    int pid = proc::start_detached(argv);
    child_guard guard{pid};
    EXPECT_EQ(wait_for_state(pid, "sleeping"), "sleeping");
    const std::vector<std::string> subset = {"30", "sleep"};
    const auto every = proc::command_match::every_element;
    // Under every_element, argv may hold more elements in another order; the default rule does not
    // allow that, so the same subset fails without every.
    EXPECT_EQ(proc::state(pid, subset, every), "sleeping");
    EXPECT_EQ(kind_of([&] { proc::state(pid, subset); }), proc::error::kind::no_such_process);
    // An element that only contains the expected text does not count.
    for (const auto& missing :
         {std::vector<std::string>{"sleep", "3"}, std::vector<std::string>{"sleep", "32"}}) {
        EXPECT_EQ(kind_of([&] { proc::state(pid, missing, every); }), proc::error::kind::no_such_process);
        EXPECT_EQ(kind_of([&] { proc::terminate_and_continue(pid, missing, every); }),
                  proc::error::kind::no_such_process);
    }
    EXPECT_EQ(proc::state(pid), "sleeping");  // not signalled
    proc::terminate_and_continue(pid, subset, every);
    ASSERT_TRUE(wait_reaped(pid));
    guard.pid = 0;
    EXPECT_EQ(kind_of([&] { proc::terminate(pid, subset, every); }), proc::error::kind::no_such_process);
}

TEST(ProcessTable, CommandMatchRules) {
    using v = std::vector<std::string>;
    const auto every = proc::command_match::every_element;
    const auto exact = proc::command_match::exact;
    EXPECT_TRUE(proc::command_matches({"a", "b", "c"}, {"x", "c", "a"}, every));
    EXPECT_TRUE(proc::command_matches({"a", "b"}, {"a", "a", "b"}, every));
    EXPECT_FALSE(proc::command_matches({"a", "bc"}, {"a", "b"}, every));
    EXPECT_FALSE(proc::command_matches(v{}, v{}, every));  // a zombie or kernel thread
    // exact needs the same elements in the same order and the same count.
    EXPECT_TRUE(proc::command_matches({"a", "b"}, {"a", "b"}, exact));
    EXPECT_FALSE(proc::command_matches({"b", "a"}, {"a", "b"}, exact));
    EXPECT_FALSE(proc::command_matches({"a", "b", "c"}, {"a", "b"}, exact));
    EXPECT_TRUE(proc::holds_every_element({"x"}, v{}));
}

TEST(ProcessTable, KillEndsAProcessThatIgnoresTerminate) {
    int pid = proc::start_detached({"sh", "-c", "trap '' TERM; while :; do :; done"});
    child_guard guard{pid};
    // The pause gives sh time to install its trap. After that, terminate is ignored, while kill,
    // which cannot be ignored, makes it a zombie.
    usleep(100000);
    proc::terminate(pid);
    usleep(100000);
    EXPECT_NE(proc::state(pid), "zombie");
    proc::kill(pid);
    EXPECT_EQ(wait_for_state(pid, "zombie"), "zombie");
}

TEST(ProcessTable, TerminateAndContinueEndsAStoppedProcess) {
    const std::vector<std::string> argv = {"sleep", "30"};
    int stopped = proc::start_detached(argv);
    child_guard guard{stopped};
    ::kill(stopped, SIGSTOP);
    EXPECT_EQ(wait_for_state(stopped, "stopped"), "stopped");
    // A stopped process does not act on SIGTERM until it is continued, so plain terminate leaves
    // it stopped; terminate_and_continue also resumes it, and the pending signal ends it.
    proc::terminate(stopped, argv);
    usleep(200000);
    EXPECT_EQ(proc::state(stopped), "stopped");  // the SIGTERM stays pending
    proc::terminate_and_continue(stopped, argv);
    EXPECT_EQ(wait_for_state(stopped, "zombie"), "zombie");
    // A wrong command line is no such process, and nothing is sent.
    int other = proc::start_detached(argv);
    child_guard other_guard{other};
    ::kill(other, SIGSTOP);
    EXPECT_EQ(wait_for_state(other, "stopped"), "stopped");
    EXPECT_EQ(kind_of([&] {
                  proc::terminate_and_continue(other, std::vector<std::string>{"sleep", "31"});
              }),
              proc::error::kind::no_such_process);
    // With a wrong command line nothing is sent, so after 100 ms the second child is still
    // stopped.
    usleep(100000);
    EXPECT_EQ(proc::state(other), "stopped");
    EXPECT_EQ(kind_of([&] { proc::terminate_and_continue(0); }), proc::error::kind::no_such_process);
}

TEST(ProcessTable, SignalsToForeignProcessesAreAccessDenied) {
    // An unprivileged child may not signal init, nor read its state when it is gone.
    pid_t child = fork();
    if (child == 0) {
        // setgid must come before setuid, since after dropping the user id the group can no longer
        // be changed. kill on pid 1 then fails with EPERM, which must surface as access_denied.
        // Exit 1 means another kind, 2 means no error, and 3 means the drop failed.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        try {
            proc::terminate(1);
        } catch (const proc::error& e) {
            _exit(e.what_kind == proc::error::kind::access_denied ? 0 : 1);
        }
        _exit(2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessTable, ListingHoldsCommandLines) {
    int pid = proc::start_detached({"sleep", "30", "1"});
    child_guard guard{pid};
    wait_for_state(pid, "sleeping");
    // The listing must be sorted by pid and must carry a known child's full argv; pid 2, when
    // shown, has an empty command line rather than none.
    auto all = proc::list_processes();
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto& a, auto& b) { return a.pid < b.pid; }));
    auto find = [&](int p) {
        return std::find_if(all.begin(), all.end(), [p](auto& e) { return e.pid == p; });
    };
    auto it = find(pid);
    ASSERT_NE(it, all.end());
    ASSERT_TRUE(it->command_line.has_value());
    EXPECT_EQ(*it->command_line, (std::vector<std::string>{"sleep", "30", "1"}));
    auto self = find(getpid());
    ASSERT_NE(self, all.end());
    ASSERT_TRUE(self->command_line.has_value());
    EXPECT_FALSE(self->command_line->empty());
    auto kthread = find(2);  // kthreadd, where the machine shows it: an empty command line
    if (kthread != all.end() && kthread->command_line) {
        EXPECT_TRUE(kthread->command_line->empty());
    }
}

namespace {

// Busy and total clock ticks of the machine, read here from /proc/stat:
// busy is everything but idle and iowait; guest time is inside user and nice.
struct cpu_ticks {
    double busy = 0, total = 0;
};

// The first eight counters on the aggregate cpu line are user, nice, system, idle, iowait, irq,
// softirq and steal, so v[3] and v[4] are the idle and iowait left out of busy.
cpu_ticks read_cpu_ticks() {
    std::ifstream in("/proc/stat");
    std::string label;
    in >> label;
    EXPECT_EQ(label, "cpu");
    double v[8] = {};
    for (double& x : v) in >> x;
    cpu_ticks t;
    for (double x : v) t.total += x;
    t.busy = t.total - v[3] - v[4];
    return t;
}

// The share of memory in use by /proc/meminfo: MemTotal less MemAvailable.
double meminfo_percent() {
    std::ifstream in("/proc/meminfo");
    std::string key, unit;
    // available starts at -1 so a missing MemAvailable fails the check. Each getline drops the
    // rest of a line, the kB unit. Example: total 8000000 and available 6000000 give 25.
    double value = 0, total = 0, available = -1;
    while (in >> key >> value) {
        if (key == "MemTotal:") total = value;
        if (key == "MemAvailable:") available = value;
        std::getline(in, unit);
    }
    EXPECT_GT(total, 0.0);
    EXPECT_GE(available, 0.0);
    return 100.0 * (total - available) / total;
}

}  // namespace

TEST(ProcessLoad, PercentagesInRange) {
    // The sampler's readings fall between two readings of the test's own on
    // each side, so its share of busy ticks is bounded by theirs.
    cpu_ticks before_outer = read_cpu_ticks();
    proc::cpu_sampler cpu;
    cpu_ticks before_inner = read_cpu_ticks();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // volatile keeps the loop from being optimized away, so this thread really stays busy for 300
    // ms.
    volatile unsigned long spin = 0;
    while (std::chrono::steady_clock::now() < until) spin = spin + 1;
    cpu_ticks after_inner = read_cpu_ticks();
    double c = cpu.percent();
    cpu_ticks after_outer = read_cpu_ticks();
    EXPECT_GE(c, 0.0);
    EXPECT_LE(c, 100.0);
    EXPECT_GT(c, 0.0);  // this thread was busy the whole time
    // The sampler's interval lies between the inner and outer reading pairs. Example: inner busy
    // 90 over outer total 400 gives 22.5; outer busy 110 over inner total 380 gives about 28.9.
    double least = 100.0 * (after_inner.busy - before_inner.busy) / (after_outer.total - before_outer.total);
    double most = 100.0 * (after_outer.busy - before_outer.busy) / (after_inner.total - before_inner.total);
    const double slack = 1.0;  // iowait may step back between readings
    EXPECT_GE(c, least - slack) << "busy share by /proc/stat: " << least << " to " << most;
    EXPECT_LE(c, most + slack) << "busy share by /proc/stat: " << least << " to " << most;

    double m_before = meminfo_percent();
    // Two direct readings bracket memory_percent, which may stray from them by half a percent.
    double m = proc::memory_percent();
    double m_after = meminfo_percent();
    EXPECT_GT(m, 0.0);
    EXPECT_LT(m, 100.0);
    const double tolerance = 0.5;  // other processes allocate meanwhile
    EXPECT_GE(m, std::min(m_before, m_after) - tolerance) << m_before << " " << m_after;
    EXPECT_LE(m, std::max(m_before, m_after) + tolerance) << m_before << " " << m_after;
}

TEST(ProcessTitle, ShownByPs) {
    // In a forked child, so this test binary keeps its own command line.
    for (std::string title : {std::string("vidara: Tunnel Monitor"),
                              std::string("vidara: a title far longer than the command line of this test "
                                          "binary, so it must reach into the environment area")}) {
        SCOPED_TRACE(title);
        int ready[2];
        // The pipe makes the parent wait until the child has set its title and checked PATH, so ps
        // never sees the old command line.
        ASSERT_EQ(pipe(ready), 0);
        std::string path_before = getenv("PATH");
        pid_t child = fork();
        if (child == 0) {
            close(ready[0]);
            proc::title_area area;
            // The first title is longer than the short second one, so an exact match below shows
            // that no tail of the first is left over.
            area.set("vidara: a first title, replaced whole by the second");
            area.set(title);
            // The environment still reads right after its strings moved.
            char ok = getenv("PATH") && path_before == getenv("PATH") ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            // pause keeps the child alive for ps until child_guard kills it.
            pause();
            _exit(0);
        }
        child_guard guard{child};
        close(ready[1]);
        char ok = 0;
        ASSERT_EQ(read(ready[0], &ok, 1), 1);
        close(ready[0]);
        EXPECT_EQ(ok, 'y');
        auto args = proc::run({"ps", "-o", "args=", "-p", std::to_string(child)}, capture_both());
        auto comm = proc::run({"ps", "-o", "comm=", "-p", std::to_string(child)}, capture_both());
        // ps pads its column and ends with a newline; trimming trailing spaces and newlines leaves
        // the text the kernel shows.
        std::string shown = args.out.substr(0, args.out.find_last_not_of(" \n") + 1);
        // A very long title is cut to the space there is, never garbled.
        EXPECT_FALSE(shown.empty());
        // compare over shown.size() characters returns 0 only when shown is a prefix of title.
        EXPECT_EQ(title.compare(0, shown.size(), shown), 0) << shown;
        if (title.size() < 40) {
            EXPECT_EQ(shown, title);
        }
        // comm holds at most 15 characters, the kernel's task name limit, and here it must be the
        // title's first 15.
        EXPECT_EQ(comm.out, title.substr(0, 15) + "\n");
        // The rewritten area reads back from /proc as a single argument equal to the shown text.
        EXPECT_EQ(proc::command_line(child), std::vector<std::string>{shown});
    }
}

TEST(WindowsCommandLine, QuotesAsTheRuntimeSplits) {
    struct row {
        std::vector<std::string> argv;
        std::string line;
    };
    // Arguments without spaces, tabs, newlines or quotes pass unquoted, and empty ones are quoted.
    // Inside quotes each quote gets a backslash, and backslashes are doubled only where they
    // precede a quote or the closing quote.
    const row rows[] = {
        {{"ssh", "-N", "user@host"}, "ssh -N user@host"},
        {{"a b", ""}, "\"a b\" \"\""},
        {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
        {{"C:\\dir\\"}, "C:\\dir\\"},              // no quoting: backslashes stay literal
        {{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},  // doubled before the closing quote
        {{"a\\\"b"}, "\"a\\\\\\\"b\""},            // 1 backslash + quote -> 3 + quote
        {{"tab\there", "new\nline"}, "\"tab\there\" \"new\nline\""},
        {{"x\\\\y"}, "x\\\\y"},
    };
    for (const auto& r : rows) EXPECT_EQ(proc::windows_command_line(r.argv), r.line);
}
