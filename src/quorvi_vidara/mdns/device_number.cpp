// The device number: taken from the host's Config, or chosen once by probing
// the network for the names of 1..99 and handed to Config to keep.
#include "coroutine.hpp"
#include "mdns.hpp"

namespace mdns {

namespace {

using pyglue::await_on;
using pyglue::finish_with;
using pyglue::truthy;

// The probe: one browse of the service type fills the cache, then the names
// of 1..99 are queried one after another and answered from it.
class discover_devices_body : public pyglue::coroutine_body {
public:
    discover_devices_body(py::object self, py::list found)
        : self_(std::move(self)), found_(std::move(found)) {}

    // The first resume starts the browse. Each later resume receives the result of the previous
    // await. Queries are numbered by pre-incrementing number_ from 0, so they ask for 1, 2, … 99,
    // strictly one after another. After the answer for 99 is recorded, number_ is 99 and the
    // coroutine finishes with None, after 99 queries in all.
    pyglue::coroutine_step resume(py::object sent) override {
        if (phase_ == phase::not_started) {
            phase_ = phase::browsing;
            py::object core = self_.attr("zeroconf").attr("core");
            return await_on(core.attr("async_browse")(self_.attr("mdns_service_type"), query_timeout));
        }
        // `sent`: the browse's count (not used), or whether number_ answered.
        if (phase_ == phase::querying && truthy(sent)) found_.append(number_);
        // Set only after the append test, so the browse's result, which arrives while phase_ is
        // still browsing, is never taken as an answer.
        phase_ = phase::querying;
        if (number_ >= highest_probed) return finish_with(py::none());
        ++number_;
        py::object info = self_module().attr("ServiceRecord")(self_.attr("mdns_service_type"),
                                                              instance_name(py::int_(number_)));
        return await_on(info.attr("async_request")(self_.attr("zeroconf").attr("core"), query_timeout));
    }

private:
    enum class phase { not_started, browsing, querying };
    py::object self_;
    py::list found_;
    phase phase_ = phase::not_started;
    // The number last queried, which is the number a truthy `sent` refers to; 0 before any query.
    int number_ = 0;
};

py::object get_or_assign_device_number(py::object self) {
    py::object config = self.attr("config");
    // get_device_number is called a second time for the returned value. A stored number comes back
    // as Config gives it, while a newly chosen one is returned as an int.
    if (!config.attr("get_device_number")().is_none()) return config.attr("get_device_number")();
    // The probe runs only when Config holds no number. The choice is stored as text.
    py::object existing = self.attr("discover_existing_devices")();
    py::object n = self.attr("find_next_available_device_number")(existing);
    config.attr("store_device_number")(py::str(n));
    return py::int_(n);
}

py::list discover_existing_devices(py::object self) {
    py::list found;
    py::object coro = discover_coroutine(self, found);
    py::object loop = py::module_::import("asyncio").attr("get_event_loop")();
    // Blocks until the coroutine has finished. The coroutine appends to `found` in place, so the
    // list is complete when the wait returns. Errors from the wait propagate and nothing is
    // returned.
    wait_on_loop(self, loop, coro);
    return found;
}

py::object find_next_available_device_number(py::object, py::object existing_devices) {
    py::object n = py::int_(1);
    py::object one = py::int_(1);
    for (;;) {
        // Uses Python `in`, so any container works. The call gives -1 when the test raises.
        // Example: [1, 2, 4] tests 1 and 2 as taken and returns 3; an empty sequence returns 1.
        int has = PySequence_Contains(existing_devices.ptr(), n.ptr());
        if (has < 0) throw py::error_already_set();
        if (has == 0) return n;
        n = n + one;
    }
}

}  // namespace

// Exported so that the registration can rerun the probe after losing a name.
py::object discover_coroutine(py::object self, py::list found) {
    return pyglue::make_coroutine(std::make_unique<discover_devices_body>(std::move(self), std::move(found)));
}

void register_device_number(py::class_<mdns_state>& cls) {
    cls.def("get_or_assign_device_number", &get_or_assign_device_number,
            "The stored device number, else the lowest one no device answers to, stored.")
        .def("discover_existing_devices", &discover_existing_devices,
             "The numbers 1 to 99 under which a device answers, asked one at a time on the thread's loop.")
        .def("find_next_available_device_number", &find_next_available_device_number,
             py::arg("existing_devices"), "The lowest number from 1 up that is not in `existing_devices`.");
}

}  // namespace mdns
