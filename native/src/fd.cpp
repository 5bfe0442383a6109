/*
 * Creates descriptors that are close-on-exec and non-blocking: Linux sets both flags at creation,
 * other systems set them with fcntl afterwards. wake_fd is a wake-up channel. On Linux it is one
 * eventfd that is both written and read. Elsewhere it is a pipe. notify makes the read end
 * readable, and drain empties it again.
 */
#if !defined(_WIN32)
#include "quorvi/fd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace quorvi {

namespace {

#if !defined(__linux__)
void set_cloexec_nonblock(int fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}
#endif

}  // namespace

fd_guard open_socket(int domain, int type, int protocol) {
#if defined(__linux__)
    return fd_guard(::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
#else
    fd_guard fd(::socket(domain, type, protocol));
    if (fd) set_cloexec_nonblock(fd.get());
    return fd;
#endif
}

wake_fd::wake_fd(const char* what) {
#if defined(__linux__)
    read_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!read_) throw std::system_error(errno, std::generic_category(), what);
#else
    int fds[2];
    if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), what);
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    set_cloexec_nonblock(fds[0]);
    set_cloexec_nonblock(fds[1]);
#endif
}

void wake_fd::notify() const {
#if defined(__linux__)
    std::uint64_t one = 1;
    // An eventfd write must carry an 8-byte value, which is added to its counter. The result is
    // ignored: a failed write on a full counter or pipe still leaves the read end readable.
    [[maybe_unused]] ssize_t n = ::write(read_.get(), &one, sizeof one);
#else
    char one = 1;
    [[maybe_unused]] ssize_t n = ::write(write_.get(), &one, 1);
#endif
}

void wake_fd::drain() const {
    char buf[64];
    // The loop ends once read returns 0 or fails, which it does at once on the non-blocking empty
    // descriptor. The 64-byte buffer also meets eventfd's 8-byte minimum read.
    while (::read(read_.get(), buf, sizeof buf) > 0) {
    }
}

}  // namespace quorvi

#endif  // !_WIN32
