// The process table, signals, loads and the own title (Linux; a small macOS branch).
#include <algorithm>
#include <climits>
#include <string_view>
#include <unordered_set>

#include "process_internal.hpp"

namespace quorvi::process {

bool valid_pid(long long pid) { return pid >= 1 && pid <= INT_MAX; }

bool holds_every_element(const std::vector<std::string>& line, const std::vector<std::string>& elements) {
    std::unordered_set<std::string_view> have(line.begin(), line.end());
    return std::all_of(elements.begin(), elements.end(),
                       [&](const std::string& element) { return have.count(element) != 0; });
}

bool same_program(std::string_view element, std::string_view program) {
    auto base = [](std::string_view path) {
        size_t slash = path.rfind('/');
        return slash == std::string_view::npos ? path : path.substr(slash + 1);
    };
    return !element.empty() && base(element) == base(program);
}

bool command_matches(const std::vector<std::string>& line, const std::vector<std::string>& expected,
                     command_match match) {
    // An empty line is a kernel thread or a zombie, never the process asked for.
    if (line.empty() || expected.empty()) return false;
    if (expected.size() == 1)
        return match == command_match::exact
                   ? line.size() == 1 && same_program(line[0], expected[0])
                   : std::any_of(line.begin(), line.end(),
                                 [&](const std::string& e) { return same_program(e, expected[0]); });
    // The program is not compared: what PATH leads to may run under another
    // name (a link, a wrapper that execs another program, an interpreter
    // running a wrapper script that forks). The arguments name the command.
    if (match == command_match::exact)
        return line.size() >= expected.size() &&
               std::equal(expected.begin() + 1, expected.end(), line.end() - (expected.size() - 1));
    return holds_every_element(line, std::vector<std::string>(expected.begin() + 1, expected.end()));
}

void terminate(long long pid, const std::optional<std::vector<std::string>>& expected, command_match match) {
    detail::stop_process(pid, detail::stop_mode::terminate, expected, match);
}

void kill(long long pid, const std::optional<std::vector<std::string>>& expected, command_match match) {
    detail::stop_process(pid, detail::stop_mode::kill, expected, match);
}

void terminate_and_continue(long long pid, const std::optional<std::vector<std::string>>& expected,
                            command_match match) {
    detail::stop_process(pid, detail::stop_mode::terminate_continue, expected, match);
}

cpu_sampler::cpu_sampler() { detail::cpu_times(busy_, total_); }

double cpu_sampler::percent() {
    unsigned long long busy, total;
    detail::cpu_times(busy, total);
    if (total > total_ && busy >= busy_) {
        double p = 100.0 * static_cast<double>(busy - busy_) / static_cast<double>(total - total_);
        last_ = p < 0.0 ? 0.0 : (p > 100.0 ? 100.0 : p);
        busy_ = busy;
        total_ = total;
    }
    return last_;
}

}  // namespace quorvi::process

#if defined(__linux__)

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "quorvi/file.hpp"

extern char** environ;

