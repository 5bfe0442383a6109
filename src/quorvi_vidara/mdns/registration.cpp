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

py::object make_record(py::object type, py::object instance_name, py::object addresses, py::dict properties,
                       py::handle device_num) {
    return self_module().attr("ServiceRecord")(
        type, instance_name, py::arg("addresses") = addresses, py::arg("port") = 443,
        py::arg("properties") = properties, py::arg("server") = py::str(text_of(device_num) + host_suffix));
}

// The record `info` under the number `n`: the same addresses, version and
// device identifier, the names and TXT properties of `n`.
py::object renumbered(py::handle info, py::handle n) {
    py::dict properties;
    for (auto item : py::reinterpret_borrow<py::dict>(info.attr("properties")))
        properties[item.first] = item.second;
    std::string text = text_of(n);
    properties["device_number"] = py::str(n);
    properties["device_name"] = text + device_suffix;
    properties["url"] = "https://" + text + "-vidara-quorvi.local";
    return make_record(info.attr("type"), instance_name(n), info.attr("addresses"), properties, n);
}

// The registration of a record. Another device that took the same number at
// the same moment may win the name while both probe for it: the loser then
// chooses the next free number by the probe of the device number, with the
// numbers it lost counted as taken, stores it through Config and registers
// under it, until a name is won or no number up to highest_probed + 1 is left.
class register_body : public pyglue::coroutine_body {
public:
    register_body(py::object self, py::object number, py::object info, py::object registration)
        : self_(std::move(self)),
          number_(std::move(number)),
          info_(std::move(info)),
          registration_(std::move(registration)) {}

    pyglue::coroutine_step resume(py::object) override {
        if (phase_ == phase::not_started) {
            phase_ = phase::registering;
            return await_on(std::move(registration_));
        }
        if (phase_ == phase::registering) return finish_with(py::none());
        // The probe has ended: found_ holds the numbers that answered.
        py::list taken = found_;
        for (py::handle n : lost_) {
            int has = PySequence_Contains(taken.ptr(), n.ptr());
            if (has < 0) throw py::error_already_set();
            if (has == 0) taken.append(n);
        }
        py::object n = self_.attr("find_next_available_device_number")(taken);
        if (n > py::int_(highest_probed + 1)) return finish_with(py::none());
        self_.attr("config").attr("store_device_number")(py::str(n));
        number_ = n;
        info_ = renumbered(info_, n);
        phase_ = phase::registering;
        return await_on(self_.attr("zeroconf").attr("async_register_service")(info_));
    }

    pyglue::coroutine_step fail(const py::error_already_set& error) override {
        if (phase_ != phase::registering || !error.matches(self_module().attr("ServiceNameConflict"))) throw;
        lost_.append(number_);
        found_ = py::list();
        phase_ = phase::probing;
        return await_on(discover_coroutine(self_, found_));
    }

private:
    enum class phase { not_started, registering, probing };
    py::object self_;
    py::object number_;
    py::object info_;
    py::object registration_;
    py::list lost_;
    py::list found_;
    phase phase_ = phase::not_started;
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
    if (truthy(wait_on_loop(self, loop, check))) {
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
    py::object info =
        make_record(self.attr("mdns_service_type"), instance_name, addresses, properties, device_num);
    py::object registration = self.attr("zeroconf").attr("async_register_service")(info);
    // Submitted without waiting: the outcome of the registration is not observed.
    asyncio.attr("run_coroutine_threadsafe")(
        pyglue::make_coroutine(std::make_unique<register_body>(self, device_num, info, registration)), loop);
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
