#include "quorvi/supervisor.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace proc = quorvi::process;

namespace {

using argv_t = std::vector<std::string>;

struct match_case {
    const char* name;
    argv_t line;
    argv_t expected;
    proc::command_match match;
    bool matches;
};

std::string state_letter(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = all.rfind(')');
    return close == std::string::npos || close + 2 >= all.size() ? "" : all.substr(close + 2, 1);
}

// The argument vector of /proc/<pid>/cmdline.
argv_t proc_line(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
    argv_t line;
    for (std::string element; std::getline(f, element, '\0');) line.push_back(element);
    return line;
}

bool gone(int pid) {
    std::string s = state_letter(pid);
    return s.empty() || s == "Z";
}

// A command line of this run's own, so no process of another test matches it.
argv_t sleeper() { return {"sleep", "3600." + std::to_string(::getpid())}; }

}  // namespace

class CommandMatch : public testing::TestWithParam<match_case> {};

TEST_P(CommandMatch, TheArgumentsNameTheCommandWhateverRunsThem) {
    const match_case& c = GetParam();
    EXPECT_EQ(proc::command_matches(c.line, c.expected, c.match), c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandMatch,
    testing::Values(
        match_case{"exact", {"ffmpeg", "-i", "a"}, {"ffmpeg", "-i", "a"}, proc::command_match::exact, true},
        match_case{"exact_other_path",
                   {"/opt/x/bin/ffmpeg", "-i", "a"},
                   {"ffmpeg", "-i", "a"},
                   proc::command_match::exact,
                   true},
        match_case{"exact_exec_of_another_name",
                   {"/opt/x/ffmpeg-portable", "-i", "a"},
                   {"ffmpeg", "-i", "a"},
                   proc::command_match::exact,
                   true},
        match_case{"exact_wrapper_script",
                   {"/bin/sh", "/usr/local/bin/ffmpeg", "-i", "a"},
                   {"ffmpeg", "-i", "a"},
                   proc::command_match::exact,
                   true},
        match_case{"exact_argument_differs",
                   {"ffmpeg", "-i", "/x/a"},
                   {"ffmpeg", "-i", "a"},
                   proc::command_match::exact,
                   false},
        match_case{"exact_extra_element_after",
                   {"ffmpeg", "-i", "a", "-y"},
                   {"ffmpeg", "-i", "a"},
                   proc::command_match::exact,
                   false},
        match_case{
            "exact_arguments_alone", {"-i", "a"}, {"ffmpeg", "-i", "a"}, proc::command_match::exact, false},
        match_case{
            "exact_order", {"ffmpeg", "a", "-i"}, {"ffmpeg", "-i", "a"}, proc::command_match::exact, false},
        match_case{"every_other_path",
                   {"/usr/lib/x/ssh", "-R", "1:a:2", "-N"},
                   {"ssh", "-N", "-R", "1:a:2"},
                   proc::command_match::every_element,
                   true},
        match_case{"every_exec_of_another_name",
                   {"/opt/x/ssh-portable", "-N", "-R", "1:a:2"},
                   {"ssh", "-N", "-R", "1:a:2"},
                   proc::command_match::every_element,
                   true},
        match_case{"every_wrapper_script",
                   {"/bin/sh", "/usr/local/bin/ssh", "-N", "-R", "1:a:2"},
                   {"ssh", "-N", "-R", "1:a:2"},
                   proc::command_match::every_element,
                   true},
        match_case{"every_missing_element",
                   {"/usr/lib/x/ssh", "-N"},
                   {"ssh", "-N", "-R"},
                   proc::command_match::every_element,
                   false},
        match_case{"every_element_only_contained",
                   {"ssh", "-N", "-R", "1:a:20"},
                   {"ssh", "-N", "-R", "1:a:2"},
                   proc::command_match::every_element,
                   false},
        match_case{
            "program_alone_by_base_name", {"/usr/bin/sleep"}, {"sleep"}, proc::command_match::exact, true},
        match_case{
            "program_alone_other_name", {"/usr/bin/xsleep"}, {"sleep"}, proc::command_match::exact, false},
        match_case{
            "program_alone_anywhere", {"env", "sleep"}, {"sleep"}, proc::command_match::every_element, true},
        match_case{"empty_line", {}, {"ssh", "-N"}, proc::command_match::every_element, false},
        match_case{"empty_line_exact", {}, {"ssh", "-N"}, proc::command_match::exact, false}),
    [](const testing::TestParamInfo<match_case>& p) { return std::string(p.param.name); });

TEST(Supervisor, AdoptsChecksAndEndsItsOwnAndNeverAdoptsOneAskedToEnd) {
    proc::supervisor s(proc::command_match::exact, proc::end_mode::kill);
    argv_t argv = sleeper();
    int pid = s.start(argv);
    EXPECT_EQ(s.find_running(argv), pid);
    // Just started, it may still be running on a busy machine before it sleeps.
    for (int i = 0; i < 500 && s.state(pid, argv) == std::optional<std::string>("running"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(s.state(pid, argv), std::optional<std::string>("sleeping"));
    EXPECT_EQ(s.state(pid, {"sleep", "other"}), std::nullopt);  // another command line: no process
    EXPECT_FALSE(s.end(pid, {"sleep", "other"}));
    EXPECT_TRUE(s.end(pid, argv));
    // Killed but perhaps still in the table: never adopted.
    EXPECT_EQ(s.find_running(argv), std::nullopt);
    for (int i = 0; i < 500 && !gone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(s.state(pid, argv), std::nullopt);  // ended and reaped by the check
    EXPECT_EQ(state_letter(pid), "");
    EXPECT_EQ(s.find_running(argv), std::nullopt);
    EXPECT_EQ(s.asked_count(), 0u);  // the id left the table, so it is forgotten
}

TEST(Supervisor, IdsOutsideTheRangeAreNoProcess) {
    proc::supervisor s(proc::command_match::every_element, proc::end_mode::terminate);
    for (long long pid : {0LL, -1LL, -static_cast<long long>(::getpid()), 1LL << 31}) {
        EXPECT_EQ(s.state(pid, {"sleep"}), std::nullopt) << pid;
        EXPECT_FALSE(s.end(pid, {"sleep"})) << pid;
        EXPECT_FALSE(s.end_and_wait(pid, {"sleep"}, 10)) << pid;
    }
}

TEST(Supervisor, EndAndWaitReturnsOnceTheProcessIsGone) {
    proc::supervisor s(proc::command_match::every_element, proc::end_mode::terminate);
    argv_t argv = sleeper();
    int pid = s.start(argv);
    ::kill(pid, SIGSTOP);  // a stopped one is woken to handle its SIGTERM
    EXPECT_TRUE(s.end_and_wait(pid, argv, 10000));
    EXPECT_TRUE(gone(pid));
}

TEST(Supervisor, EndEveryEndsEachProcessThatRunsTheCommandAndNothingElse) {
    // A recorded id that is gone, two unrecorded ones with the command (one
    // under another program name) and one with another argument.
    proc::supervisor s(proc::command_match::exact, proc::end_mode::kill);
    argv_t argv = sleeper();
    argv_t renamed = {"/bin/sleep", argv[1]};
    argv_t other = {"sleep", argv[1] + "1"};
    int gone_pid = s.start(argv);
    ASSERT_TRUE(s.end(gone_pid, argv));
    for (int i = 0; i < 500 && s.state(gone_pid, argv); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int a = s.start(argv), b = s.start(renamed), c = s.start(other);
    EXPECT_FALSE(s.end_every(gone_pid, argv));
    for (int i = 0; i < 500 && (s.state(a, argv) || s.state(b, argv)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(s.state(a, argv), std::nullopt);
    EXPECT_EQ(s.state(b, argv), std::nullopt);
    EXPECT_EQ(s.state(c, other), std::optional<std::string>("sleeping"));
    EXPECT_TRUE(s.end(c, other));
}

TEST(Supervisor, AnotherUsersProcessIsNoProcess) {
    // Its command line is the command's, but its real user is not ours: it is
    // never found, read, nor ended, by its id or by the walk of the table.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    argv_t argv = sleeper();
    pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
            ::setresuid(65534, 65534, 65534) == 0)
            ::execlp(argv[0].c_str(), argv[0].c_str(), argv[1].c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 500 && proc_line(other) != argv; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(proc_line(other), argv);
    for (auto match : {proc::command_match::exact, proc::command_match::every_element}) {
        proc::supervisor s(match, proc::end_mode::kill);
        EXPECT_EQ(s.find_running(argv), std::nullopt);
        EXPECT_FALSE(s.adoptable(other, argv));
        EXPECT_EQ(s.state(other, argv), std::nullopt);
        EXPECT_FALSE(s.end(other, argv));
        EXPECT_FALSE(s.end_every(other, argv));
        EXPECT_FALSE(s.end_every(0, argv));
        EXPECT_FALSE(s.end_with_session(other, argv));
        EXPECT_FALSE(s.end_and_wait(other, argv, 10));
        EXPECT_EQ(s.asked_count(), 0u);
    }
    EXPECT_FALSE(gone(other));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

// The processes of session `sid` (other than its leader) that run `argv`.
std::vector<int> forked_in(int sid, const argv_t& argv) {
    std::vector<int> found;
    for (const auto& e : proc::list_processes())
        if (e.pid != sid && e.command_line &&
            proc::command_matches(*e.command_line, argv, proc::command_match::exact) &&
            ::getsid(e.pid) == sid && !gone(e.pid))
            found.push_back(e.pid);
    return found;
}

TEST(Supervisor, EndWithSessionEndsWhatAStartedWrapperForkedAndNothingElse) {
    // A wrapper script that forks the program, started here, leads the
    // session its program runs in, also once the wrapper has gone; another
    // process with the same command leads a session of its own.
    char dir[] = "/tmp/supervisor-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string script = std::string(dir) + "/sleep";
    std::ofstream(script) << "#!/bin/sh\nsleep \"$@\"\n";
    ::chmod(script.c_str(), 0755);
    proc::supervisor s(proc::command_match::exact, proc::end_mode::kill);
    argv_t argv = sleeper();
    int other = s.start(argv);
    for (bool wrapper_alive : {true, false}) {
        int wrapper = s.start({script, argv[1]});
        for (int i = 0; i < 500 && forked_in(wrapper, argv).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(forked_in(wrapper, argv).size(), 1u);
        if (!wrapper_alive) {
            ::kill(wrapper, SIGKILL);
            for (int i = 0; i < 500 && !gone(wrapper); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(s.end_with_session(wrapper, argv), wrapper_alive);
        for (int i = 0; i < 500 && !(gone(wrapper) && forked_in(wrapper, argv).empty()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(forked_in(wrapper, argv).empty()) << wrapper_alive;
    }
    EXPECT_EQ(s.state(other, argv), std::optional<std::string>("sleeping"));
    EXPECT_TRUE(s.end(other, argv));
    ::unlink(script.c_str());
    ::rmdir(dir);
}

TEST(Supervisor, EndAndWaitEndsItsWaitWhenAskedToStop) {
    // A process that ignores SIGTERM stays; the wait, bounded far beyond the
    // test's own time-out, returns at the stop check's first "true".
    proc::supervisor s(proc::command_match::exact, proc::end_mode::terminate);
    argv_t argv = {"sh", "-c", "trap '' TERM; while :; do sleep 1; done",
                   "stays." + std::to_string(::getpid())};
    int pid = s.start(argv);
    for (int i = 0; i < 500 && s.state(pid, argv) != std::optional<std::string>("sleeping"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the trap is set
    int polls = 0;
    EXPECT_TRUE(s.end_and_wait(pid, argv, 24 * 3600 * 1000, [&] { return ++polls == 3; }));
    EXPECT_EQ(polls, 3);
    EXPECT_FALSE(gone(pid));
    ::kill(pid, SIGKILL);
    for (int i = 0; i < 500 && s.state(pid, argv); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(s.state(pid, argv), std::nullopt);
}

TEST(Supervisor, LoadMeanReadFromManyThreadsAtOnce) {
    // Every reading writes the one sampler's fields: under the lock each
    // stays a share between 0 and 100 (a sanitizer build sees any race).
    std::vector<std::thread> threads;
    std::vector<std::vector<double>> readings(8);
    for (auto& r : readings)
        threads.emplace_back([&r] {
            for (int i = 0; i < 300; ++i) r.push_back(proc::load_mean());
        });
    for (auto& t : threads) t.join();
    for (const auto& r : readings)
        for (double v : r) {
            EXPECT_GE(v, 0.0);
            EXPECT_LE(v, 100.0);
        }
}
