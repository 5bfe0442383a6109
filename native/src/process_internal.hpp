// Helpers shared by the sources of the process services.
#pragma once

#include <cstring>
#include <string>

#include "quorvi/fd.hpp"
#include "quorvi/process.hpp"

namespace quorvi::process::detail {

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
void stop_process(long long pid, stop_mode mode, const std::optional<std::vector<std::string>>& expected,
                  command_match match);

// Per platform: busy and total CPU time of the whole machine, in ticks.
void cpu_times(unsigned long long& busy, unsigned long long& total);

}  // namespace quorvi::process::detail
