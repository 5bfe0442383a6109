// Helpers shared by the sources of the process services.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

#if defined(__linux__)

// The reading of /proc that the table, states, signals, loads and the title
// share (process_table.cpp).

// error::kind::no_such_process or access_denied for `pid`.
[[noreturn]] void throw_kind(error::kind k, long long pid, int err = 0);
// The error for a failed reading or signal of `pid`: ENOENT and ESRCH as no
// such process, EACCES and EPERM as access denied, others as os_error.
[[noreturn]] void throw_for_errno(int err, long long pid, const char* what);

// "/proc/<pid>/<leaf>".
std::string proc_path(long long pid, const char* leaf);

// No such process for an id outside 1..INT_MAX.
void check_pid(long long pid);

// No such process unless the command line of `pid` matches `expected` under
// `match` and its real user is this process's effective user, both read
// through `dir` when given; nothing to check without `expected`.
void check_expected(long long pid, const std::optional<std::vector<std::string>>& expected,
                    command_match match, int dir = -1);

bool parse_u64(std::string_view text, unsigned long long& value);

// The fields of a /proc stat file after the command name, split at spaces.
std::vector<std::string_view> stat_fields(const std::string& stat);

#endif  // __linux__

}  // namespace quorvi::process::detail
