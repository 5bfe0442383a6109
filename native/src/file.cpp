#include "quorvi/file.hpp"

#if !defined(_WIN32)

#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvi {

int read_file(const char* path, std::string& out, int dir) {
    out.clear();
    fd_guard fd(::openat(dir, path, O_RDONLY | O_CLOEXEC));
    if (!fd) return errno;
    char buf[16384];
    for (;;) {
        ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got > 0) {
            out.append(buf, static_cast<size_t>(got));
        } else if (got == 0) {
            return 0;
        } else if (errno != EINTR) {
            return errno;
        }
    }
}

namespace {

// The descriptors of the lock files this process has open, held or waited
// for, for the fork handler: a child's copy of one would share its lock.
std::mutex held_mutex;
std::vector<int> held_fds;

void watch_forks() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::pthread_atfork([] { held_mutex.lock(); }, [] { held_mutex.unlock(); },
                         [] {
                             for (int fd : held_fds) ::close(fd);
                             held_fds.clear();
                             held_mutex.unlock();
                         });
    });
}

// Closes a descriptor of held_fds in the process that opened it.
void forget(int fd) {
    {
        std::lock_guard lock(held_mutex);
        std::erase(held_fds, fd);
    }
    ::close(fd);
}

}  // namespace

void file_lock::reset() {
    if (fd_ < 0) return;
    // In a forked child the descriptor was closed at the fork; its number may
    // name another file by now.
    if (owner_ == ::getpid()) forget(fd_);
    fd_ = -1;
}

int lock_file(const char* path, file_lock& out, const stop_check& stop) {
    watch_forks();
    out.reset();
    const pid_t opener = ::getpid();
    int fd = -1;
    {
        // Opened and listed at once, so no fork falls between the two.
        std::lock_guard lock(held_mutex);
        fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
        if (fd < 0) return errno;
        held_fds.push_back(fd);
    }
    struct stat st {};
    int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    auto next_check = std::chrono::steady_clock::now();
    while (err == 0) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            err = errno;
            break;
        }
        auto now = std::chrono::steady_clock::now();
        if (stop && now >= next_check) {
            const bool stopped = stop();
            // A signal handler forked and this is the child: its copy of the
            // descriptor was closed at the fork (the number may name another
            // file by now), so the child opens and waits afresh.
            if (::getpid() != opener) return stopped ? ECANCELED : lock_file(path, out, stop);
            if (stopped) {
                err = ECANCELED;
                break;
            }
            next_check = now + std::chrono::milliseconds(100);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (err != 0) {
        forget(fd);
        return err;
    }
    out.fd_ = fd;
    out.owner_ = ::getpid();
    return 0;
}

}  // namespace quorvi

#endif
