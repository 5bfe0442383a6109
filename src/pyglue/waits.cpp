#include "waits.hpp"

#include <chrono>
#include <thread>

namespace pyglue {

namespace {

// This thread's innermost gil_release whose GIL is released now.
thread_local gil_release* current_release = nullptr;

// Readable without the GIL.
bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

[[noreturn]] void park() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// The finalization can begin between a check and the take that follows it;
// CPython then ends the thread inside the take with pthread_exit, whose
// unwind reaches our first frame here, where it stops for good. (Leaving a
// catch of that unwind other than by rethrowing would abort.)
void restore_or_park(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        park();
    }
}

PyGILState_STATE ensure_or_park() noexcept {
    try {
        return PyGILState_Ensure();
    } catch (...) {
        park();
    }
}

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

gil_release::gil_release()
    // With the GIL held, the interpreter finalizing means this is the
    // thread that finalizes it.
    : finalizer_(interpreter_finalizing()), outer_(current_release) {
    state_ = PyEval_SaveThread();
    current_release = this;
}

gil_release::~gil_release() {
    current_release = outer_;
    // The thread state of a thread that the finalization ends is freed
    // already: it is not touched again.
    if (!finalizer_ && interpreter_finalizing()) park();
    restore_or_park(state_);
}

gil_acquire::gil_acquire() : release_(current_release) {
    if (release_) {
        current_release = nullptr;
        if (!release_->finalizer_ && interpreter_finalizing()) park();
    }
    state_ = ensure_or_park();
}

gil_acquire::~gil_acquire() {
    PyGILState_Release(state_);
    current_release = release_;
}

py::object call_or_park(py::handle f, const py::tuple& args) {
    PyObject* result = nullptr;
    // Nothing of ours between this frame and the interpreter's may be
    // unwound: the call is the C API's, not pybind11's. Any other unwind
    // passes as it came.
    try {
        result = PyObject_Call(f.ptr(), args.ptr(), nullptr);
    } catch (...) {
        if (!interpreter_finalizing()) throw;
        park();
    }
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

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
    gil_acquire gil;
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
