// Whole-file reads through one descriptor, and lock files.
#pragma once

#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <utility>

#include "quorvi/fd.hpp"
#include "quorvi/stop_check.hpp"

namespace quorvi {

// Reads the file at `path` (relative to the directory descriptor `dir` when
// given) into `out`, up to its end: /proc files, whose size shows as 0, come
// whole. Returns 0, or the errno of the failed open or read (`out` then holds
// what was read before it).
int read_file(const char* path, std::string& out, int dir = AT_FDCWD);

// An exclusive lock held through one descriptor, released when destroyed or
// reset. A process forked while it is held, or while lock_file waits for it,
// does not hold it: the child's copy of the descriptor is closed at the fork,
// so a child that lives on without exec never keeps the parent's turn.
class file_lock {
public:
    file_lock() = default;
    file_lock(const file_lock&) = delete;
    file_lock& operator=(const file_lock&) = delete;
    file_lock(file_lock&& o) noexcept : fd_(std::exchange(o.fd_, -1)), owner_(o.owner_) {}
    file_lock& operator=(file_lock&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
            owner_ = o.owner_;
        }
        return *this;
    }
    ~file_lock() { reset(); }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

private:
    friend int lock_file(const char* path, file_lock& out, const stop_check& stop);
    int fd_ = -1;
    pid_t owner_ = 0;
};

// Takes the exclusive lock (flock) of the regular file at `path`, created
// 0600 when missing, waiting while another descriptor holds it: other
// processes and other opens in this one. A symbolic link at `path` is not
// followed (ELOOP); anything else than a regular file there gives EINVAL.
// Releases what `out` held, then returns 0 with the lock in `out`, ECANCELED
// when `stop` ended the wait, or the errno of the failed open or lock.
int lock_file(const char* path, file_lock& out, const stop_check& stop = {});

}  // namespace quorvi

#endif
