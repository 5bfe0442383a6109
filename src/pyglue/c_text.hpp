// Python texts handed to the system as C strings: file system paths and
// host names. A C string ends at its first NUL, so a text holding one is
// refused with the host's own error instead of being cut.
#pragma once

#include <string>

#include "pyglue.hpp"

namespace pyglue {

// os.fsencode(value): a text or path-like as the bytes the system sees,
// NULs kept (argument vectors check them where the child is started, and a
// command line compared with /proc must not raise).
std::string fs_encode(py::handle value);

// A path for a call that takes a C string, as open() and sqlite3.connect()
// take it: os.fspath, then the file system encoding (surrogate escapes give
// back the original bytes); ValueError "embedded null byte" for a NUL,
// TypeError for a value that is no text, bytes or path-like.
std::string fs_path(py::handle value);

// Bytes the system gave for a path as the host's text (os.fsdecode).
py::str fs_decode(const std::string& bytes);

// A host name as the host's socket module takes one for a connection (str as
// UTF-8, bytes or bytearray as they are): TypeError "host name must not
// contain null character" for a NUL.
std::string host_name(py::handle host);

}  // namespace pyglue
