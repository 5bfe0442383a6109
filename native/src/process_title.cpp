// This process's own title (Linux; macOS in process_mac.cpp, Windows in
// process_win.cpp).
#if defined(__linux__)

#include "quorvi/process_title.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "process_internal.hpp"
#include "quorvi/fd.hpp"
#include "quorvi/file.hpp"

extern char** environ;

namespace quorvi::process {

title_area::title_area() {
    std::string stat;
    if (read_file("/proc/self/stat", stat) != 0) return;
    auto fields = detail::stat_fields(stat);
    // arg_start, arg_end, env_start, env_end are fields 48 to 51 of stat(5);
    // `fields` starts at field 3.
    if (fields.size() < 49) return;
    unsigned long long arg_start, arg_end, env_start, env_end;
    if (!detail::parse_u64(fields[45], arg_start) || !detail::parse_u64(fields[46], arg_end) ||
        !detail::parse_u64(fields[47], env_start) || !detail::parse_u64(fields[48], env_end) ||
        arg_end <= arg_start)
        return;
    start_ = reinterpret_cast<char*>(arg_start);
    size_ = arg_size_ = static_cast<size_t>(arg_end - arg_start);
    if (env_start != arg_end || env_end <= env_start) return;
    // The environment strings sit right after the arguments: move the ones
    // still in use to the heap and take their space too. Each entry of
    // environ is replaced by one aligned store, so a reader sees the old
    // string or the copy, both intact until set() runs.
    char* env_lo = reinterpret_cast<char*>(env_start);
    char* env_hi = reinterpret_cast<char*>(env_end);
    for (char** e = environ; e && *e; ++e) {
        if (*e >= env_lo && *e < env_hi) {
            char* copy = ::strdup(*e);
            if (copy == nullptr) return;
            *e = copy;
        }
    }
    if (program_invocation_name >= start_ && program_invocation_name < env_hi) {
        char* copy = ::strdup(program_invocation_name);
        if (copy == nullptr) return;
        program_invocation_name = copy;
        const char* slash = std::strrchr(copy, '/');
        program_invocation_short_name = slash ? const_cast<char*>(slash + 1) : copy;
    }
    size_ = static_cast<size_t>(env_end - arg_start);
}

void title_area::set(const std::string& title) {
    std::string text = title.substr(0, title.find('\0'));
    std::lock_guard lock(mutex_);
    if (start_ != nullptr && size_ >= 2) {
        // When the last byte of the argument area is not NUL, the kernel shows
        // the text from its start up to the first NUL, so neither leftovers
        // nor padding appear in the command line.
        size_t n = std::min(text.size(), size_ - 1);
        std::memset(start_, 0, size_);
        std::memcpy(start_, text.data(), n);
        if (n + 1 < arg_size_) start_[arg_size_ - 1] = ' ';
    }
    // The name of the whole process (the main thread), whichever thread calls.
    fd_guard comm(::open("/proc/self/comm", O_WRONLY | O_CLOEXEC));
    std::string name = text.substr(0, 15);
    if (comm.get() < 0 || ::write(comm.get(), name.data(), name.size()) < 0)
        ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

}  // namespace quorvi::process

#endif  // __linux__
