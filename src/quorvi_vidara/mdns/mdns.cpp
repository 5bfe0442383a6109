// quorvi_vidara.mdns: the class MDNS, which picks this machine's device number
// and announces port 443 by mDNS, and the responder it drives (Responder,
// ResponderCore, ServiceRecord) over the native engine in quorvi/mdns.hpp.
//
// The responder's work runs as coroutines on the host's asyncio event loop.
// They are C++ objects that speak the coroutine protocol (send/throw/close);
// a wait for the native thread is an asyncio future that a reader on the
// operation's descriptor completes, so the loop's thread never blocks.
#include "quorvi/mdns.hpp"

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "coroutine.hpp"
#include "errors.hpp"
#include "pyglue.hpp"
#include "quorvi/ascii.hpp"
#include "quorvi/dns.hpp"

namespace {

namespace dns = quorvi::dns;
namespace native = quorvi::mdns;

constexpr const char* service_type = "_http._tcp.local.";
constexpr const char* instance_prefix = "Quorvi Vidara ";
constexpr const char* instance_suffix = "._http._tcp.local.";
constexpr const char* host_suffix = "-vidara-quorvi.local.";
constexpr const char* device_suffix = "-vidara-quorvi";
// Seconds: each query's time-out, and the listening time of the browse that
// starts a probe.
constexpr double query_timeout = 2.0;
constexpr int highest_probed = 99;
// Seconds a waited-for loop may be seen not running before the wait gives up.
constexpr double loop_idle_limit = 1.0;

py::module_ self_module() { return py::module_::import("quorvi_vidara.mdns"); }

std::string text_of(py::handle n) { return py::str(n).cast<std::string>(); }

py::str instance_name(py::handle n) { return py::str(instance_prefix + text_of(n) + instance_suffix); }

// ---- coroutines over native operations ----

using pyglue::await_on;
using pyglue::finish_with;
using pyglue::make_coroutine;
using pyglue::truthy;

// A future of the running loop that completes once `op` is done. The reader
// holds the operation, so its descriptor lives as long as the reader.
py::object future_of(const native::op_ptr& op) { return pyglue::future_on_readable(op->fd(), op); }

// Starts a native operation when the coroutine first runs and waits for it.
class operation_body : public pyglue::coroutine_body {
public:
    using start_fn = std::function<native::op_ptr()>;
    using result_fn = std::function<py::object(const native::operation&)>;

    operation_body(start_fn start, result_fn result) : start_(std::move(start)), result_(std::move(result)) {}

