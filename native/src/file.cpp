#include "quorvi/file.hpp"

#if !defined(_WIN32)

#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <thread>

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

int lock_file(const char* path, fd_guard& out, const stop_check& stop) {
    fd_guard fd(::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return errno;
    auto next_check = std::chrono::steady_clock::now();
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return errno;
        auto now = std::chrono::steady_clock::now();
        if (stop && now >= next_check) {
            if (stop()) return ECANCELED;
            next_check = now + std::chrono::milliseconds(100);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    out = std::move(fd);
    return 0;
}

}  // namespace quorvi

#endif