namespace quorvi::process {

namespace {

using detail::throw_os;

[[noreturn]] void throw_kind(error::kind k, long long pid, int err = 0) {
    error e(k, (k == error::kind::no_such_process ? "no such process: " : "access denied: ") +
                   std::to_string(pid));
    e.err_no = err;
    throw e;
}

[[noreturn]] void throw_for_errno(int err, long long pid, const char* what) {
    if (err == ENOENT || err == ESRCH) throw_kind(error::kind::no_such_process, pid, ESRCH);
    if (err == EACCES || err == EPERM) throw_kind(error::kind::access_denied, pid, err);
    throw_os(err, what);
}

std::string proc_path(long long pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// The NUL-separated argument area; one trailing NUL ends the last argument.
std::vector<std::string> split_command_line(const std::string& data) {
    std::vector<std::string> argv;
    if (data.empty()) return argv;
    size_t end = data.back() == '\0' ? data.size() - 1 : data.size();
    size_t start = 0;
    for (;;) {
        size_t nul = data.find('\0', start);
        if (nul == std::string::npos || nul >= end) {
            argv.emplace_back(data, start, end - start);
            return argv;
        }
        argv.emplace_back(data, start, nul - start);
        start = nul + 1;
    }
}

// The command line of `pid`, read through `dir` (its /proc directory) when given.
std::vector<std::string> read_command_line(long long pid, int dir = -1) {
    std::string data;
    int err = dir >= 0 ? read_file("cmdline", data, dir) : read_file(proc_path(pid, "cmdline").c_str(), data);
    if (err != 0) throw_for_errno(err, pid, "cmdline");
    return split_command_line(data);
}

void check_pid(long long pid) {
    if (!valid_pid(pid)) throw_kind(error::kind::no_such_process, pid, ESRCH);
}

void check_expected(long long pid, const std::optional<std::vector<std::string>>& expected,
                    command_match match, int dir = -1) {
    if (!expected) return;
    std::vector<std::string> actual;
    try {
        actual = read_command_line(pid, dir);
    } catch (const error& e) {
        if (e.what_kind == error::kind::access_denied) throw_kind(error::kind::no_such_process, pid, ESRCH);
        throw;
    }
    if (!command_matches(actual, *expected, match)) throw_kind(error::kind::no_such_process, pid, ESRCH);
}

const char* state_text(char letter) {
    switch (letter) {
        case 'R':
            return "running";
        case 'S':
            return "sleeping";
        case 'D':
            return "disk-sleep";
        case 'T':
            return "stopped";
        case 't':
            return "tracing-stop";
        case 'Z':
            return "zombie";
        case 'X':
        case 'x':
            return "dead";
        case 'K':
            return "wake-kill";
        case 'W':
            return "waking";
        case 'I':
            return "idle";
        case 'P':
            return "parked";
    }
    return nullptr;
}

int signal_pinned(const fd_guard& pidfd, long long pid, int sig) {
#ifdef SYS_pidfd_send_signal
    if (pidfd.get() >= 0)
        return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0));
#else
    (void)pidfd;
#endif
    return ::kill(static_cast<pid_t>(pid), sig);
}

// Sends `sig`, then `follow_up` (0: none) when the first was delivered.
void send_signal(long long pid, int sig, const std::optional<std::vector<std::string>>& expected,
                 command_match match, int follow_up = 0) {
    check_pid(pid);
    // The pidfd pins the process, so the command-line check and the signals
    // cannot address two different processes.
    fd_guard pidfd(detail::open_pidfd(static_cast<int>(pid)));
    if (pidfd.get() < 0 && errno == ESRCH) throw_kind(error::kind::no_such_process, pid, ESRCH);
    check_expected(pid, expected, match);
    if (signal_pinned(pidfd, pid, sig) != 0) throw_for_errno(errno, pid, "kill");
    // The first signal was delivered; a process that has ended since needs no waking.
    if (follow_up != 0) signal_pinned(pidfd, pid, follow_up);
}

bool parse_u64(std::string_view text, unsigned long long& value) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return r.ec == std::errc();
}

// The fields of /proc/self/stat after the command name, split at spaces.
std::vector<std::string_view> stat_fields(const std::string& stat) {
    std::vector<std::string_view> fields;
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return fields;
    std::string_view rest(stat);
    rest.remove_prefix(std::min(rest.size(), close + 2));
    while (!rest.empty()) {
        size_t sp = rest.find(' ');
        fields.push_back(rest.substr(0, sp));
        if (sp == std::string_view::npos) break;
        rest.remove_prefix(sp + 1);
    }
    return fields;
}

}  // namespace

std::vector<std::string> command_line(long long pid) {
    check_pid(pid);
    return read_command_line(pid);
}

std::optional<unsigned long long> start_time(long long pid) {
    if (!valid_pid(pid)) return std::nullopt;
    std::string stat;
    if (read_file(proc_path(pid, "stat").c_str(), stat) != 0) return std::nullopt;
    // The 22nd field of stat, the 20th after the command name.
    auto fields = stat_fields(stat);
    unsigned long long ticks = 0;
    if (fields.size() < 20 || !parse_u64(fields[19], ticks)) return std::nullopt;
    return ticks;
}

std::vector<process_entry> list_processes() {
    std::vector<int> pids;
    {
        DIR* dir = ::opendir("/proc");
        if (dir == nullptr) throw_os(errno, "/proc");
        while (dirent* d = ::readdir(dir)) {
            int pid = 0;
            const char* name = d->d_name;
            auto r = std::from_chars(name, name + std::strlen(name), pid);
            if (r.ec == std::errc() && *r.ptr == '\0' && pid > 0) pids.push_back(pid);
        }
        ::closedir(dir);
    }
    std::sort(pids.begin(), pids.end());
    std::vector<process_entry> out;
    out.reserve(pids.size());
    std::string data;
    char path[32];
    for (int pid : pids) {
        std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
        int err = read_file(path, data);
        if (err == ENOENT || err == ESRCH) continue;  // ended meanwhile
        process_entry e;
        e.pid = pid;
        if (err == 0) e.command_line = split_command_line(data);
        out.push_back(std::move(e));
    }
    return out;
}