    pyglue::coroutine_step resume(py::object) override {
        if (!op_) {
            op_ = start_();
            if (!op_->done()) return await_on(future_of(op_));
        }
        return finish_with(result_(*op_));
    }

private:
    start_fn start_;
    result_fn result_;
    native::op_ptr op_;
};

void raise_if_failed(const native::operation& op) {
    std::string error = op.error();
    if (!error.empty()) pyglue::raise_runtime_error(error);
}

py::object none_result(const native::operation& op) {
    raise_if_failed(op);
    return py::none();
}

// ---- responder classes ----

using core_ptr = std::shared_ptr<native::responder>;

native::milliseconds to_ms(py::handle seconds) {
    double s = py::float_(py::reinterpret_borrow<py::object>(seconds)).cast<double>();
    if (std::isnan(s) || s < 0)
        pyglue::raise_value_error("time-out must be a non-negative number of seconds");
    s = std::min(s, 3600.0);
    return native::milliseconds(static_cast<long>(std::llround(s * 1000)));
}

dns::name to_name(const std::string& text) {
    try {
        return dns::parse_name(text);
    } catch (const std::invalid_argument& e) {
        pyglue::raise_value_error(std::string("bad mDNS name '") + text + "': " + e.what());
    }
}

std::string text_arg(py::handle obj, const char* what) {
    if (!PyUnicode_Check(obj.ptr()))
        pyglue::raise_type_error(std::string(what) + " must be text, not " + pyglue::type_name(obj));
    return obj.cast<std::string>();
}

core_ptr core_of(py::handle obj) {
    try {
        return obj.cast<core_ptr>();
    } catch (const py::cast_error&) {
        pyglue::raise_type_error("expected the responder's core (ResponderCore), got " +
                                 pyglue::type_name(obj));
    }
}

// A service record: type and instance name, and for a registration its
// addresses, port, TXT properties and host name.
struct service_record {
    dns::name type_name;
    dns::name instance;
    py::object type, name, addresses, port, properties, server;
};

service_record make_record(py::object type_, py::object name, py::object addresses, py::object port,
                           py::object properties, py::object server) {
    service_record rec;
    std::string type_text = text_arg(type_, "service type");
    std::string name_text = text_arg(name, "service name");
    std::string suffix = "." + type_text;
    if (name_text.size() <= suffix.size() ||
        !quorvi::ascii::iequals(std::string_view(name_text).substr(name_text.size() - suffix.size()), suffix))
        pyglue::raise_value_error("service name '" + name_text +
                                  "' must be an instance label followed by '." + type_text + "'");
    rec.type_name = to_name(type_text);
    rec.instance = rec.type_name;
    std::string label = name_text.substr(0, name_text.size() - suffix.size());
    try {
        rec.instance.insert(rec.instance.begin(), label);
        dns::check_name(rec.instance);
    } catch (const std::invalid_argument& e) {
        pyglue::raise_value_error("bad mDNS instance name '" + name_text + "': " + e.what());
    }
    rec.type = std::move(type_);
    rec.name = std::move(name);
    rec.addresses = std::move(addresses);
    rec.port = std::move(port);
    rec.properties = std::move(properties);
    rec.server = std::move(server);
    return rec;
}

std::string bytes_or_text(py::handle v) {
    if (PyBytes_Check(v.ptr())) return py::reinterpret_borrow<py::bytes>(v).cast<std::string>();
    return text_of(v);
}

std::vector<std::string> txt_entries(py::handle properties) {
    std::vector<std::string> out;
    if (properties.is_none()) return out;
    for (py::handle item : properties.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        std::string key = bytes_or_text(pair[0]);
        if (key.empty() || key.find('=') != std::string::npos)
            pyglue::raise_value_error("TXT key must be non-empty and free of '=': '" + key + "'");
        if (pair[1].is_none()) {
            out.push_back(key);
        } else {
            out.push_back(key + "=" + bytes_or_text(pair[1]));
        }
    }
    return out;
}

// The native form of a record handed for registration; every check happens
// here, on the calling thread.
native::service to_service(py::handle info) {
    const auto& rec = info.cast<const service_record&>();
    native::service s;
    s.type = rec.type_name;
    s.instance = rec.instance;
    py::object addresses = info.attr("addresses");
    if (!addresses.is_none()) {
        for (py::handle a : addresses) {
            if (!PyBytes_Check(a.ptr()) || PyBytes_Size(a.ptr()) != 4)
                pyglue::raise_value_error("mDNS announces IPv4 addresses only (4 bytes each)");
            std::string raw = py::reinterpret_borrow<py::bytes>(a).cast<std::string>();
            s.addresses.push_back({static_cast<uint8_t>(raw[0]), static_cast<uint8_t>(raw[1]),
                                   static_cast<uint8_t>(raw[2]), static_cast<uint8_t>(raw[3])});
        }
    }
    if (s.addresses.empty()) pyglue::raise_value_error("a registered service record needs an IPv4 address");
    py::object port = info.attr("port");
    if (!PyLong_Check(port.ptr())) pyglue::raise_type_error("service port must be an integer");
    long p = port.cast<long>();
    if (p < 0 || p > 65535) pyglue::raise_value_error("service port out of range: " + std::to_string(p));
    s.port = static_cast<uint16_t>(p);
    py::object server = info.attr("server");
    if (server.is_none()) pyglue::raise_value_error("a registered service record needs a host name");
    s.host = to_name(text_arg(server, "host name"));
    s.txt = txt_entries(info.attr("properties"));
    try {
        dns::make_txt(s.instance, s.txt, 0, false);
    } catch (const std::invalid_argument& e) {
        pyglue::raise_value_error(e.what());
    }
    return s;
}

py::object request(py::object self, py::object zc, py::object timeout) {
    core_ptr core = core_of(zc);
    dns::name instance = self.cast<const service_record&>().instance;
    auto ms = to_ms(timeout);
    return make_coroutine(
        std::make_unique<operation_body>([core, instance, ms] { return core->query(instance, ms); },
                                         [](const native::operation& op) -> py::object {
                                             raise_if_failed(op);
                                             return py::bool_(op.value() != 0);
                                         }));
}

py::object browse(core_ptr core, py::object type_, py::object timeout) {
    dns::name type = to_name(text_arg(type_, "service type"));
    auto ms = to_ms(timeout);
    return make_coroutine(
        std::make_unique<operation_body>([core, type, ms] { return core->browse(type, ms); },
                                         [](const native::operation& op) -> py::object {
                                             raise_if_failed(op);
                                             return py::int_(op.value());
                                         }));
}

// The responder the host's side sees: the core, and the coroutines that
// register, withdraw and close through it.
struct responder_facade {
    py::object core;
};

responder_facade make_responder() {
    return responder_facade{py::cast(std::make_shared<native::responder>())};
}

py::object register_record(py::object self, py::object info) {
    core_ptr core = core_of(self.attr("core"));
    auto svc = std::make_shared<native::service>(to_service(info));
    return make_coroutine(
        std::make_unique<operation_body>([core, svc] { return core->add_service(*svc); }, none_result));
}

py::object unregister_all(py::object self) {
    core_ptr core = core_of(self.attr("core"));
    return make_coroutine(
        std::make_unique<operation_body>([core] { return core->withdraw_all(); }, none_result));
}

py::object close_responder(py::object self) {
    core_ptr core = core_of(self.attr("core"));
    return make_coroutine(std::make_unique<operation_body>([core] { return core->close(); }, none_result));
}

// ---- MDNS ----

struct mdns_state {};

// The probe: one browse of the service type fills the cache, then the names
// of 1..99 are queried one after another and answered from it.
class discover_devices_body : public pyglue::coroutine_body {
public:
    discover_devices_body(py::object self, py::list found)
        : self_(std::move(self)), found_(std::move(found)) {}

