// The responder that MDNS drives, as the host's side sees it: Responder (the
// registration, withdrawal and closing), ResponderCore (queries and browses)
// and ServiceRecord, over the native engine in quorvi/mdns.hpp. Every
// operation is a coroutine for the host's event loop.
#include <unistd.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "coroutine.hpp"
#include "mdns.hpp"
#include "quorvi/ascii.hpp"
#include "quorvi/dns.hpp"
#include "quorvi/mdns.hpp"

namespace mdns {

namespace {

namespace dns = quorvi::dns;
namespace native = quorvi::mdns;

using pyglue::await_on;
using pyglue::finish_with;
using pyglue::make_coroutine;

// A future of the running loop that completes once `op` is done. The reader
// holds the operation, so its descriptor lives as long as the reader.
py::object future_of(const native::op_ptr& op) { return pyglue::future_on_readable(op->fd(), op); }

// Starts a native operation when the coroutine first runs and waits for it.
class operation_body : public pyglue::coroutine_body {
public:
    using start_fn = std::function<native::op_ptr()>;
    using result_fn = std::function<py::object(const native::operation&)>;

    // start_ runs only on the first resume, so building the coroutine starts no native work.
    // result_ turns the finished operation into the coroutine's value or an exception.
    operation_body(start_fn start, result_fn result) : start_(std::move(start)), result_(std::move(result)) {}

