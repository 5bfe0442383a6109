/*
 * Converts a Python port to an int with the host's __index__ rule and a 0–65535 range check.
 */
#include "socket_port.hpp"

namespace pyglue {

int socket_port(py::handle port) {
    auto index = py::reinterpret_steal<py::object>(PyNumber_Index(port.ptr()));
    if (!index) {
        PyErr_Clear();
        raise_type_error("'" + type_name(port) + "' object cannot be interpreted as an integer");
    }
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(index.ptr(), &overflow);
    // A long overflow and an out-of-range value such as -1 or 65536 both give this OverflowError.
    if (overflow != 0 || value < 0 || value > 65535) {
        raise(PyExc_OverflowError,
              py::reinterpret_borrow<py::object>(PyExc_OverflowError)("connect_ex(): port must be 0-65535."));
    }
    return static_cast<int>(value);
}

}  // namespace pyglue
