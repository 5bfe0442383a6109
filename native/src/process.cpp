#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "process_internal.hpp"

#if defined(__APPLE__)
#ifndef POSIX_SPAWN_SETSID
#define POSIX_SPAWN_SETSID 0x0400  // macOS 10.15 and later; older SDKs lack the name
#endif
#include <crt_externs.h>
#define environ (*_NSGetEnviron())
#else
extern char** environ;
#endif

namespace quorvi::process {

namespace detail {

int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace detail

namespace {

using detail::throw_os;

constexpr int poll_slice_ms = 100;

// RAII holders for the posix_spawn attribute and file-action objects.
struct spawn_attr {
    posix_spawnattr_t attr;
    spawn_attr() {
        if (int rc = posix_spawnattr_init(&attr)) throw_os(rc, "posix_spawnattr_init");
    }
    ~spawn_attr() { posix_spawnattr_destroy(&attr); }
    spawn_attr(const spawn_attr&) = delete;
    spawn_attr& operator=(const spawn_attr&) = delete;
};

struct spawn_actions {
    posix_spawn_file_actions_t actions;
    spawn_actions() {
        if (int rc = posix_spawn_file_actions_init(&actions)) throw_os(rc, "posix_spawn_file_actions_init");
    }
    ~spawn_actions() { posix_spawn_file_actions_destroy(&actions); }
    spawn_actions(const spawn_actions&) = delete;
    spawn_actions& operator=(const spawn_actions&) = delete;
};

void check_spawn_call(int rc, const char* what) {
    if (rc != 0) throw_os(rc, what);
}

// Signal dispositions and mask every child starts with: the host's interpreter
// ignores SIGPIPE and SIGXFSZ, and ignored signals would survive exec.
void set_child_signals(spawn_attr& a, short extra_flags) {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigset_t empty;
    sigemptyset(&empty);
    check_spawn_call(posix_spawnattr_setsigdefault(&a.attr, &defaults), "posix_spawnattr_setsigdefault");
    check_spawn_call(posix_spawnattr_setsigmask(&a.attr, &empty), "posix_spawnattr_setsigmask");
    check_spawn_call(
        posix_spawnattr_setflags(
            &a.attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags)),
        "posix_spawnattr_setflags");
}

// Descriptors 3 and up are not the child's business.
void close_from_3(spawn_actions& fa, spawn_attr& attr) {
#if defined(__APPLE__)
    short flags = 0;
    posix_spawnattr_getflags(&attr.attr, &flags);
    check_spawn_call(
        posix_spawnattr_setflags(&attr.attr, static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT)),
        "posix_spawnattr_setflags");
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addinherit_np(&fa.actions, fd);
#else
    (void)attr;
    check_spawn_call(posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3),
                     "posix_spawn_file_actions_addclosefrom_np");
#endif
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

void check_argv(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("empty argument vector");
    for (const auto& a : argv)
        if (a.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
}

pid_t spawn(const std::vector<std::string>& argv, spawn_actions& fa, spawn_attr& attr) {
    auto args = c_argv(argv);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa.actions, &attr.attr, args.data(), environ);
    if (rc != 0) throw_os(rc, "cannot start " + argv[0], argv[0]);
    return pid;
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// True once `pid` has ended and is reaped, its status in `status`.
bool try_reap(pid_t pid, int& status) {
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r == 0) return false;
        if (errno == EINTR) continue;
        throw_os(errno, "waitpid");
    }
}

// What one pass of wait_child polls: the open capture pipes, or once both
// have ended, the child's pidfd.
class wait_set {
public:
    void add_stream(fd_guard& fd, std::string& sink) {
        if (!fd) return;
        fds_[n_] = {fd.get(), POLLIN, 0};
        sinks_[n_] = &sink;
        owners_[n_++] = &fd;
    }
    void add_exit(const fd_guard& pidfd) { fds_[n_++] = {pidfd.get(), POLLIN, 0}; }

