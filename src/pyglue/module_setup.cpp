/*
 * Runs each module's shared set-up. It turns ordinary Python errors met while a module loads into
 * setup_error, whose text carries the "initialization failed: " prefix once. After pybind11 has
 * raised its ImportError from that text, setup_error's destructor chains the original error onto
 * it.
 */
#include "module_setup.hpp"

#include <string_view>

#include "errors.hpp"
#include "title.hpp"

namespace pyglue {

void module_setup(py::module_& m) {
    register_error_translators(m);
    process_title();
}

py::object import_name(const char* module, const char* name) {
    try {
        py::module_ m = py::module_::import(module);
        // A missing name is raised as ImportError here, so it takes the same setup_error path as a
        // failing import.
        if (!py::hasattr(m, name)) {
            py::object exc = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
                std::string("cannot import name '") + name + "' from '" + module + "'");
            raise(PyExc_ImportError, exc);
        }
        return m.attr(name);
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt, SystemExit and other errors outside Exception leave unwrapped.
        if (!is_ordinary(e)) throw;
        throw setup_error(std::move(e));
    }
}

namespace {

constexpr std::string_view setup_failed = "initialization failed";

}  // namespace

setup_error::setup_error(py::error_already_set cause) : cause_(std::move(cause)) {
    std::string reason = py::str(cause_.value()).cast<std::string>();
    if (!py::isinstance(cause_.value(), py::handle(PyExc_ImportError))) {
        // For example, ValueError("bad") becomes "ValueError: bad", while an ImportError keeps its
        // bare text.
        reason = type_name(cause_.value()) + ": " + reason;
    }
    std::string prefix = std::string(setup_failed) + ": ";
    // The rfind at position 0 tests for the prefix, so a reason of "initialization failed: X" from
    // another of our modules is not prefixed twice.
    message_ = reason.rfind(prefix, 0) == 0 ? reason : prefix + reason;
}

setup_error::~setup_error() {
    // Runs where pybind11's entry dropped this after setting its ImportError,
    // with the GIL held; anywhere else the pending error, if any, is another.
    if (!Py_IsInitialized() || !PyGILState_Check() || !PyErr_Occurred()) return;
    try {
        py::error_already_set pending;
        try {
            PyObject* raised = pending.value().ptr();
            auto had_cause = py::reinterpret_steal<py::object>(PyException_GetCause(raised));
            // Acts only on an ImportError of exactly that type, with no cause yet and with this
            // message. Any other pending error is left alone.
            if (Py_TYPE(raised) == reinterpret_cast<PyTypeObject*>(PyExc_ImportError) && !had_cause &&
                py::str(py::handle(raised)).cast<std::string>() == message_) {
                py::object cause = cause_.value();
                // The cause gets the saved traceback only when it has none of its own.
                if (cause_.trace() && py::getattr(cause, "__traceback__", py::none()).is_none()) {
                    PyException_SetTraceback(cause.ptr(), cause_.trace().ptr());
                }
                // Each setter steals a reference, so each call gets its own inc_ref.
                PyException_SetCause(raised, cause.inc_ref().ptr());
                PyException_SetContext(raised, cause.inc_ref().ptr());
            }
        } catch (...) {
            // The error stays as pybind11 raised it.
        }
        // Constructing pending fetched and cleared the error, so restore must put it back, changed
        // or not.
        pending.restore();
    } catch (...) {
        // A destructor must not throw.
    }
}

}  // namespace pyglue
