// Coroutines written in C++ for the host's asyncio event loop: objects that
// speak the coroutine protocol (send/throw/close, __await__) over a body
// that runs as a state machine, one step per await.
#pragma once

#include <memory>

#include "pyglue.hpp"

namespace pyglue {

// What a body's step did: awaits `value` (an awaitable) or finishes with
// `value` as the coroutine's result.
struct coroutine_step {
    bool finished;
    py::object value;
};

inline coroutine_step await_on(py::object awaitable) { return {false, std::move(awaitable)}; }
inline coroutine_step finish_with(py::object result) { return {true, std::move(result)}; }

// One coroutine body; `resume` runs up to its next await. `sent` is the
// result of the awaitable of the previous step (None on the first).
class coroutine_body {
public:
    virtual ~coroutine_body() = default;
    virtual coroutine_step resume(py::object sent) = 0;
    // The awaitable of the previous step raised `error` (being handled): a
    // body may go on from it; by default the error ends the coroutine.
    virtual coroutine_step fail(const py::error_already_set& error) {
        (void)error;
        throw;
    }
};

// Registers the coroutine class (NativeCoroutine, local to the module) in
// `m`; a module calls it once before make_coroutine.
void register_coroutine_class(py::module_& m);

// A new coroutine object over `body`.
py::object make_coroutine(std::unique_ptr<coroutine_body> body);

// A future of the running loop that completes once descriptor `fd` turns
// readable. The loop's reader holds `keep_alive` (the owner of the
// descriptor) as long as it watches the descriptor.
py::object future_on_readable(int fd, std::shared_ptr<const void> keep_alive);

// `coro` run as a task on `loop`, an event loop that runs on another thread,
// as asyncio.run_coroutine_threadsafe runs it; but a cancel never calls into
// a loop that has closed (asyncio's own does, from a concurrent.futures
// callback, which prints the loop's RuntimeError on standard error). Work
// that is not done when the submission goes (its wait was given up, by an
// interrupt or an error) is cancelled: it never runs on for nobody. Made,
// cancelled and dropped with the GIL held.
class loop_submission {
public:
    loop_submission(py::object coro, py::object loop);
    ~loop_submission();
    loop_submission(const loop_submission&) = delete;
    loop_submission& operator=(const loop_submission&) = delete;

    // The concurrent.futures.Future of the coroutine's result.
    const py::object& future() const { return future_; }
    // Marks the future cancelled and cancels the task on its loop. A loop
    // closed before the cancel runs drops the task unrun, and quietly.
    void cancel();

private:
    py::object loop_;
    py::object future_;
    std::shared_ptr<py::object> task_;  // set on the loop's thread; all use with the GIL held
};

}  // namespace pyglue
