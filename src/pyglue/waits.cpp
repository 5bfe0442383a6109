#include "waits.hpp"

namespace pyglue {

namespace {

// The key of a thread's stop flag in its thread-state dict: that dict is the
// one place every module's copy of this code sees for the same thread.
constexpr const char* stop_flag_key = "quorvi.stop_flag";

// True once the calling thread's stop flag is set, with KeyboardInterrupt
// (or the flag's own error) as the pending error.
bool stop_requested() {
    PyObject* dict = PyThreadState_GetDict();
    PyObject* flag = dict ? PyDict_GetItemString(dict, stop_flag_key) : nullptr;
    if (!flag) return false;
    PyObject* set = PyObject_CallMethod(flag, "is_set", nullptr);
    if (!set) return true;
    int truth = PyObject_IsTrue(set);
    Py_DECREF(set);
    if (truth == 0) return false;
    if (truth > 0) PyErr_SetNone(PyExc_KeyboardInterrupt);
    return true;
}

}  // namespace

stop_flag_scope::stop_flag_scope(py::handle event) {
    PyObject* dict = PyThreadState_GetDict();
    if (!dict) pyglue::raise_runtime_error("no thread state to hold a stop flag");
    if (PyDict_SetItemString(dict, stop_flag_key, event.ptr()) != 0) throw py::error_already_set();
}

stop_flag_scope::~stop_flag_scope() {
    PyObject* dict = PyThreadState_GetDict();
    if (dict && PyDict_DelItemString(dict, stop_flag_key) != 0) PyErr_Clear();
}

bool signal_poll::operator()() {
    if (error_) return true;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0 || stop_requested()) {
        error_.emplace();
        return true;
    }
    return false;
}

void signal_poll::rethrow() {
    if (!error_) return;
    py::error_already_set e = std::move(*error_);
    error_.reset();
    e.restore();
    throw py::error_already_set();
}

}  // namespace pyglue
