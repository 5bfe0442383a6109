// The host's view of child processes: subprocess-like runs and the host's
// error classes for the process services.
#pragma once

#include <stdexcept>

#include "c_text.hpp"
#include "pyglue.hpp"
#include "quorvi/process.hpp"

namespace pyglue {

enum class output { inherit, discard, capture_bytes, capture_text };

struct completed {
    int returncode = 0;
    py::object stdout_obj = py::none();  // bytes or str when captured, else None
    py::object stderr_obj = py::none();
};

// Runs the Python sequence of texts `args` to completion with the GIL
// released and signals polled. capture_text decodes as strict UTF-8 with
// "\r\n" and "\r" turned into "\n" (UnicodeDecodeError otherwise).
// Cannot start: OSError from errno (FileNotFoundError with the program as
// filename). check and a non-zero status: subprocess.CalledProcessError with
// cmd = list(args), output and stderr as captured.
completed run(py::handle args, bool check, output out, output err = output::inherit);

// The same through the system shell for one fixed command line; `cmd` of a
// CalledProcessError is the command line.
completed run_shell(const std::string& command_line, bool check, output out, output err = output::inherit);

// A Python sequence of texts or path-likes as an argument vector (os.fsencode).
std::vector<std::string> argument_vector(py::handle args);

// The host's int(value) as a process id for the process table; a value that
// is no number (such as '' or 'abc'), has no integer (an infinity) or is
// beyond the range of long long becomes -1, which names no process.
long long pid_value(py::handle value);

// The host's subprocess.CalledProcessError, looked up at each call, and
// whether `e` is one.
py::object called_process_error();
bool is_called_process_error(const py::error_already_set& e);

// Raises the host's class for a process-service error: ProcessLookupError
// (no such process), PermissionError (access denied), or OSError from errno
// (the subclass by errno, with the program as filename when there is one).
[[noreturn]] void raise_process_error(const quorvi::process::error& e);

}  // namespace pyglue
