// Whole-file reads through one descriptor, and lock files.
#pragma once

#if !defined(_WIN32)

#include <fcntl.h>

#include <string>

#include "quorvi/fd.hpp"
#include "quorvi/stop_check.hpp"

namespace quorvi {

// Reads the file at `path` (relative to the directory descriptor `dir` when
// given) into `out`, up to its end: /proc files, whose size shows as 0, come
// whole. Returns 0, or the errno of the failed open or read (`out` then holds
// what was read before it).
int read_file(const char* path, std::string& out, int dir = AT_FDCWD);

// Takes the exclusive lock (flock) of the file at `path`, created 0600 when
// missing, waiting while another descriptor holds it: other processes and
// other opens in this one. Returns 0 with the descriptor in `out` (the lock
// goes when it is closed), ECANCELED when `stop` ended the wait, or the errno
// of the failed open or lock.
int lock_file(const char* path, fd_guard& out, const stop_check& stop = {});

}  // namespace quorvi

#endif
