// Whole-file reads through one descriptor.
#pragma once

#if !defined(_WIN32)

#include <fcntl.h>

#include <string>

namespace quorvi {

// Reads the file at `path` (relative to the directory descriptor `dir` when
// given) into `out`, up to its end: /proc files, whose size shows as 0, come
// whole. Returns 0, or the errno of the failed open or read (`out` then holds
// what was read before it).
int read_file(const char* path, std::string& out, int dir = AT_FDCWD);

}  // namespace quorvi

#endif
