// Blocking work without the GIL that stays interruptible: signal polls, a
// worker thread's stop flag, and calls run with the GIL released.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "pyglue.hpp"

namespace pyglue {

// Checks for a pending signal (or the thread's stop flag, below) while the
// GIL is released. Call operator() from the waiting thread (it takes the GIL
// briefly); it returns true once a signal handler raised, keeping that error.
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
                py::gil_scoped_release release;
                f(poll);
            }
            poll.rethrow();
        } else {
            std::optional<result_t> result;
            {
                py::gil_scoped_release release;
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
