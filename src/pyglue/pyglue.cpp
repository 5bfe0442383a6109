/*
 * Small helpers for the Python boundary. Raising works by setting the Python error and then
 * throwing error_already_set, which pybind11 hands back to the interpreter.
 */
#include "pyglue.hpp"

#include <cstring>

namespace pyglue {

bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    // -1 means __bool__ or __len__ raised, and that error is thrown on.
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

std::string type_name(py::handle value) {
    return py::type::handle_of(value).attr("__name__").cast<std::string>();
}

void raise(py::handle type, py::object instance) {
    PyErr_SetObject(type.ptr(), instance.ptr());
    throw py::error_already_set();
}

void raise_value_error(const std::string& message) {
    raise(PyExc_ValueError, py::reinterpret_borrow<py::object>(PyExc_ValueError)(message));
}

void raise_type_error(const std::string& message) {
    raise(PyExc_TypeError, py::reinterpret_borrow<py::object>(PyExc_TypeError)(message));
}

void raise_runtime_error(const std::string& message) {
    raise(PyExc_RuntimeError, py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(message));
}

void raise_os_error(int err, std::optional<std::string> filename) {
    auto os_error = py::reinterpret_borrow<py::object>(PyExc_OSError);
    py::object exc =
        filename ? os_error(err, std::strerror(err), *filename) : os_error(err, std::strerror(err));
    raise(py::type::handle_of(exc), exc);
}

}  // namespace pyglue
