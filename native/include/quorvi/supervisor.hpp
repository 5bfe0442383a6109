// The children of one supervising service (tunnels, relays): the ones it
// started and reaps, the ids it asked to end, the adoption scan, state checks
// and ends of recorded processes, and the load gate's reading.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorvi/process.hpp"
#include "quorvi/stop_check.hpp"

namespace quorvi::process {

// How a service ends its children: SIGTERM then SIGCONT through one pidfd (a
// stopped process wakes up to handle it), or SIGKILL.
enum class end_mode { terminate, kill };

// Thread-safe. Every check of a recorded process, and every walk of the
// process table, compares its command line with the vector rebuilt from its
// row under `match` (command_matches) and its real user with this process's
// effective user (runs_command); a process that fails the check (another
// user's, whatever it runs), and an id outside 1..INT_MAX, is no process:
// never adopted, read, nor signalled.
class supervisor {
public:
    supervisor(command_match match, end_mode mode) : match_(match), mode_(mode) {}
    supervisor(const supervisor&) = delete;
    supervisor& operator=(const supervisor&) = delete;

    // Starts `argv` detached (start_detached) and keeps the child to reap.
    int start(const std::vector<std::string>& argv);

    // Reaps every ended child started here (by id, never -1).
    void reap();

    // The first process of the table that runs `argv`, leaving out the ones
    // this service asked to end while they are still present (an ending
    // process still shows its command line for a moment; a new process at
    // such an id is not left out). Reaps first.
    std::optional<int> find_running(const std::vector<std::string>& argv);

    // True when `pid` runs `argv` and was not asked to end: the one to adopt
    // when a row names it.
    bool adoptable(long long pid, const std::vector<std::string>& argv);

    // The state text of `pid` while it runs `argv`; nullopt when there is no
    // such process. Reaps first, so an ended child of ours reads as gone.
    // Access denied throws.
    std::optional<std::string> state(long long pid, const std::vector<std::string>& argv);

    // Ends `pid` while it runs `argv` and remembers the id as asked to end;
    // false when there is no such process. Access denied throws.
    bool end(long long pid, const std::vector<std::string>& argv);

    // end() of `pid`, and of every process of the session that `pid` leads
    // (as a child started here does) that runs `argv`: what a wrapper script
    // run as `pid` forked, also once that wrapper is gone. True when `pid`
    // itself was there.
    bool end_with_session(long long pid, const std::vector<std::string>& argv);

    // end() of `pid`, and of every other process of the table that runs
    // `argv` (what a create would adopt, a child whose record was never
    // written, the program a wrapper script forked), each checked as end()
    // checks it; one that denies access is left, and a program without
    // arguments ends `pid` alone. True when `pid` itself was there.
    bool end_every(long long pid, const std::vector<std::string>& argv);

    // end_every(), then waits up to `timeout_ms` for all of them to be gone
    // (for their resources, such as a listening port, to be free), in slices
    // of about 100 ms, ending the wait early when `stop` returns true. False
    // when `pid` itself was no such process.
    bool end_and_wait(long long pid, const std::vector<std::string>& argv, int timeout_ms,
                      const stop_check& stop = {});

    size_t asked_count() const;

private:
    // end_every(); `pidfds` (when given) receives a pidfd, opened before the
    // signal, of each process ended where the kernel has them; the caller
    // closes them.
    bool end_every(long long pid, const std::vector<std::string>& argv, std::vector<int>* pidfds);

    // end() of `pid`, pushing a pidfd opened before the signal to `pidfds`
    // (when given) where the kernel has them.
    bool end_keeping(long long pid, const std::vector<std::string>& argv, std::vector<int>* pidfds);

    // end_keeping() of every process of the table other than `pid` that runs
    // `argv` (with `session_only`, of those in the session `pid` leads); one
    // that denies access is left.
    void end_others(long long pid, const std::vector<std::string>& argv, bool session_only,
                    std::vector<int>* pidfds);

    // True when the table's `entry` runs `argv` as a process of this user
    // (runs_command): the one test of every walk of the table.
    bool runs(const process_entry& entry, const std::vector<std::string>& argv) const;

    // True while the process at `pid` is one this service asked to end; an
    // id given to a new process since is forgotten. With mutex_ held.
    bool asked_to_end(long long pid);

    command_match match_;
    end_mode mode_;
    child_set started_;
    mutable std::mutex mutex_;
    // The ids asked to end, with the start time of the process asked.
    std::map<long long, std::optional<unsigned long long>> asked_;
};

// The mean of the machine's CPU load and memory load, in percent. The CPU
// part is the use since the previous call in this program (the first: since
// the boot), read without waiting; nothing is read before the first call, so
// a machine without the readings fails that call, not the program's load.
// Thread-safe.
double load_mean();

}  // namespace quorvi::process
