// quorvi_vidara.mdns: the class MDNS, which picks this machine's device number
// and announces port 443 by mDNS through the responder of responder.cpp
// (Responder, ResponderCore, ServiceRecord over the native engine in
// quorvi/mdns.hpp). Here: the construction and register_mdns, which takes
// the number (device_number.cpp) and announces it (registration.cpp), in the
// order the class lists its operations.
//
// The responder's work runs as coroutines on the host's asyncio event loop;
// the calling thread waits for them in wait_on_loop (loop_wait.cpp).
#include "mdns.hpp"

#include "classes.hpp"
#include "coroutine.hpp"
#include "module_setup.hpp"

namespace mdns {

namespace {

constexpr const char* instance_prefix = "Quorvi Vidara ";
constexpr const char* instance_suffix = "._http._tcp.local.";

void mdns_init(py::object self, py::object config, py::object lan_ip, py::object debug) {
    self.attr("debug") = debug;
    self.attr("lan_ip") = lan_ip;
    self.attr("zeroconf") = self_module().attr("Responder")();
    self.attr("config") = config;
    self.attr("_initialized") = true;
    pyglue::print("[*] MDNS service initialized");
}

py::object register_mdns(py::object self) {
    py::object lan_ip = self.attr("lan_ip");
    if (lan_ip.is_none()) return py::none();
    py::object n = self.attr("get_or_assign_device_number")();
    py::str name = instance_name(n);
    self.attr("register_service")(n, name);
    if (pyglue::truthy(self.attr("debug"))) {
        pyglue::print("[*] Registered MDNS service: " + name.cast<std::string>() + " on " + text_of(lan_ip) +
                      ":443");
        pyglue::print("[*] MDNS Hostname: https://" + text_of(n) + "-vidara-quorvi.local");
    }
    return py::none();
}

}  // namespace

py::module_ self_module() { return py::module_::import("quorvi_vidara.mdns"); }

std::string text_of(py::handle n) { return py::str(n).cast<std::string>(); }

py::str instance_name(py::handle n) { return py::str(instance_prefix + text_of(n) + instance_suffix); }

}  // namespace mdns

PYBIND11_MODULE(mdns, m) {
    pyglue::module_setup(m);
    m.doc() = "mDNS advertisement: the device number and the announcement of port 443.";

    m.attr("GUID") = pyglue::import_name("quorvi_vidara.guid", "GUID");
    m.attr("Config") = pyglue::import_name("quorvi_vidara.config", "Config");
    m.attr("__version__") = pyglue::import_name("quorvi_vidara", "__version__");
    py::module_::import("asyncio");
    py::module_::import("socket");

    using py::arg;

    pyglue::register_coroutine_class(m);
    mdns::register_responder(m);

    py::class_<mdns_state> cls(m, "MDNS", "The mDNS announcement of this machine, one per process.",
                               py::dynamic_attr());
    cls.def(py::init<>());
    pyglue::make_singleton(cls, "_instance");
    cls.attr("debug") = false;
    cls.attr("mdns_service_type") = mdns::service_type;
    pyglue::set_guarded_init(cls, &mdns::mdns_init, arg("config"), arg("lan_ip"), arg("debug") = false,
                             "Sets up the process's announcer once; later constructions change nothing.");
    cls.def("register_mdns", &mdns::register_mdns,
            "Takes this machine's device number and announces port 443 under it; nothing without `lan_ip`.");
    mdns::register_device_number(cls);
    mdns::register_registration(cls);
    py::dict annotations;
    annotations["debug"] = py::module_::import("builtins").attr("bool");
    annotations["lan_ip"] =
        py::module_::import("typing").attr("Optional")[py::module_::import("builtins").attr("str")];
    annotations["zeroconf"] = m.attr("Responder");
    annotations["config"] = m.attr("Config");
    cls.attr("__annotations__") = annotations;
}
