// Helpers shared by the sources of the process services.
#pragma once

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cstring>
#include <string>

#include "quorvi/process.hpp"

namespace quorvi::process::detail {

#if !defined(_WIN32)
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

#endif

[[noreturn]] inline void throw_os(int err, const std::string& what, const std::string& filename = {}) {
    error e(error::kind::os_error, what + ": " + std::strerror(err));
    e.err_no = err;
    e.filename = filename;
    throw e;
}

// A pidfd for `pid` (close-on-exec), or -1 where the kernel has none.
int open_pidfd(int pid);

// How stop_process() asks a process to end.
enum class stop_mode { terminate, terminate_continue, kill };

// Per platform: ask `pid` to end, or end it at once, after the checks that
// terminate() and kill() promise.
void stop_process(long long pid, stop_mode mode, const std::optional<std::vector<std::string>>& expected);

// Per platform: busy and total CPU time of the whole machine, in ticks.
void cpu_times(unsigned long long& busy, unsigned long long& total);

}  // namespace quorvi::process::detail
