// The header every file of the modules and of src/pyglue includes: pybind11
// as `py`, and the few rules of the Python boundary that nearly every binding
// uses: the host's truth test, its error classes, what counts as an ordinary
// error, and printing through the host's `print`. Each other helper has a
// header of its own, one concept each:
//   module_setup.hpp    a module's entry: module_setup, import_name, setup_error
//   errors.hpp          the one translation of native errors
//   classes.hpp         singletons, installed __init__, plain classes
//   waits.hpp           signal_poll, stop_flag_scope, without_gil, native_call
//   title.hpp           the process's one title area
//   masked_address.hpp  an address as debug lines print it
//   socket_port.hpp     a socket address's port, as the socket module checks it
//   lists.hpp           new lists of objects and texts
//   platform.hpp        platform.system() and sys.platform
//   c_text.hpp          texts handed to the system as C strings (paths, host names)
//   call_errors.hpp     a wrong call's TypeError without argument values
//   process_glue.hpp    child processes as the host sees them
//   coroutine.hpp       C++ coroutines on the host's asyncio loop
//   supervision.hpp     what the tunnel and relay services share
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>

namespace py = pybind11;

namespace pyglue {

// Python's truth test of `value` (`if value:`); its errors pass.
bool truthy(py::handle value);

// An "ordinary" error: one that the host's `except Exception` would catch.
// KeyboardInterrupt and SystemExit are not.
bool is_ordinary(const py::error_already_set& e);

// `type(value).__name__`, as the host's error texts name a type.
std::string type_name(py::handle value);

// Raises an instance of the host's exception class `type` built from `args`.
[[noreturn]] void raise(py::handle type, py::object instance);
[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_type_error(const std::string& message);
[[noreturn]] void raise_runtime_error(const std::string& message);
// OSError(errno, strerror, filename): Python picks the subclass from errno.
[[noreturn]] void raise_os_error(int err, std::optional<std::string> filename = std::nullopt);

// Python's `print` on standard output.
template <class... Args>
void print(Args&&... args) {
    py::print(std::forward<Args>(args)...);
}

}  // namespace pyglue
