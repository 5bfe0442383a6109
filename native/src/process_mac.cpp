// The small macOS branch of the process table, states, signals, loads and
// the title (their Linux sources: process_table.cpp, process_state.cpp,
// process_signals.cpp, process_load.cpp, process_title.cpp).
#if defined(__APPLE__)

#include <libproc.h>
#include <mach/mach.h>
#include <pthread.h>
#include <signal.h>
#include <sys/proc_info.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "process_internal.hpp"
#include "quorvi/process_load.hpp"
#include "quorvi/process_title.hpp"

namespace quorvi::process {

namespace {

// Any kind other than no_such_process gets the "access denied" text.
[[noreturn]] void throw_kind(error::kind k, long long pid) {
    throw error(k, (k == error::kind::no_such_process ? "no such process: " : "access denied: ") +
                       std::to_string(pid));
}

// Ids that valid_pid refuses are reported as no such process, never as an argument error.
void check_pid(long long pid) {
    if (!valid_pid(pid)) throw_kind(error::kind::no_such_process, pid);
}

// KERN_PROCARGS2: argc, the executable path, then argc NUL-ended arguments.
std::optional<std::vector<std::string>> read_args(int pid, int& err) {
    // Reads into a 256 KiB buffer. sysctl shrinks `size` to the bytes it actually filled, and on
    // failure its errno is handed back through `err`.
    int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
    std::string buf(256 * 1024, '\0');
    size_t size = buf.size();
    if (sysctl(mib, 3, buf.data(), &size, nullptr, 0) != 0) {
        err = errno;
        return std::nullopt;
    }
    std::vector<std::string> argv;
    // A reply too short to hold argc yields an empty vector, not a failure.
    if (size < sizeof(int)) return argv;
    int argc;
    std::memcpy(&argc, buf.data(), sizeof argc);
    // Skips past the NUL that ends the executable path, then past the padding NULs, to reach the
    // first argument.
    size_t at = buf.find('\0', sizeof argc);
    while (at < size && buf[at] == '\0') ++at;
    // Stops after argc strings, so whatever follows the arguments is not read. A last string
    // without a NUL is cut at `size`.
    for (int i = 0; i < argc && at < size; ++i) {
        size_t end = buf.find('\0', at);
        if (end == std::string::npos || end > size) end = size;
        argv.emplace_back(buf, at, end - at);
        at = end + 1;
    }
    return argv;
}

// Any failure, including arguments that cannot be read, is reported as no such process, so a
// reused id looks the same as an ended one.
void check_expected(long long pid, const std::optional<std::vector<std::string>>& expected,
                    command_match match) {
    if (!expected) return;
    int err = 0;
    auto argv = read_args(static_cast<int>(pid), err);
    if (!argv || !command_matches(*argv, *expected, match)) throw_kind(error::kind::no_such_process, pid);
    // Another user's process is never one of ours, whatever it runs.
    proc_bsdinfo info{};
    if (proc_pidinfo(static_cast<int>(pid), PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info ||
        info.pbi_ruid != ::geteuid())
        throw_kind(error::kind::no_such_process, pid);
}

void send_signal(long long pid, int sig, const std::optional<std::vector<std::string>>& expected,
                 command_match match) {
    check_pid(pid);
    check_expected(pid, expected, match);
    // EPERM is reported as access denied; any other failure of kill is reported as no such
    // process.
    if (::kill(static_cast<pid_t>(pid), sig) != 0)
        throw_kind(errno == EPERM ? error::kind::access_denied : error::kind::no_such_process, pid);
}

}  // namespace

std::vector<process_entry> list_processes() {
    // The first call, with no buffer, only sizes the list. The 64 extra slots leave room for
    // processes started before the second call.
    std::vector<pid_t> pids(static_cast<size_t>(std::max(proc_listallpids(nullptr, 0), 0) + 64));
    int n = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
    if (n < 0) detail::throw_os(errno, "proc_listallpids");
    pids.resize(static_cast<size_t>(n));
    std::sort(pids.begin(), pids.end());
    std::vector<process_entry> out;
    for (pid_t pid : pids) {
        if (pid <= 0) continue;
        int err = 0;
        process_entry e;
        e.pid = pid;
        e.command_line = read_args(pid, err);
        // Only processes that ended meanwhile (ESRCH) are dropped. Others whose arguments cannot
        // be read are kept with no command line.
        if (!e.command_line && err == ESRCH) continue;
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<std::string> command_line(long long pid) {
    check_pid(pid);
    int err = 0;
    auto argv = read_args(static_cast<int>(pid), err);
    // ESRCH is reported as no such process; every other read failure is reported as access denied.
    if (!argv) throw_kind(err == ESRCH ? error::kind::no_such_process : error::kind::access_denied, pid);
    return *argv;
}

std::optional<unsigned long long> start_time(long long pid) {
    if (!valid_pid(pid)) return std::nullopt;
    proc_bsdinfo info{};
    if (proc_pidinfo(static_cast<int>(pid), PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info)
        return std::nullopt;
    // Microseconds since the epoch: 1000 seconds and 5 microseconds give 1000000005.
    return static_cast<unsigned long long>(info.pbi_start_tvsec) * 1000000ULL + info.pbi_start_tvusec;
}

std::string state(long long pid, const std::optional<std::vector<std::string>>& expected,
                  command_match match) {
    check_pid(pid);
    check_expected(pid, expected, match);
    proc_bsdinfo info{};
    if (proc_pidinfo(static_cast<int>(pid), PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info)
        throw_kind(errno == EPERM ? error::kind::access_denied : error::kind::no_such_process, pid);
    switch (info.pbi_status) {
        case SIDL:
            return "idle";
        case SRUN:
            return "running";
        case SSLEEP:
            return "sleeping";
        case SSTOP:
            return "stopped";
        case SZOMB:
            return "zombie";
    }
    // Any status outside the five known ones reads as "dead".
    return "dead";
}

void detail::stop_process(long long pid, stop_mode mode,
                          const std::optional<std::vector<std::string>>& expected, command_match match) {
    // SIGKILL for kill, SIGTERM otherwise. SIGCONT follows only after the checked SIGTERM
    // succeeded, so a stopped process can act on the SIGTERM. Its own result is not checked.
    send_signal(pid, mode == stop_mode::kill ? SIGKILL : SIGTERM, expected, match);
    if (mode == stop_mode::terminate_continue) ::kill(static_cast<pid_t>(pid), SIGCONT);
}

void detail::cpu_times(unsigned long long& busy, unsigned long long& total) {
    host_cpu_load_info_data_t info;
    mach_msg_type_number_t count = HOST_CPU_LOAD_INFO_COUNT;
    if (host_statistics(mach_host_self(), HOST_CPU_LOAD_INFO, reinterpret_cast<host_info_t>(&info), &count) !=
        KERN_SUCCESS)
        detail::throw_os(EIO, "host_statistics");
    total = 0;
    for (unsigned t : info.cpu_ticks) total += t;
    // All tick states count toward total; busy is everything except idle.
    busy = total - info.cpu_ticks[CPU_STATE_IDLE];
}

double memory_percent() {
    unsigned long long total = 0;
    size_t len = sizeof total;
    // If hw.memsize cannot be read, total stays 0 and the check below throws.
    sysctlbyname("hw.memsize", &total, &len, nullptr, 0);
    vm_statistics64_data_t vm;
    mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
    if (total == 0 || host_statistics64(mach_host_self(), HOST_VM_INFO64,
                                        reinterpret_cast<host_info64_t>(&vm), &count) != KERN_SUCCESS)
        detail::throw_os(EIO, "host_statistics64");
    // Free plus inactive pages count as available. For example, 524288 pages of 4096 bytes is 2
    // GiB, which out of 8 GiB gives 75%.
    unsigned long long available =
        (static_cast<unsigned long long>(vm.free_count) + vm.inactive_count) * vm_page_size;
    available = std::min(available, total);
    return 100.0 * static_cast<double>(total - available) / static_cast<double>(total);
}

// Listings on macOS read the argument area from the kernel's copy; only the
// thread name can be set from inside the process.
title_area::title_area() = default;

void title_area::set(const std::string& title) {
    std::lock_guard lock(mutex_);
    // Names only the calling thread; the mutex serializes concurrent calls to set.
    pthread_setname_np(title.c_str());
}

}  // namespace quorvi::process

#endif  // __APPLE__
