// The announcement: the own-name check, the record of port 443 handed to the
// responder, and its withdrawal.
#include "coroutine.hpp"
#include "mdns.hpp"

namespace mdns {

namespace {

using pyglue::await_on;
using pyglue::finish_with;
using pyglue::truthy;

// Whether a device answers under one instance name.
class check_name_body : public pyglue::coroutine_body {
public:
    check_name_body(py::object self, py::object name) : self_(std::move(self)), name_(std::move(name)) {}

    pyglue::coroutine_step resume(py::object sent) override {
        if (started_) return finish_with(sent);
        started_ = true;
        py::object info = self_module().attr("ServiceRecord")(self_.attr("mdns_service_type"), name_);
        return await_on(info.attr("async_request")(self_.attr("zeroconf").attr("core"), query_timeout));
    }

private:
    py::object self_;
    py::object name_;
    bool started_ = false;
};

void register_service(py::object self, py::object device_num, py::object instance_name) {
    py::module_ asyncio = py::module_::import("asyncio");
    py::object check = pyglue::make_coroutine(std::make_unique<check_name_body>(self, instance_name));
    py::object loop;
    try {
        loop = asyncio.attr("get_event_loop")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        loop = asyncio.attr("new_event_loop")();
        asyncio.attr("set_event_loop")(loop);
    }
    if (truthy(wait_on_loop(loop, check))) {
        if (truthy(self.attr("debug")))
            pyglue::print("[*] MDNS service already registered. Skipping registration.");
        return;
    }
    py::module_ mod = self_module();
    py::list addresses;
    addresses.append(py::module_::import("socket").attr("inet_aton")(self.attr("lan_ip")));
    std::string n = text_of(device_num);
    py::dict properties;
    properties["path"] = "/";
    properties["version"] = mod.attr("__version__");
    properties["device_number"] = py::str(device_num);
    properties["device_id"] = mod.attr("GUID").attr("get_instance")().attr("id")();
    properties["device_name"] = n + device_suffix;
    properties["url"] = "https://" + n + "-vidara-quorvi.local";
    py::str server(n + host_suffix);
    py::object info = mod.attr("ServiceRecord")(
        self.attr("mdns_service_type"), instance_name, py::arg("addresses") = addresses,
        py::arg("port") = 443, py::arg("properties") = properties, py::arg("server") = server);
    py::object registration = self.attr("zeroconf").attr("async_register_service")(info);
    // Submitted without waiting: the outcome of the registration is not observed.
    asyncio.attr("run_coroutine_threadsafe")(registration, loop);
}

void unregister_service(py::object self) {
    py::object create_task = py::module_::import("asyncio").attr("create_task");
    py::object responder = self.attr("zeroconf");
    create_task(responder.attr("async_unregister_all_services")());
    create_task(responder.attr("async_close")());
    pyglue::print("[*] MDNS service unregistered");
}

}  // namespace

void register_registration(py::class_<mdns_state>& cls) {
    using py::arg;
    cls.def("register_service", &register_service, arg("device_num"), arg("instance_name"),
            "Announces this machine under `instance_name` unless a device answers to it already.")
        .def("unregister_service", &unregister_service,
             "Schedules the withdrawal of the announcements and the responder's close on the running loop.");
}

}  // namespace mdns
