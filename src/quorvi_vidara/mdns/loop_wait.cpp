// The blocking wait for work submitted to the host's event loop.
#include "coroutine.hpp"
#include "mdns.hpp"
#include "waits.hpp"

namespace mdns {

namespace {
// Seconds a waited-for loop may be seen not running before the wait gives up.
constexpr double loop_idle_limit = 1.0;
}  // namespace

py::object wait_on_loop(py::handle self, py::object loop, py::object coro) {
    py::module_ asyncio = py::module_::import("asyncio");
    try {
        // A forked child has neither the responder's thread nor the loop's,
        // though the loop there still says it runs.
        check_responder_process(py::getattr(self, "zeroconf", py::none()));
    } catch (...) {
        coro.attr("close")();
        throw;
    }
    if (!asyncio.attr("_get_running_loop")().is_none()) {
        coro.attr("close")();
        pyglue::raise_runtime_error(
            "MDNS blocks until the asyncio event loop has done the mDNS work, so that loop must run on "
            "another "
            "thread; it is running on the calling thread");
    }
    pyglue::loop_submission submission(coro, loop);
    const py::object& future = submission.future();
    py::object timeout_error = py::module_::import("concurrent.futures").attr("TimeoutError");
    py::object monotonic = py::module_::import("time").attr("monotonic");
    double idle_since = -1;
    for (;;) {
        try {
            return pyglue::waiting_call(future.attr("result"), 0.1);
        } catch (py::error_already_set& e) {
            if (!e.matches(timeout_error) || pyglue::truthy(future.attr("done")())) throw;
        }
        if (pyglue::truthy(loop.attr("is_running")())) {
            idle_since = -1;
            continue;
        }
        double now = monotonic().cast<double>();
        if (idle_since < 0) {
            idle_since = now;
        } else if (now - idle_since >= loop_idle_limit) {
            submission.cancel();
            pyglue::raise_runtime_error(
                "MDNS needs the asyncio event loop of the calling thread running on another thread, but that "
                "loop "
                "is not running (gave up after 1 s)");
        }
    }
}

}  // namespace mdns
