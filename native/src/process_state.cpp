// The state of one process, as the process table names it (Linux; macOS in
// process_mac.cpp, Windows in process_win.cpp).
#if defined(__linux__)

#include <fcntl.h>

#include <cerrno>

#include "process_internal.hpp"
#include "quorvi/fd.hpp"
#include "quorvi/file.hpp"

namespace quorvi::process {

namespace {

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

}  // namespace

std::string state(long long pid, const std::optional<std::vector<std::string>>& expected,
                  command_match match) {
    detail::check_pid(pid);
    // One descriptor of the process's /proc directory for the check and the
    // reading: once that process has ended, reads through it fail instead of
    // reaching a process that has taken over the id.
    fd_guard dir(::open(detail::proc_path(pid, "").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) detail::throw_for_errno(errno, pid, "/proc");
    detail::check_expected(pid, expected, match, dir.get());
    std::string stat;
    if (int err = read_file("stat", stat, dir.get())) detail::throw_for_errno(err, pid, "stat");
    auto fields = detail::stat_fields(stat);
    if (fields.empty() || fields[0].empty()) detail::throw_os(EIO, "unreadable process state");
    const char* text = state_text(fields[0][0]);
    return text ? text : std::string(fields[0]);
}

}  // namespace quorvi::process

#endif  // __linux__
