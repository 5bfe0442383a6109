// Owned POSIX descriptors: a guard that closes one, sockets opened
// close-on-exec and non-blocking, and a wake-up descriptor for a thread that
// waits in poll().
#pragma once

#if !defined(_WIN32)

#include <unistd.h>

namespace quorvi {

// Closes a descriptor once; copying is deleted so no descriptor is closed twice.
class fd_guard {
public:
    fd_guard() = default;
    explicit fd_guard(int fd) : fd_(fd) {}
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    fd_guard(fd_guard&& o) noexcept : fd_(o.release()) {}
    fd_guard& operator=(fd_guard&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~fd_guard() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A socket that is close-on-exec and non-blocking from the start where the
// system allows it; an empty guard with errno set when it cannot be opened.
fd_guard open_socket(int domain, int type, int protocol = 0);

// Readable from notify() until drain(): an eventfd on Linux, a pipe
// elsewhere; close-on-exec and non-blocking.
class wake_fd {
public:
    // Throws std::system_error (errno, `what`) when no descriptor is left.
    explicit wake_fd(const char* what);
    int fd() const { return read_.get(); }
    void notify() const;
    void drain() const;

private:
    fd_guard read_;
    fd_guard write_;  // empty where one descriptor serves both ends
};

}  // namespace quorvi

#endif  // !_WIN32
