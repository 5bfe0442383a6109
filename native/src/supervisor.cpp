#include "quorvi/supervisor.hpp"

#if !defined(_WIN32)
#include <poll.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>

#include "process_internal.hpp"
#include "quorvi/process_load.hpp"

namespace quorvi::process {

namespace {

bool no_such_process(const error& e) { return e.what_kind == error::kind::no_such_process; }

std::mutex sampler_mutex;
// Made at the first reading: the first reading takes the share since the boot.
std::optional<cpu_sampler> sampler;

}  // namespace

int supervisor::start(const std::vector<std::string>& argv) {
    started_.reap_all();
    int pid = start_detached(argv);
    started_.add(pid);
    return pid;
}

void supervisor::reap() { started_.reap_all(); }

std::optional<int> supervisor::find_running(const std::vector<std::string>& argv) {
    started_.reap_all();
    auto table = list_processes();
    std::lock_guard lock(mutex_);
    std::set<long long> present;
    std::optional<int> found;
    for (const auto& entry : table) {
        if (asked_to_end(entry.pid)) {
            present.insert(entry.pid);
            continue;
        }
        if (!found && runs(entry, argv)) found = entry.pid;
    }
    // An asked id that left the table may be given to a new process.
    for (auto it = asked_.begin(); it != asked_.end();)
        it = present.count(it->first) ? std::next(it) : asked_.erase(it);
    return found;
}

bool supervisor::adoptable(long long pid, const std::vector<std::string>& argv) {
    {
        std::lock_guard lock(mutex_);
        if (asked_to_end(pid)) return false;
    }
    return state(pid, argv).has_value();
}

bool supervisor::runs(const process_entry& entry, const std::vector<std::string>& argv) const {
    // The listed line only narrows the table down: the check that counts
    // reads the line again with the user, both from the process at that id
    // now.
    return entry.command_line && command_matches(*entry.command_line, argv, match_) &&
           runs_command(entry.pid, argv, match_);
}

bool supervisor::asked_to_end(long long pid) {
    auto it = asked_.find(pid);
    if (it == asked_.end()) return false;
    if (it->second && start_time(pid) != it->second) {
        asked_.erase(it);
        return false;
    }
    return true;
}

std::optional<std::string> supervisor::state(long long pid, const std::vector<std::string>& argv) {
    started_.reap_all();
    try {
        return process::state(pid, argv, match_);
    } catch (const error& e) {
        if (no_such_process(e)) return std::nullopt;
        throw;
    }
}

bool supervisor::end(long long pid, const std::vector<std::string>& argv) {
    // Read first: a killed process may leave before a later read.
    std::optional<unsigned long long> started = start_time(pid);
    try {
        if (mode_ == end_mode::kill)
            kill(pid, argv, match_);
        else
            terminate_and_continue(pid, argv, match_);
    } catch (const error& e) {
        if (no_such_process(e)) return false;
        throw;
    }
    std::lock_guard lock(mutex_);
    asked_[pid] = started;
    return true;
}

bool supervisor::end_with_session(long long pid, const std::vector<std::string>& argv) {
    bool ended = end(pid, argv);
#if !defined(_WIN32)
    // A session keeps its leader's id from reuse while one of its processes lives.
    if (valid_pid(pid)) end_others(pid, argv, true, nullptr);
#endif
    return ended;
}

bool supervisor::end_every(long long pid, const std::vector<std::string>& argv) {
    return end_every(pid, argv, nullptr);
}

bool supervisor::end_every(long long pid, const std::vector<std::string>& argv, std::vector<int>* pidfds) {
    bool recorded = end_keeping(pid, argv, pidfds);
    // A program without arguments names no one command.
    if (argv.size() >= 2) end_others(pid, argv, false, pidfds);
    return recorded;
}

bool supervisor::end_keeping(long long pid, const std::vector<std::string>& argv, std::vector<int>* pidfds) {
#if defined(_WIN32)
    (void)pidfds;
    return end(pid, argv);
#else
    fd_guard fd(pidfds != nullptr && valid_pid(pid) ? detail::open_pidfd(static_cast<int>(pid)) : -1);
    bool ended = end(pid, argv);
    if (fd && ended) {
        pidfds->push_back(fd.get());
        fd.release();
    }
    return ended;
#endif
}

void supervisor::end_others(long long pid, const std::vector<std::string>& argv, bool session_only,
                            std::vector<int>* pidfds) {
    started_.reap_all();
    for (const auto& entry : list_processes()) {
        if (entry.pid == pid || !runs(entry, argv)) continue;
#if !defined(_WIN32)
        if (session_only && ::getsid(entry.pid) != pid) continue;
#endif
        try {
            end_keeping(entry.pid, argv, pidfds);
        } catch (const error& e) {
            // One that refuses the signal all the same (a security module's
            // rule) is left; the others still end.
            if (e.what_kind != error::kind::access_denied) throw;
        }
    }
}

bool supervisor::end_and_wait(long long pid, const std::vector<std::string>& argv, int timeout_ms,
                              const stop_check& stop) {
#if defined(_WIN32)
    (void)timeout_ms;
    (void)stop;
    return end_every(pid, argv);
#else
    std::vector<int> fds;
    bool recorded;
    try {
        recorded = end_every(pid, argv, &fds);
    } catch (...) {
        for (int fd : fds) ::close(fd);
        throw;
    }
    std::vector<fd_guard> guards;
    for (int fd : fds) guards.emplace_back(fd);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (const fd_guard& pidfd : guards) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{pidfd.get(), POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
            if (ready > 0 || (ready < 0 && errno != EINTR)) break;
            if (stop && stop()) return recorded;
        }
    }
    started_.reap_all();
    return recorded;
#endif
}

size_t supervisor::asked_count() const {
    std::lock_guard lock(mutex_);
    return asked_.size();
}

double load_mean() {
    double cpu;
    {
        // One sampler for every thread: a reading writes its fields.
        std::lock_guard lock(sampler_mutex);
        if (!sampler) sampler.emplace(cpu_sampler::since_boot);
        cpu = sampler->percent();
    }
    return (cpu + memory_percent()) / 2.0;
}

}  // namespace quorvi::process