    // poll() or, with nothing to poll, a sleep; poll's result.
    int wait(int timeout_ms) {
        if (n_ > 0) return ::poll(fds_, n_, timeout_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return 0;
    }

    // Appends what the ready pipes hold; a pipe at its end is closed.
    void drain_ready() {
        char buf[65536];
        for (nfds_t i = 0; i < n_; ++i) {
            if (!sinks_[i] || !(fds_[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds_[i].fd, buf, sizeof buf);
            if (got > 0)
                sinks_[i]->append(buf, static_cast<size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                owners_[i]->reset();
        }
    }

private:
    pollfd fds_[3] = {};
    std::string* sinks_[3] = {};
    fd_guard* owners_[3] = {};
    nfds_t n_ = 0;
};

[[noreturn]] void throw_interrupted() {
    error e(error::kind::os_error, "interrupted");
    e.err_no = EINTR;
    throw e;
}

// Waits for `pid` while draining the captured pipes; kills and reaps the
// child when `interrupted` says so (asked about every poll slice, however
// often the pipes wake the wait).
int wait_child(pid_t pid, fd_guard& out_fd, fd_guard& err_fd, run_result& result,
               const stop_check& interrupted) {
    using clock = std::chrono::steady_clock;
    fd_guard pidfd(detail::open_pidfd(pid));
    int idle_ms = 1;  // without a pidfd, the exit is polled in growing slices
    auto last_check = clock::now();
    for (;;) {
        bool streams_open = out_fd || err_fd;
        int status = 0;
        if (!streams_open && try_reap(pid, status)) return decode_status(status);
        wait_set set;
        set.add_stream(out_fd, result.out);
        set.add_stream(err_fd, result.err);
        int timeout = poll_slice_ms;
        if (!streams_open) {
            if (pidfd) {
                set.add_exit(pidfd);
            } else {
                timeout = idle_ms;
                idle_ms = std::min(idle_ms * 2, poll_slice_ms);
            }
        }
        int rc = set.wait(timeout);
        if (rc < 0 && errno != EINTR) {
            int err = errno;
            kill_and_reap(pid);
            throw_os(err, "poll");
        }
        if (rc > 0) set.drain_ready();
        auto now = clock::now();
        if (now - last_check < std::chrono::milliseconds(poll_slice_ms)) continue;
        last_check = now;
        if (interrupted && interrupted()) {
            kill_and_reap(pid);
            throw_interrupted();
        }
    }
}

// /dev/null is opened here, not by the child: when it cannot be, the error
// names it (as the host's own subprocess does) instead of making the program
// look missing.
fd_guard open_null(int flags) {
    fd_guard fd(::open("/dev/null", flags | O_CLOEXEC));
    if (!fd) throw_os(errno, "cannot open /dev/null", "/dev/null");
    return fd;
}

// The child's standard streams as seen from the parent. Its standard input
// is /dev/null: a tool that asks a question reads end of input and fails on
// its own instead of waiting for good on the host's console. The child's
// ends are closed once it has its copies, so EOF arrives when it exits.
struct stream_plan {
    fd_guard in;
    fd_guard out_read, err_read;
    fd_guard out_write, err_write;

    explicit stream_plan(spawn_actions& fa) : in(open_null(O_RDONLY)) {
        check_spawn_call(posix_spawn_file_actions_adddup2(&fa.actions, in.get(), STDIN_FILENO),
                         "posix_spawn_file_actions_adddup2");
    }

    void add(stream_mode mode, int target, spawn_actions& fa) {
        fd_guard& read_end = target == STDOUT_FILENO ? out_read : err_read;
        fd_guard& write_end = target == STDOUT_FILENO ? out_write : err_write;
        if (mode == stream_mode::discard) {
            write_end = open_null(O_WRONLY);
            check_spawn_call(posix_spawn_file_actions_adddup2(&fa.actions, write_end.get(), target),
                             "posix_spawn_file_actions_adddup2");
        } else if (mode == stream_mode::capture) {
            int p[2];
#if defined(__APPLE__)
            if (::pipe(p) != 0) throw_os(errno, "pipe");
            ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
            ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
#else
            if (::pipe2(p, O_CLOEXEC) != 0) throw_os(errno, "pipe2");
#endif
            read_end.reset(p[0]);
            write_end.reset(p[1]);
            check_spawn_call(posix_spawn_file_actions_adddup2(&fa.actions, p[1], target),
                             "posix_spawn_file_actions_adddup2");
        }
    }
};

run_result run_argv(const std::vector<std::string>& argv, const run_options& opts) {
    check_argv(argv);
    spawn_actions fa;
    spawn_attr attr;
    set_child_signals(attr, 0);
    stream_plan streams(fa);
    streams.add(opts.out, STDOUT_FILENO, fa);
    streams.add(opts.err, STDERR_FILENO, fa);
    close_from_3(fa, attr);
    pid_t pid = spawn(argv, fa, attr);
    streams.in.reset();
    streams.out_write.reset();
    streams.err_write.reset();
    run_result result;
    result.returncode = wait_child(pid, streams.out_read, streams.err_read, result, opts.interrupted);
    return result;
}

// posix_spawn returns while the kernel is still loading the program, when
// its command line still reads empty. The id is handed out only once the
// command line can be checked against the argument vector (or the child
// has already ended), so an immediate state check does not see a stranger.
void wait_for_exec(pid_t pid) {
#if defined(__linux__)
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
    for (int i = 0; i < 2000; ++i) {
        fd_guard fd(::open(path, O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) return;
        char c;
        if (::read(fd.get(), &c, 1) != 0) return;  // readable, or gone
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            return;  // ended
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
#else
    (void)pid;
#endif
}

}  // namespace

run_result run(const std::vector<std::string>& argv, const run_options& opts) { return run_argv(argv, opts); }

run_result run_shell(const std::string& command_line, const run_options& opts) {
    return run_argv({"/bin/sh", "-c", command_line}, opts);
}

int start_detached(const std::vector<std::string>& argv) {
    check_argv(argv);
    spawn_actions fa;
    spawn_attr attr;
    set_child_signals(attr, POSIX_SPAWN_SETSID);
    // Never the starter's terminal: a child that set it up for its own keys
    // would leave it so, and would read what is typed there.
    fd_guard in = open_null(O_RDONLY);
    check_spawn_call(posix_spawn_file_actions_adddup2(&fa.actions, in.get(), STDIN_FILENO),
                     "posix_spawn_file_actions_adddup2");
    close_from_3(fa, attr);
    pid_t pid = spawn(argv, fa, attr);
    wait_for_exec(pid);
    return pid;
}

namespace {

enum class reap_outcome { reaped, running, gone };

// Reaps the ended child that `pidfd` pins, or without one the child `pid`.
// gone: no child to wait for any more (reaped elsewhere), so the set lets go
// of it; with the pidfd, a later child that reuses the id is never reaped.
reap_outcome reap_child(int pid, int pidfd) {
#if defined(__linux__)
    constexpr auto by_pidfd = static_cast<idtype_t>(3);  // P_PIDFD, Linux 5.4
    while (pidfd >= 0) {
        siginfo_t info{};
        if (::waitid(by_pidfd, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0)
            return info.si_pid != 0 ? reap_outcome::reaped : reap_outcome::running;
        if (errno == EINTR) continue;
        if (errno == EINVAL) break;  // a kernel without P_PIDFD: by id
        return reap_outcome::gone;
    }
#else
    (void)pidfd;
#endif
    for (;;) {
        int status;
        pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
        if (r == pid) return reap_outcome::reaped;
        if (r == 0) return reap_outcome::running;
        if (errno != EINTR) return reap_outcome::gone;
    }
}

}  // namespace

child_set::~child_set() {
    for (auto& [pid, fd] : children_)
        if (fd >= 0) ::close(fd);
}

void child_set::add(int pid) {
    fd_guard fd(detail::open_pidfd(pid));  // closed if the entry cannot be made
    std::lock_guard lock(mutex_);
    auto [it, fresh] = children_.emplace(pid, fd.get());
    if (!fresh) {
        if (it->second >= 0) ::close(it->second);
        it->second = fd.get();
    }
    fd.release();
}

void child_set::reap(long long pid) {
    std::lock_guard lock(mutex_);
    if (!valid_pid(pid)) return;
    auto it = children_.find(static_cast<int>(pid));
    if (it == children_.end() || reap_child(it->first, it->second) == reap_outcome::running) return;
    if (it->second >= 0) ::close(it->second);
    children_.erase(it);
}

void child_set::reap_all() {
    std::lock_guard lock(mutex_);
    std::vector<pollfd> fds;
    fds.reserve(children_.size());
    for (auto& [pid, fd] : children_)
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    // A pidfd reads ready once its process has ended.
    if (!fds.empty()) {
        while (::poll(fds.data(), static_cast<nfds_t>(fds.size()), 0) < 0 && errno == EINTR) {
        }
    }
    std::vector<int> ended;
    size_t at = 0;
    for (auto& [pid, fd] : children_) {
        bool ready = fd < 0 || (fds[at++].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (ready && reap_child(pid, fd) != reap_outcome::running) ended.push_back(pid);
    }
    for (int pid : ended) {
        auto it = children_.find(pid);
        if (it->second >= 0) ::close(it->second);
        children_.erase(it);
    }
}

size_t child_set::size() const {
    std::lock_guard lock(mutex_);
    return children_.size();
}

bool reap(long long pid) {
    if (!valid_pid(pid)) return false;
    for (;;) {
        int status;
        pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno == EINTR) continue;
        return false;  // still running, or not a child of this process
    }
}

}  // namespace quorvi::process

#endif  // !_WIN32