std::string state(long long pid, const std::optional<std::vector<std::string>>& expected,
                  command_match match) {
    check_pid(pid);
    // One descriptor of the process's /proc directory for the check and the
    // reading: once that process has ended, reads through it fail instead of
    // reaching a process that has taken over the id.
    fd_guard dir(::open(proc_path(pid, "").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) throw_for_errno(errno, pid, "/proc");
    check_expected(pid, expected, match, dir.get());
    std::string stat;
    if (int err = read_file("stat", stat, dir.get())) throw_for_errno(err, pid, "stat");
    auto fields = stat_fields(stat);
    if (fields.empty() || fields[0].empty()) throw_os(EIO, "unreadable process state");
    const char* text = state_text(fields[0][0]);
    return text ? text : std::string(fields[0]);
}

void detail::stop_process(long long pid, stop_mode mode,
                          const std::optional<std::vector<std::string>>& expected, command_match match) {
    if (mode == stop_mode::kill) return send_signal(pid, SIGKILL, expected, match);
    send_signal(pid, SIGTERM, expected, match, mode == stop_mode::terminate_continue ? SIGCONT : 0);
}

// ---- Loads ----

void detail::cpu_times(unsigned long long& busy, unsigned long long& total) {
    std::string stat;
    if (int err = read_file("/proc/stat", stat)) throw_os(err, "/proc/stat");
    // "cpu  user nice system idle iowait irq softirq steal guest guest_nice"
    std::string_view line(stat);
    line = line.substr(0, line.find('\n'));
    if (line.substr(0, 4) != "cpu ") throw_os(EIO, "/proc/stat");
    line.remove_prefix(4);
    unsigned long long v[10] = {};
    size_t n = 0;
    while (!line.empty() && n < 10) {
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        size_t sp = line.find(' ');
        if (!parse_u64(line.substr(0, sp), v[n])) break;
        ++n;
        if (sp == std::string_view::npos) break;
        line.remove_prefix(sp);
    }
    if (n < 4) throw_os(EIO, "/proc/stat");
    // guest time is already counted in user and nice.
    total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
    busy = total - v[3] - v[4];
}

double memory_percent() {
    std::string info;
    if (int err = read_file("/proc/meminfo", info)) throw_os(err, "/proc/meminfo");
    auto field = [&](std::string_view name, unsigned long long& value) {
        size_t at = info.find(std::string(name) + ":");
        if (at == std::string::npos) return false;
        std::string_view rest(info);
        rest.remove_prefix(at + name.size() + 1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        return parse_u64(rest.substr(0, rest.find(' ')), value);
    };
    unsigned long long total = 0, available = 0;
    if (!field("MemTotal", total) || total == 0) throw_os(EIO, "/proc/meminfo");
    if (!field("MemAvailable", available)) {
        unsigned long long free_kb = 0, buffers = 0, cached = 0;
        field("MemFree", free_kb);
        field("Buffers", buffers);
        field("Cached", cached);
        available = free_kb + buffers + cached;
    }
    available = std::min(available, total);
    return 100.0 * static_cast<double>(total - available) / static_cast<double>(total);
}

// ---- Title ----

title_area::title_area() {
    std::string stat;
    if (read_file("/proc/self/stat", stat) != 0) return;
    auto fields = stat_fields(stat);
    // arg_start, arg_end, env_start, env_end are fields 48 to 51 of stat(5);
    // `fields` starts at field 3.
    if (fields.size() < 49) return;
    unsigned long long arg_start, arg_end, env_start, env_end;
    if (!parse_u64(fields[45], arg_start) || !parse_u64(fields[46], arg_end) ||
        !parse_u64(fields[47], env_start) || !parse_u64(fields[48], env_end) || arg_end <= arg_start)
        return;
    start_ = reinterpret_cast<char*>(arg_start);
    size_ = arg_size_ = static_cast<size_t>(arg_end - arg_start);
    if (env_start != arg_end || env_end <= env_start) return;
    // The environment strings sit right after the arguments: move the ones
    // still in use to the heap and take their space too. Each entry of
    // environ is replaced by one aligned store, so a reader sees the old
    // string or the copy, both intact until set() runs.
    char* env_lo = reinterpret_cast<char*>(env_start);
    char* env_hi = reinterpret_cast<char*>(env_end);
    for (char** e = environ; e && *e; ++e) {
        if (*e >= env_lo && *e < env_hi) {
            char* copy = ::strdup(*e);
            if (copy == nullptr) return;
            *e = copy;
        }
    }
    if (program_invocation_name >= start_ && program_invocation_name < env_hi) {
        char* copy = ::strdup(program_invocation_name);
        if (copy == nullptr) return;
        program_invocation_name = copy;
        const char* slash = std::strrchr(copy, '/');
        program_invocation_short_name = slash ? const_cast<char*>(slash + 1) : copy;
    }
    size_ = static_cast<size_t>(env_end - arg_start);
}

void title_area::set(const std::string& title) {
    std::string text = title.substr(0, title.find('\0'));
    std::lock_guard lock(mutex_);
    if (start_ != nullptr && size_ >= 2) {
        // When the last byte of the argument area is not NUL, the kernel shows
        // the text from its start up to the first NUL, so neither leftovers
        // nor padding appear in the command line.
        size_t n = std::min(text.size(), size_ - 1);
        std::memset(start_, 0, size_);
        std::memcpy(start_, text.data(), n);
        if (n + 1 < arg_size_) start_[arg_size_ - 1] = ' ';
    }
    // The name of the whole process (the main thread), whichever thread calls.
    fd_guard comm(::open("/proc/self/comm", O_WRONLY | O_CLOEXEC));
    std::string name = text.substr(0, 15);
    if (comm.get() < 0 || ::write(comm.get(), name.data(), name.size()) < 0)
        ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

}  // namespace quorvi::process

#endif  // __linux__

#if defined(__APPLE__)

#include <libproc.h>
#include <mach/mach.h>
#include <pthread.h>
#include <signal.h>
#include <sys/proc_info.h>
#include <sys/sysctl.h>

#include <algorithm>
#include <cerrno>

namespace quorvi::process {

namespace {

[[noreturn]] void throw_kind(error::kind k, long long pid) {
    throw error(k, (k == error::kind::no_such_process ? "no such process: " : "access denied: ") +
                       std::to_string(pid));
}

void check_pid(long long pid) {
    if (!valid_pid(pid)) throw_kind(error::kind::no_such_process, pid);
}

// KERN_PROCARGS2: argc, the executable path, then argc NUL-ended arguments.
std::optional<std::vector<std::string>> read_args(int pid, int& err) {
    int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
    std::string buf(256 * 1024, '\0');
    size_t size = buf.size();
    if (sysctl(mib, 3, buf.data(), &size, nullptr, 0) != 0) {
        err = errno;
        return std::nullopt;
    }
    std::vector<std::string> argv;
    if (size < sizeof(int)) return argv;
    int argc;
    std::memcpy(&argc, buf.data(), sizeof argc);
    size_t at = buf.find('\0', sizeof argc);
    while (at < size && buf[at] == '\0') ++at;
    for (int i = 0; i < argc && at < size; ++i) {
        size_t end = buf.find('\0', at);
        if (end == std::string::npos || end > size) end = size;
        argv.emplace_back(buf, at, end - at);
        at = end + 1;
    }
    return argv;
}

void check_expected(long long pid, const std::optional<std::vector<std::string>>& expected,
                    command_match match) {
    if (!expected) return;
    int err = 0;
    auto argv = read_args(static_cast<int>(pid), err);
    if (!argv || !command_matches(*argv, *expected, match)) throw_kind(error::kind::no_such_process, pid);
}

void send_signal(long long pid, int sig, const std::optional<std::vector<std::string>>& expected,
                 command_match match) {
    check_pid(pid);
    check_expected(pid, expected, match);
    if (::kill(static_cast<pid_t>(pid), sig) != 0)
        throw_kind(errno == EPERM ? error::kind::access_denied : error::kind::no_such_process, pid);
}

}  // namespace

std::vector<process_entry> list_processes() {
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
        if (!e.command_line && err == ESRCH) continue;
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<std::string> command_line(long long pid) {
    check_pid(pid);
    int err = 0;
    auto argv = read_args(static_cast<int>(pid), err);
    if (!argv) throw_kind(err == ESRCH ? error::kind::no_such_process : error::kind::access_denied, pid);
    return *argv;
}

std::optional<unsigned long long> start_time(long long pid) {
    if (!valid_pid(pid)) return std::nullopt;
    proc_bsdinfo info{};
    if (proc_pidinfo(static_cast<int>(pid), PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info)
        return std::nullopt;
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
    return "dead";
}

void detail::stop_process(long long pid, stop_mode mode,
                          const std::optional<std::vector<std::string>>& expected, command_match match) {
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
    busy = total - info.cpu_ticks[CPU_STATE_IDLE];
}

double memory_percent() {
    unsigned long long total = 0;
    size_t len = sizeof total;
    sysctlbyname("hw.memsize", &total, &len, nullptr, 0);
    vm_statistics64_data_t vm;
    mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
    if (total == 0 || host_statistics64(mach_host_self(), HOST_VM_INFO64,
                                        reinterpret_cast<host_info64_t>(&vm), &count) != KERN_SUCCESS)
        detail::throw_os(EIO, "host_statistics64");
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
    pthread_setname_np(title.c_str());
}

}  // namespace quorvi::process

#endif  // __APPLE__
