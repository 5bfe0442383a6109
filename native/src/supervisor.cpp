#include "quorvi/supervisor.hpp"

#if !defined(_WIN32)
#include <poll.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "process_internal.hpp"

namespace quorvi::process {

namespace {

bool no_such_process(const error& e) { return e.what_kind == error::kind::no_such_process; }

std::mutex sampler_mutex;

cpu_sampler& sampler() {
    static cpu_sampler instance;
    return instance;
}

// Started with the program, so the first reading covers the time since the load.
[[maybe_unused]] const bool sampler_started = (sampler(), true);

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
        if (asked_.count(entry.pid)) {
            present.insert(entry.pid);
            continue;
        }
        if (!found && entry.command_line && command_matches(*entry.command_line, argv, match_))
            found = entry.pid;
    }
    // An asked id that left the table may be given to a new process.
    for (auto it = asked_.begin(); it != asked_.end();)
        it = present.count(*it) ? std::next(it) : asked_.erase(it);
    return found;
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
    asked_.insert(pid);
    return true;
}

bool supervisor::end_and_wait(long long pid, const std::vector<std::string>& argv, int timeout_ms,
                              const stop_check& stop) {
#if defined(_WIN32)
    (void)timeout_ms;
    (void)stop;
    return end(pid, argv);
#else
    fd_guard pidfd(valid_pid(pid) ? detail::open_pidfd(static_cast<int>(pid)) : -1);
    if (!end(pid, argv)) return false;
    if (pidfd) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{pidfd.get(), POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
            if (ready > 0 || (ready < 0 && errno != EINTR)) break;
            if (stop && stop()) break;
        }
    }
    started_.reap(pid);
    return true;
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
        cpu = sampler().percent();
    }
    return (cpu + memory_percent()) / 2.0;
}

}  // namespace quorvi::process
