// Signals to other processes: ask to end, end at once, and end a stopped one
// (Linux; macOS in process_mac.cpp, Windows in process_win.cpp).
#include "process_internal.hpp"

namespace quorvi::process {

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

}  // namespace quorvi::process

#if defined(__linux__)

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "quorvi/fd.hpp"

namespace quorvi::process {

namespace {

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
    detail::check_pid(pid);
    // The pidfd pins the process, so the command-line check and the signals
    // cannot address two different processes.
    fd_guard pidfd(detail::open_pidfd(static_cast<int>(pid)));
    if (pidfd.get() < 0 && errno == ESRCH) detail::throw_kind(error::kind::no_such_process, pid, ESRCH);
    detail::check_expected(pid, expected, match);
    if (signal_pinned(pidfd, pid, sig) != 0) detail::throw_for_errno(errno, pid, "kill");
    // The first signal was delivered; a process that has ended since needs no waking.
    if (follow_up != 0) signal_pinned(pidfd, pid, follow_up);
}

}  // namespace

void detail::stop_process(long long pid, stop_mode mode,
                          const std::optional<std::vector<std::string>>& expected, command_match match) {
    if (mode == stop_mode::kill) return send_signal(pid, SIGKILL, expected, match);
    send_signal(pid, SIGTERM, expected, match, mode == stop_mode::terminate_continue ? SIGCONT : 0);
}

}  // namespace quorvi::process

#endif  // __linux__
