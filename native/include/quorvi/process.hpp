// Operating-system process services: run to completion, detached start and
// reaping (process.cpp), the process table with command lines and start
// times (process_table.cpp), states (process_state.cpp) and signals
// (process_signals.cpp). The machine's load and this process's own title have
// headers of their own: process_load.hpp, process_title.hpp. Linux is the
// main line; the macOS and Windows branches sit in process_mac.cpp and
// process_win.cpp.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quorvi/stop_check.hpp"

namespace quorvi::process {

class error : public std::runtime_error {
public:
    enum class kind { no_such_process, access_denied, os_error };
    error(kind k, const std::string& message) : std::runtime_error(message), what_kind(k) {}
    kind what_kind;
    int err_no = 0;        // os_error, access_denied
    std::string filename;  // os_error: the program that could not be started
};

// ---- Run to completion -------------------------------------------------

enum class stream_mode { inherit, discard, capture };

struct run_options {
    stream_mode out = stream_mode::inherit;
    stream_mode err = stream_mode::inherit;
    // Polled about every 100 ms while the child runs; returning true kills
    // and reaps the child and makes run() throw error::kind::os_error with
    // err_no EINTR. The caller then raises its own pending error.
    stop_check interrupted;
};

struct run_result {
    int returncode = 0;  // exit status, or minus the signal that ended the child
    std::string out;     // captured bytes, when captured
    std::string err;
};

// Starts argv[0] found on PATH (as PATH is at the call), never a shell, and
// waits for it; both captured streams are read together (no pipe deadlock).
// Its standard input is /dev/null (Windows: NUL), so a tool that would ask
// the console a question reads end of input instead of holding the call.
// Throws error::kind::os_error (err_no, filename = argv[0]) when it cannot start,
// or with filename "/dev/null" when that cannot be opened.
run_result run(const std::vector<std::string>& argv, const run_options& opts = {});

// The same for one command line through the system shell: "/bin/sh -c"
// (on Windows "cmd.exe /c").
run_result run_shell(const std::string& command_line, const run_options& opts = {});

// ---- Detached start ----------------------------------------------------

// Starts argv[0] found on PATH, never a shell, and returns its id at once.
// The child reads /dev/null as standard input and shares the caller's
// standard output and error, working directory and environment; it leads a
// new session (Windows: DETACHED_PROCESS and CREATE_NEW_PROCESS_GROUP), has
// descriptors 3 and up closed, SIGPIPE and SIGXFSZ at their defaults and an
// empty signal mask. Nothing waits for it: the caller reaps it with reap().
// Throws error::kind::os_error.
int start_detached(const std::vector<std::string>& argv);

// Reaps `pid` when it is a child of this process that has ended
// (waitpid on that id alone, never on -1, never blocking). True when reaped.
bool reap(long long pid);

// The children that one owner started and has not reaped yet. Each is held
// by a pidfd where the kernel has them, so a sweep over all of them costs one
// poll, and only ended ones are reaped (through their pidfds, or waitpid on
// their own ids; never -1). One that was reaped elsewhere is let go.
// Thread-safe; the pidfds are closed with the set.
class child_set {
public:
    child_set() = default;
    child_set(const child_set&) = delete;
    child_set& operator=(const child_set&) = delete;
    ~child_set();

    void add(int pid);
    // Reaps `pid` when it is in the set and has ended.
    void reap(long long pid);
    // Reaps every one that has ended.
    void reap_all();
    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<int, int> children_;  // id -> pidfd, or -1 where there is none
};

// ---- The process table ---------------------------------------------------
//
// Process ids outside 1..INT_MAX are never looked up or signalled: they count
// as no such process (0 and negative ids would address process groups).
// Where `expected` is given, a process whose command line does not match that
// argument vector under `match` (an id reused by another program, or an
// unreadable one), and one whose real user is not this process's effective
// user (another user's, whatever it runs), also counts as no such process
// (Linux, macOS; Windows does not read other processes' command lines and
// checks the id alone).
// Errors: error::kind::no_such_process and error::kind::access_denied.

bool valid_pid(long long pid);

// How a command line matches `expected`: its arguments after the program
// are, exactly and in order, the line's last elements (exact), or each of
// them is a whole element of the line, in any order, with repetitions and
// further elements allowed (every_element). The program itself is not
// compared, since what PATH leads to may run under another name: a link, a
// wrapper that execs a program of another name, or an interpreter running a
// wrapper script (which shows as ["/bin/sh", "/path/ffmpeg", arguments...]).
// An empty line never matches; a command of its program alone matches that
// program by its base name (exact: alone; every_element: anywhere).
enum class command_match { exact, every_element };

// True when the base names (after the last "/") of the two are equal.
bool same_program(std::string_view element, std::string_view program);

// True when every element of `elements` equals some element of `line`.
bool holds_every_element(const std::vector<std::string>& line, const std::vector<std::string>& elements);

bool command_matches(const std::vector<std::string>& line, const std::vector<std::string>& expected,
                     command_match match);

// True when `pid` runs `expected` under `match` as a process of this
// process's user: the check that state(), terminate() and kill() make with
// `expected`, its line and user read through one handle on the process.
// Throws error::kind::os_error only.
bool runs_command(long long pid, const std::vector<std::string>& expected, command_match match);

struct process_entry {
    int pid = 0;
    // The argument vector; nullopt where it cannot be read, empty for kernel
    // threads and zombies.
    std::optional<std::vector<std::string>> command_line;
};

// Every process of the machine (every user's) in ascending id order, with its
// command line. Processes that end during the listing are left out. A line
// that matches tells nothing of the user: runs_command() does.
std::vector<process_entry> list_processes();

// The argument vector of one process (empty for kernel threads and zombies).
std::vector<std::string> command_line(long long pid);

// When `pid` started, in a unit of the system's own (Linux: clock ticks since
// the boot), which tells a process from a later one given the same id;
// nullopt when there is no such process or it cannot be read (Windows).
std::optional<unsigned long long> start_time(long long pid);

// The state text of the process table: "running", "sleeping", "disk-sleep",
// "stopped", "tracing-stop", "zombie", "dead", "wake-kill", "waking", "idle"
// or "parked". Zombies of this process are not reaped here; a zombie's
// command line reads empty, so with `expected` it counts as no such process.
std::string state(long long pid, const std::optional<std::vector<std::string>>& expected = std::nullopt,
                  command_match match = command_match::exact);

// Ask to end (SIGTERM) or end at once (SIGKILL); neither waits. The check of
// `expected` and the signal address the same process (a pidfd on Linux).
void terminate(long long pid, const std::optional<std::vector<std::string>>& expected = std::nullopt,
               command_match match = command_match::exact);
void kill(long long pid, const std::optional<std::vector<std::string>>& expected = std::nullopt,
          command_match match = command_match::exact);
// terminate() followed at once by SIGCONT through the same pidfd, so a
// stopped process (SIGSTOP) wakes up and handles the SIGTERM instead of
// holding it pending for good. Windows: as terminate().
void terminate_and_continue(long long pid,
                            const std::optional<std::vector<std::string>>& expected = std::nullopt,
                            command_match match = command_match::exact);

// ---- Windows command lines ---------------------------------------------

// The command line that the Windows C runtime splits back into exactly `argv`.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace quorvi::process
