// Blocking work without the GIL that stays interruptible: the GIL guards that
// hold at the interpreter's exit, signal polls, a worker thread's stop flag,
// and calls run with the GIL released.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "pyglue.hpp"

namespace pyglue {

// Every place where our code takes the GIL back goes through these guards.
// Once the interpreter finalizes, CPython (3.10 to 3.13) ends any other
// thread that takes the GIL with pthread_exit: a forced unwind that no
// noexcept frame (a GIL guard's destructor) or catch (...) of ours lets
// through, so the process would abort. Such a thread (a daemon thread inside
// a wait) is parked for good instead: it never runs Python or C++ again and
// the process ends without it, as CPython 3.14 does with it itself. The
// thread that finalizes takes the GIL as usual, so the main thread is never
// parked, and no other thread can meet the finalization while the
// interpreter still waits for it.

// Releases the GIL for its scope; made with the GIL held. Where the
// interpreter began to finalize meanwhile, the end of the scope parks the
// thread rather than taking the GIL back.
class gil_release {
public:
    gil_release();
    ~gil_release();
    gil_release(const gil_release&) = delete;
    gil_release& operator=(const gil_release&) = delete;

private:
    friend class gil_acquire;
    PyThreadState* state_;
    bool finalizer_;      // made by the thread that finalizes
    gil_release* outer_;  // this thread's enclosing release, if any
};

// Holds the GIL for its scope: inside a gil_release of this thread, it takes
// the GIL back for a moment (a signal poll, a callback into Python) and
// parks the thread instead where the release's would; anywhere else the
// thread holds the GIL already.
class gil_acquire {
public:
    gil_acquire();
    ~gil_acquire();
    gil_acquire(const gil_acquire&) = delete;
    gil_acquire& operator=(const gil_acquire&) = delete;

private:
    PyGILState_STATE state_;
    gil_release* release_;  // the release this acquire interrupts
};

// Calls Python's `f(*args)` from our frames where the call may wait with the
// GIL released inside Python (time.sleep, a lock, a future, a thread's start
// or join). A thread that the finalization ends in that wait is parked at
// this call instead of being unwound through the caller's frames.
py::object call_or_park(py::handle f, const py::tuple& args);

template <class... Args>
py::object waiting_call(py::handle f, Args&&... args) {
    return call_or_park(f, py::make_tuple(std::forward<Args>(args)...));
}

// Checks for a pending signal (or the thread's stop flag, below) while the
// GIL is released by a gil_release. Call operator() from the waiting thread
// (it takes the GIL briefly through a gil_acquire); it returns true once a
// signal handler raised, keeping that error.
// `rethrow()` (GIL held) raises it.
class signal_poll {
public:
    bool operator()();
    void rethrow();
    bool pending() const { return error_.has_value(); }
    // This poll as native/'s "polled about every 100 ms, true means stop"
    // callback; it must not outlive the poll.
    auto callback() {
        return [this] { return (*this)(); };
    }

private:
    std::optional<py::error_already_set> error_;
};

// Signals reach the main thread only. A worker thread that runs under a
// stop_flag_scope has its signal_poll waits, in every module, end with
// KeyboardInterrupt once its owner sets the flag (a threading.Event), as the
// main thread's waits end on Ctrl-C. Made and dropped on that thread, with
// the GIL held.
class stop_flag_scope {
public:
    explicit stop_flag_scope(py::handle event);
    ~stop_flag_scope();
    stop_flag_scope(const stop_flag_scope&) = delete;
    stop_flag_scope& operator=(const stop_flag_scope&) = delete;
};

// Runs `f` with the GIL released, polling for signals through a signal_poll
// passed to it; raises the signal handler's error afterwards.
template <class F>
auto without_gil(F&& f) {
    signal_poll poll;
    using result_t = decltype(f(poll));
    // A signal handler's error wins over whatever the interrupted wait threw.
    try {
        if constexpr (std::is_void_v<result_t>) {
            {
                gil_release release;
                f(poll);
            }
            poll.rethrow();
        } else {
            std::optional<result_t> result;
            {
                gil_release release;
                result.emplace(f(poll));
            }
            poll.rethrow();
            return std::move(*result);
        }
    } catch (const py::error_already_set&) {
        throw;
    } catch (...) {
        poll.rethrow();
        throw;
    }
}

// Runs one native call with the GIL released and signals polled. Its native
// errors pass as they are: a call site that needs another class catches them,
// the others reach the registered translation (errors.hpp) at the binding.
template <class F>
auto native_call(F&& f) {
    return without_gil([&](signal_poll&) { return f(); });
}

}  // namespace pyglue