    // If the operation is already done right after starting, the result is produced in the same
    // step without any await. Otherwise the second resume comes once the readable-future
    // completes. The value sent in is ignored.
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
    // Null until the first resume. Holding it keeps the operation alive until result_ has read it.
    native::op_ptr op_;
};

// An empty error text means success. Any other text becomes a RuntimeError carrying that text.
void raise_if_failed(const native::operation& op) {
    std::string error = op.error();
    if (!error.empty()) pyglue::raise_runtime_error(error);
}

py::object none_result(const native::operation& op) {
    raise_if_failed(op);
    return py::none();
}

using core_ptr = std::shared_ptr<native::responder>;

// Seconds are rounded to the nearest millisecond. NaN and negative values are rejected, and
// anything above an hour is clamped. Examples: 2.0 gives 2000 ms, 0.0004 gives 0 ms, and 1e9 gives
// 3600000 ms. Ints are accepted through the float conversion.
native::milliseconds to_ms(py::handle seconds) {
    double s = py::float_(py::reinterpret_borrow<py::object>(seconds)).cast<double>();
    if (std::isnan(s) || s < 0)
        pyglue::raise_value_error("time-out must be a non-negative number of seconds");
    s = std::min(s, 3600.0);
    return native::milliseconds(static_cast<long>(std::llround(s * 1000)));
}

// Only str passes. Bytes or any other type raise TypeError rather than being coerced by pybind11's
// cast.
std::string text_arg(py::handle obj, const char* what) {
    if (!PyUnicode_Check(obj.ptr()))
        pyglue::raise_type_error(std::string(what) + " must be text, not " + pyglue::type_name(obj));
    return obj.cast<std::string>();
}

// ResponderCore is bound with a shared_ptr holder, so the cast yields a shared owner. The
// coroutine lambdas capture it, keeping the core alive while an operation runs.
core_ptr core_of(py::handle obj) {
    try {
        return obj.cast<core_ptr>();
    } catch (const py::cast_error&) {
        // pybind11 would say RuntimeError; an argument of the wrong type is a TypeError.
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

// Example: type "_http._tcp.local." and name "Quorvi Vidara 5._http._tcp.local." give the suffix
// "._http._tcp.local." and the label "Quorvi Vidara 5". The suffix test ignores case. A name no
// longer than the suffix is rejected, so the label is never empty.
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
    rec.type_name = dns::parse_name(type_text);
    // The label is inserted as one element in front of the parsed type, not parsed itself. Spaces
    // or dots in it therefore stay inside that single label.
    rec.instance = rec.type_name;
    rec.instance.insert(rec.instance.begin(), name_text.substr(0, name_text.size() - suffix.size()));
    // Checked after assembly, since the label comes straight from the caller.
    dns::check_name(rec.instance);
    // The Python values are kept as given and exposed read-write. to_service reads addresses,
    // port, properties and server through these attributes, so later assignments count. type_name
    // and instance are not recomputed when type or name is reassigned.
    rec.type = std::move(type_);
    rec.name = std::move(name);
    rec.addresses = std::move(addresses);
    rec.port = std::move(port);
    rec.properties = std::move(properties);
    rec.server = std::move(server);
    return rec;
}

// Bytes are taken raw; anything else goes through str(), so 5 becomes "5".
std::string bytes_or_text(py::handle v) {
    if (PyBytes_Check(v.ptr())) return py::reinterpret_borrow<py::bytes>(v).cast<std::string>();
    return text_of(v);
}

// Entries follow the order of items(). None properties give no entries. Example: {"path": "/",
// "flag": None} gives ["path=/", "flag"].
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
    // Raises a cast error when `info` is not a ServiceRecord.
    const auto& rec = info.cast<const service_record&>();
    native::service s;
    s.type = rec.type_name;
    s.instance = rec.instance;
    py::object addresses = info.attr("addresses");
    if (!addresses.is_none()) {
        for (py::handle a : addresses) {
            // Each address must be exactly four bytes, as socket.inet_aton returns. A dotted-quad
            // string is rejected.
            if (!PyBytes_Check(a.ptr()) || PyBytes_Size(a.ptr()) != 4)
                pyglue::raise_value_error("mDNS announces IPv4 addresses only (4 bytes each)");
            std::string raw = py::reinterpret_borrow<py::bytes>(a).cast<std::string>();
            s.addresses.push_back({static_cast<uint8_t>(raw[0]), static_cast<uint8_t>(raw[1]),
                                   static_cast<uint8_t>(raw[2]), static_cast<uint8_t>(raw[3])});
        }
    }
    // Also reached when addresses is None or empty.
    if (s.addresses.empty()) pyglue::raise_value_error("a registered service record needs an IPv4 address");
    py::object port = info.attr("port");
    if (!PyLong_Check(port.ptr())) pyglue::raise_type_error("service port must be an integer");
    long p = port.cast<long>();
    // The range is checked on the long before narrowing, so 65536 raises instead of wrapping to 0.
    if (p < 0 || p > 65535) pyglue::raise_value_error("service port out of range: " + std::to_string(p));
    s.port = static_cast<uint16_t>(p);
    py::object server = info.attr("server");
    if (server.is_none()) pyglue::raise_value_error("a registered service record needs a host name");
    // For example "5-vidara-quorvi.local.", as the registration builds it.
    s.host = dns::parse_name(text_arg(server, "host name"));
    s.txt = txt_entries(info.attr("properties"));
    // The encoded TXT data is discarded. The call is made so that entries which cannot be encoded
    // raise now, not later on the loop.
    dns::make_txt(s.instance, s.txt, 0, false);
    return s;
}

// The instance name and time-out are converted immediately, so bad arguments raise at the call,
// before anything is awaited. The coroutine's result is True when the operation's value is
// non-zero.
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

// The coroutine's result is the operation's value as an int. Parsing and time-out errors raise at
// the call.
py::object browse(core_ptr core, py::object type_, py::object timeout) {
    dns::name type = dns::parse_name(text_arg(type_, "service type"));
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
    // A Python object and read-write, so it can be replaced. core_of checks its type at each use.
    py::object core;
};

// Each Responder gets its own native responder, shared with Python through the core_ptr holder.
responder_facade make_responder() { return responder_facade{py::cast(native::responder::create())}; }

// The conflict case raises ServiceNameConflict with the engine's text, which the registration
// catches in order to renumber. Every other outcome goes through none_result.
py::object registered_result(const native::operation& op) {
    if (op.value() == native::name_conflict) {
        PyErr_SetString(self_module().attr("ServiceNameConflict").ptr(), op.error().c_str());
        throw py::error_already_set();
    }
    return none_result(op);
}

py::object register_record(py::object self, py::object info) {
    core_ptr core = core_of(self.attr("core"));
    // Converted and checked now, on the calling thread. The service is shared so the start
    // function can be copied and still outlive this call.
    auto svc = std::make_shared<native::service>(to_service(info));
    return make_coroutine(
        std::make_unique<operation_body>([core, svc] { return core->add_service(*svc); }, registered_result));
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

}  // namespace

// Only a native ResponderCore records an owner process. Any other core, or none, returns without a
// check.
void check_responder_process(py::handle responder) {
    py::object core = py::getattr(responder, "core", py::none());
    if (!py::isinstance<native::responder>(core)) return;  // a stand-in responder
    pid_t owner = core.cast<const native::responder&>().owner();
    // After a fork, getpid differs from the pid recorded by the responder.
    if (owner == ::getpid()) return;
    pyglue::raise_runtime_error("MDNS was set up in process " + std::to_string(owner) +
                                " and this process was forked from it: the mDNS responder and the "
                                "asyncio event loop run only in that process, so MDNS cannot be used here");
}

// ServiceNameConflict derives from RuntimeError, so handlers for RuntimeError catch it too.
void register_responder(py::module_& m) {
    using py::arg;

    // A name of the record is held by another device; raised by the
    // registration when the name is lost while probing for it.
    py::object conflict = py::reinterpret_steal<py::object>(
        PyErr_NewException("quorvi_vidara.mdns.ServiceNameConflict", PyExc_RuntimeError, nullptr));
    // PyErr_NewException returns null with the Python error already set.
    if (!conflict) throw py::error_already_set();
    m.attr("ServiceNameConflict") = conflict;

    // No constructor is bound. Cores come only from make_responder, with the shared_ptr holder
    // that core_of casts to.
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

    // The Responder constructor takes no arguments and builds a new native responder on each call.
    py::class_<responder_facade>(m, "Responder", py::dynamic_attr())
        .def(py::init(&make_responder))
        .def_readwrite("core", &responder_facade::core)
        .def("async_register_service", &register_record, arg("info"))
        .def("async_unregister_all_services", &unregister_all)
        .def("async_close", &close_responder);
}

}  // namespace mdns
