// WS-Discovery: the engine's objects (QName, DiscoveredService,
// WsDiscoveryEngine), SocketAddressIn and WsDiscoveryClient.
#include "classes.hpp"
#include "lenslink.hpp"
#include "lists.hpp"
#include "quorvi/wsdiscovery.hpp"
#include "waits.hpp"

namespace lenslink {

namespace {

// Backs the Python QName. Equality and hashing both use the namespace and the local name together,
// so equal QNames hash alike and work as set members or dict keys.
struct qname_obj {
    std::string ns;
    std::string local;
};

struct engine_obj {
    // Each Python WsDiscoveryEngine owns exactly one engine, made with it and destroyed with it.
    std::unique_ptr<quorvi::wsd::engine> engine = std::make_unique<quorvi::wsd::engine>();
};

struct discovered_obj {
    quorvi::wsd::service service;
};

void register_discovery_engine(py::module_& m) {
    py::class_<qname_obj>(m, "QName")
        .def(py::init([](std::string ns, std::string local) {
                 return qname_obj{std::move(ns), std::move(local)};
             }),
             arg("namespace"), arg("localname"))
        .def_property_readonly("namespace", [](const qname_obj& q) { return q.ns; })
        .def_property_readonly("localname", [](const qname_obj& q) { return q.local; })
        .def("__eq__",
             [](const qname_obj& q, py::object other) -> py::object {
                 // Returning NotImplemented for a non-QName lets Python try the other operand's
                 // __eq__ and then fall back to identity, instead of raising.
                 if (!py::isinstance<qname_obj>(other))
                     return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 const auto& o = other.cast<const qname_obj&>();
                 return py::bool_(q.ns == o.ns && q.local == o.local);
             })
        .def("__hash__", [](const qname_obj& q) { return py::hash(py::make_tuple(q.ns, q.local)); })
        .def("__repr__", [](const qname_obj& q) { return "QName('{" + q.ns + "}" + q.local + "')"; });

    // No constructor is bound, so Python code cannot create one; DiscoveredService objects are
    // made only by search_services.
    py::class_<discovered_obj>(m, "DiscoveredService")
        .def("get_x_addrs", [](const discovered_obj& d) { return pyglue::text_list(d.service.xaddrs); })
        .def("get_types", [](const discovered_obj& d) { return pyglue::text_list(d.service.types); })
        .def("get_scopes", [](const discovered_obj& d) { return pyglue::text_list(d.service.scopes); })
        .def("get_epr", [](const discovered_obj& d) { return d.service.epr; })
        .def("__repr__", [](const discovered_obj& d) { return "<DiscoveredService " + d.service.epr + ">"; });

    // The engine's thread never touches Python objects; dropping the engine
    // stops it quietly.
    py::class_<engine_obj>(m, "WsDiscoveryEngine")
        .def(py::init<>())
        .def("start", [](engine_obj& e) { e.engine->start(); })
        .def("stop",
             [](engine_obj& e) { pyglue::without_gil([&](pyglue::signal_poll&) { e.engine->stop(); }); })
        .def(
            "search_services",
            [](engine_obj& e, py::iterable types) {
                // The types are converted while Python objects may still be touched. A non-QName
                // item therefore raises before the running check and before the search.
                std::vector<quorvi::wsd::qname> wanted;
                for (py::handle t : types) {
                    const auto& q = t.cast<const qname_obj&>();
                    wanted.push_back({q.ns, q.local});
                }
                // Checked here so that Python sees a RuntimeError rather than the logic_error the
                // engine throws when searching while stopped.
                if (!e.engine->running()) pyglue::raise_runtime_error("the discovery engine is not running");
                auto found = pyglue::without_gil(
                    [&](pyglue::signal_poll& poll) { return e.engine->search(wanted, poll.callback()); });
                py::list out;
                // Each found service is moved into its own DiscoveredService.
                for (auto& s : found) out.append(discovered_obj{std::move(s)});
                return out;
            },
            arg("types"));
}

// Behaves like an assert statement. Under -O (sys.flags.optimize > 0) nothing is checked;
// otherwise a falsy _wsd, such as None after dispose(), raises AssertionError.
void assert_engine(py::handle self) {
    bool optimized = py::module_::import("sys").attr("flags").attr("optimize").cast<int>() > 0;
    if (!optimized && !pyglue::truthy(self.attr("_wsd"))) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
}

// The client's C++ side: none; its state is Python attributes.
struct discovery_client {};

void register_discovery_client(py::module_& m) {
    // SocketAddressIn is a real data class: the host's decorator over a plain class.
    py::object builtins = py::module_::import("builtins");
    py::dict annotations;
    annotations["ip_address"] = builtins.attr("str");
    annotations["port"] = builtins.attr("int");
    py::dict members;
    members["__annotations__"] = annotations;
    // urlparse gives port None when a URL names no port, so such results get port 80 here.
    members["__post_init__"] = pyglue::plain_method("__post_init__", [](py::object self) {
        if (self.attr("port").is_none()) self.attr("port") = 80;
    });
    py::object address_cls = pyglue::plain_class(m, "SocketAddressIn", members);
    // dataclass builds __init__ from the two annotations in order, which is what lets search call
    // SocketAddressIn(host, port) positionally.
    m.attr("SocketAddressIn") = py::module_::import("dataclasses").attr("dataclass")(address_cls);

    // dynamic_attr lets each instance hold _service_type and _wsd as ordinary Python attributes.
    py::class_<discovery_client> cls(m, "WsDiscoveryClient", "Finds ONVIF cameras by WS-Discovery.",
                                     py::dynamic_attr());
    cls.def(py::init<>());
    cls.attr("NVT_NAMESPACE") = "http://www.onvif.org/ver10/network/wsdl";
    cls.attr("NVT_LOCALNAME") = "NetworkVideoTransmitter";
    pyglue::set_init(
        cls,
        [](py::object self) {
            self.attr("_service_type") =
                module_attr("QName")(self.attr("NVT_NAMESPACE"), self.attr("NVT_LOCALNAME"));
            // Each client makes and starts its own engine. It keeps running until dispose() stops
            // it.
            self.attr("_wsd") = module_attr("WsDiscoveryEngine")();
            self.attr("_wsd").attr("start")();
        },
        "Makes and starts the discovery engine, which runs until dispose().");
    cls.def(
        "search",
        [](py::object self) {
            // After dispose() _wsd is None, so this assertion fails. Under -O the check is
            // skipped, and the attribute lookup on None fails instead.
            assert_engine(self);
            py::list result;
            py::list types;
            types.append(self.attr("_service_type"));
            py::object services = self.attr("_wsd").attr("search_services")(types);
            py::object urlparse = py::module_::import("urllib.parse").attr("urlparse");
            py::object ipv4 = py::module_::import("ipaddress").attr("IPv4Address");
            for (py::handle service : services) {
                for (py::handle xaddr : service.attr("get_x_addrs")()) {
                    // An address that the URL reader refuses costs only itself,
                    // as one that names no IPv4 host does.
                    try {
                        py::object parsed = urlparse(xaddr);
                        py::object host = parsed.attr("hostname");
                        ipv4(host);
                        py::object port = parsed.attr("port");
                        result.append(module_attr("SocketAddressIn")(host, port));
                    } catch (py::error_already_set& e) {
                        // Errors that is_ordinary rejects are passed on; any other error skips
                        // only the current address.
                        if (!pyglue::is_ordinary(e)) throw;
                    }
                }
            }
            return result;
        },
        "One blocking search: a SocketAddressIn for each IPv4 transport address of each camera that "
        "answered.");
    cls.def(
        "dispose",
        [](py::object self) {
            assert_engine(self);
            // Stops first, then sets _wsd to None, so any later search or dispose call meets
            // assert_engine.
            self.attr("_wsd").attr("stop")();
            self.attr("_wsd") = py::none();
        },
        "Stops the discovery engine; the client cannot search afterwards.");
}

}  // namespace

void register_discovery(py::module_& m) {
    register_discovery_engine(m);
    register_discovery_client(m);
}

}  // namespace lenslink
