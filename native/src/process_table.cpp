// The process table: ids, how a command line matches, the listing, command
// lines and start times (Linux; macOS in process_mac.cpp, Windows in
// process_win.cpp), and the reading of /proc that the other process sources
// share.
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

bool runs_command(long long pid, const std::vector<std::string>& expected, command_match match) {
    try {
        state(pid, expected, match);
        return true;
    } catch (const error& e) {
        if (e.what_kind == error::kind::os_error) throw;
        return false;
    }
}

}  // namespace quorvi::process

#if defined(__linux__)

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "quorvi/file.hpp"

namespace quorvi::process {

void detail::throw_kind(error::kind k, long long pid, int err) {
    error e(k, (k == error::kind::no_such_process ? "no such process: " : "access denied: ") +
                   std::to_string(pid));
    e.err_no = err;
    throw e;
}

void detail::throw_for_errno(int err, long long pid, const char* what) {
    if (err == ENOENT || err == ESRCH) throw_kind(error::kind::no_such_process, pid, ESRCH);
    if (err == EACCES || err == EPERM) throw_kind(error::kind::access_denied, pid, err);
    throw_os(err, what);
}

std::string detail::proc_path(long long pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

namespace {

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
    int err = dir >= 0 ? read_file("cmdline", data, dir)
                       : read_file(detail::proc_path(pid, "cmdline").c_str(), data);
    if (err != 0) detail::throw_for_errno(err, pid, "cmdline");
    return split_command_line(data);
}

// The real user of `pid` (the first field of its status's "Uid:" line), read
// through `dir` (its /proc directory) when given.
uid_t read_real_user(long long pid, int dir = -1) {
    std::string data;
    int err =
        dir >= 0 ? read_file("status", data, dir) : read_file(detail::proc_path(pid, "status").c_str(), data);
    if (err != 0) detail::throw_for_errno(err, pid, "status");
    size_t line = data.find("\nUid:");
    if (line == std::string::npos) detail::throw_os(EIO, "unreadable process user");
    std::string_view rest(data);
    rest.remove_prefix(line + 5);
    while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
    uid_t user = 0;
    auto r = std::from_chars(rest.data(), rest.data() + rest.size(), user);
    if (r.ec != std::errc()) detail::throw_os(EIO, "unreadable process user");
    return user;
}

}  // namespace

void detail::check_pid(long long pid) {
    if (!valid_pid(pid)) throw_kind(error::kind::no_such_process, pid, ESRCH);
}

void detail::check_expected(long long pid, const std::optional<std::vector<std::string>>& expected,
                            command_match match, int dir) {
    if (!expected) return;
    std::vector<std::string> actual;
    uid_t user;
    try {
        actual = read_command_line(pid, dir);
        user = read_real_user(pid, dir);
    } catch (const error& e) {
        if (e.what_kind == error::kind::access_denied) throw_kind(error::kind::no_such_process, pid, ESRCH);
        throw;
    }
    // Another user's process is never one of ours, whatever its command line
    // holds: it is neither adopted nor reported nor signalled.
    if (user != ::geteuid() || !command_matches(actual, *expected, match))
        throw_kind(error::kind::no_such_process, pid, ESRCH);
}

bool detail::parse_u64(std::string_view text, unsigned long long& value) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return r.ec == std::errc();
}

std::vector<std::string_view> detail::stat_fields(const std::string& stat) {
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

std::vector<std::string> command_line(long long pid) {
    detail::check_pid(pid);
    return read_command_line(pid);
}

std::optional<unsigned long long> start_time(long long pid) {
    if (!valid_pid(pid)) return std::nullopt;
    std::string stat;
    if (read_file(detail::proc_path(pid, "stat").c_str(), stat) != 0) return std::nullopt;
    // The 22nd field of stat, the 20th after the command name.
    auto fields = detail::stat_fields(stat);
    unsigned long long ticks = 0;
    if (fields.size() < 20 || !detail::parse_u64(fields[19], ticks)) return std::nullopt;
    return ticks;
}

std::vector<process_entry> list_processes() {
    std::vector<int> pids;
    {
        DIR* dir = ::opendir("/proc");
        if (dir == nullptr) detail::throw_os(errno, "/proc");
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

}  // namespace quorvi::process

#endif  // __linux__