    pyglue::coroutine_step resume(py::object sent) override {
        if (phase_ == phase::not_started) {
            phase_ = phase::browsing;
            py::object core = self_.attr("zeroconf").attr("core");
            return await_on(core.attr("async_browse")(self_.attr("mdns_service_type"), query_timeout));
        }
        // `sent`: the browse's count (not used), or whether number_ answered.
        if (phase_ == phase::querying && truthy(sent)) found_.append(number_);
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
    int number_ = 0;
};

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

// Submits `coro` to `loop` and waits for its result. The loop must run on
// another thread: on the calling thread's own running loop, or on a loop that
// stays stopped for loop_idle_limit, this raises RuntimeError instead of
// waiting forever.
py::object wait_on_loop(py::object loop, py::object coro) {
    py::module_ asyncio = py::module_::import("asyncio");
    if (!asyncio.attr("_get_running_loop")().is_none()) {
        coro.attr("close")();
        pyglue::raise_runtime_error(
            "MDNS blocks until the asyncio event loop has done the mDNS work, so that loop must run on "
            "another "
            "thread; it is running on the calling thread");
    }
    py::object future = asyncio.attr("run_coroutine_threadsafe")(coro, loop);
    py::object timeout_error = py::module_::import("concurrent.futures").attr("TimeoutError");
    py::object monotonic = py::module_::import("time").attr("monotonic");
    double idle_since = -1;
    for (;;) {
        try {
            return future.attr("result")(0.1);
        } catch (py::error_already_set& e) {
            if (!e.matches(timeout_error) || truthy(future.attr("done")())) throw;
        }
        if (truthy(loop.attr("is_running")())) {
            idle_since = -1;
            continue;
        }
        double now = monotonic().cast<double>();
        if (idle_since < 0) {
            idle_since = now;
        } else if (now - idle_since >= loop_idle_limit) {
            future.attr("cancel")();
            pyglue::raise_runtime_error(
                "MDNS needs the asyncio event loop of the calling thread running on another thread, but that "
                "loop "
                "is not running (gave up after 1 s)");
        }
    }
}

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
    if (truthy(self.attr("debug"))) {
        pyglue::print("[*] Registered MDNS service: " + name.cast<std::string>() + " on " + text_of(lan_ip) +
                      ":443");
        pyglue::print("[*] MDNS Hostname: https://" + text_of(n) + "-vidara-quorvi.local");
    }
    return py::none();
}

py::object get_or_assign_device_number(py::object self) {
    py::object config = self.attr("config");
    if (!config.attr("get_device_number")().is_none()) return config.attr("get_device_number")();
    py::object existing = self.attr("discover_existing_devices")();
    py::object n = self.attr("find_next_available_device_number")(existing);
    config.attr("store_device_number")(py::str(n));
    return py::int_(n);
}

py::list discover_existing_devices(py::object self) {
    py::list found;
    py::object coro = make_coroutine(std::make_unique<discover_devices_body>(self, found));
    py::object loop = py::module_::import("asyncio").attr("get_event_loop")();
    wait_on_loop(loop, coro);
    return found;
}

py::object find_next_available_device_number(py::object, py::object existing_devices) {
    py::object n = py::int_(1);
    py::object one = py::int_(1);
    for (;;) {
        int has = PySequence_Contains(existing_devices.ptr(), n.ptr());
        if (has < 0) throw py::error_already_set();
        if (has == 0) return n;
        n = n + one;
    }
}

void register_service(py::object self, py::object device_num, py::object instance_name) {
    py::module_ asyncio = py::module_::import("asyncio");
    py::object check = make_coroutine(std::make_unique<check_name_body>(self, instance_name));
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

PYBIND11_MODULE(mdns, m) {
    m.doc() = "mDNS advertisement: the device number and the announcement of port 443.";
    pyglue::register_error_translators(m);

    m.attr("GUID") = pyglue::import_name("quorvi_vidara.guid", "GUID");
    m.attr("Config") = pyglue::import_name("quorvi_vidara.config", "Config");
    m.attr("__version__") = pyglue::import_name("quorvi_vidara", "__version__");
    py::module_::import("asyncio");
    py::module_::import("socket");

    using py::arg;

    pyglue::register_coroutine_class(m);

    py::class_<native::responder, core_ptr>(m, "ResponderCore")
        .def("async_browse", &browse, arg("type_"), arg("timeout"),
             "Asks for every instance of a service type and listens for `timeout` seconds.");

    py::class_<service_record>(m, "ServiceRecord", py::dynamic_attr())
        .def(py::init(&make_record), arg("type_"), arg("name"), arg("addresses") = py::none(),
             arg("port") = py::none(), arg("properties") = py::none(), arg("server") = py::none())
        .def_readwrite("type", &service_record::type)
        .def_readwrite("name", &service_record::name)
        .def_readwrite("addresses", &service_record::addresses)
        .def_readwrite("port", &service_record::port)
        .def_readwrite("properties", &service_record::properties)
        .def_readwrite("server", &service_record::server)
        .def("async_request", &request, arg("zc"), arg("timeout"),
             "True when a device answers under this instance name within `timeout` seconds.");

    py::class_<responder_facade> responder(m, "Responder", py::dynamic_attr());
    responder.def(py::init(&make_responder))
        .def_readwrite("core", &responder_facade::core)
        .def("async_register_service", &register_record, arg("info"))
        .def("async_unregister_all_services", &unregister_all)
        .def("async_close", &close_responder);

    py::class_<mdns_state> cls(m, "MDNS", py::dynamic_attr());
    cls.def(py::init<>());
    pyglue::make_singleton(cls, "_instance");
    cls.attr("debug") = false;
    cls.attr("mdns_service_type") = service_type;
    py::cpp_function body(&mdns_init, py::name("_init"), py::is_method(cls), arg("config"), arg("lan_ip"),
                          arg("debug") = false);
    py::cpp_function signature([](py::object, py::object, py::object, py::object) {}, py::name("MDNS"),
                               arg("self"), arg("config"), arg("lan_ip"), arg("debug") = false);
    pyglue::set_guarded_init(cls, std::move(body), std::move(signature));
    cls.def("register_mdns", &register_mdns)
        .def("get_or_assign_device_number", &get_or_assign_device_number)
        .def("discover_existing_devices", &discover_existing_devices)
        .def("find_next_available_device_number", &find_next_available_device_number, arg("existing_devices"))
        .def("register_service", &register_service, arg("device_num"), arg("instance_name"))
        .def("unregister_service", &unregister_service);
    py::dict annotations;
    annotations["debug"] = py::module_::import("builtins").attr("bool");
    annotations["lan_ip"] =
        py::module_::import("typing").attr("Optional")[py::module_::import("builtins").attr("str")];
    annotations["zeroconf"] = responder;
    annotations["config"] = m.attr("Config");
    cls.attr("__annotations__") = annotations;
}
