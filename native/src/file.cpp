#include "quorvi/file.hpp"

#if !defined(_WIN32)

#include <cerrno>

#include "quorvi/fd.hpp"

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

}  // namespace quorvi

#endif
