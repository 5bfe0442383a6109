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

}  // namespace pyglue
