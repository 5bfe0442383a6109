// OnvifDevice and OnvifService: the SOAP client's device and the service
// objects whose attributes are the operations of the device description.
#include "c_text.hpp"
#include "call_errors.hpp"
#include "lenslink.hpp"
#include "masked_address.hpp"
#include "quorvi/http_client.hpp"
#include "quorvi/url.hpp"
#include "waits.hpp"

namespace lenslink {

namespace {

// Runs a native SOAP step with the GIL released; a signal handler's error
// wins when a signal cut the wait short, and soap::error leaves through the
// registered translation (SoapClientError).
template <class F>
auto soap_step(F&& f) {
    try {
        return pyglue::without_gil([&](pyglue::signal_poll& poll) { return f(poll.callback()); });
    } catch (const soap::unfit_text& e) {
        pyglue::raise_value_error(e.what());
    } catch (const std::invalid_argument& e) {
        // A request that does not fit its operation is a wrong type, not a wrong value.
        pyglue::raise_type_error(e.what());
    }
}

struct device_obj {
    std::shared_ptr<soap::device> dev;
};

struct service_obj {
    std::shared_ptr<soap::device> dev;
    std::string name;
    std::string address;
};

std::optional<std::string> optional_text(py::handle v) {
    if (v.is_none()) return std::nullopt;
    return py::str(v).cast<std::string>();
}

py::object make_service(device_obj& d, const char* name) {
    return py::cast(service_obj{d.dev, name, d.dev->address(name)});
}

const soap::operation_def& find_operation(const service_obj& s, const std::string& op) {
    const soap::service_def* svc = s.dev->description().service(s.name);
    const soap::operation_def* found = svc ? svc->find(op) : nullptr;
    if (!found) {
        PyErr_SetString(PyExc_AttributeError,
                        ("the " + s.name + " service has no operation '" + op + "'").c_str());
        throw py::error_already_set();
    }
    return *found;
}

py::object call_operation(const service_obj& s, const std::string& op, py::handle request) {
    find_operation(s, op);
    std::optional<soap::value> req;
    if (!request.is_none()) req = to_native(request);
    soap::value result = soap_step([&](const quorvi::http::cancel_check& cancelled) {
        return s.dev->call(s.name, s.address, op, req ? &*req : nullptr, cancelled);
    });
    // Records share the device's description, which outlives them.
    std::shared_ptr<const soap::schema> schema(s.dev, &s.dev->description());
    return to_python(result, schema);
}

}  // namespace

void register_soap_objects(py::module_& m) {
    py::class_<device_obj> device(m, "OnvifDevice");
    device
        .def(py::init([](py::object ip_address, py::object port, py::object user_name, py::object password,
                         py::object wsdl_dir) {
                 std::string host = py::str(ip_address);
                 std::string port_text = py::str(port);
                 // Checked before anything is sent: the credentials go to this host and port only.
                 if (!quorvi::url::valid_host(host))
                     pyglue::raise_value_error(
                         "not a host name or IP address: " +
                         py::repr(pyglue::masked_address(ip_address)).cast<std::string>());
                 if (!quorvi::url::valid_port(port_text))
                     pyglue::raise_value_error("not a port number: " + py::repr(port).cast<std::string>());
                 auto user = optional_text(user_name);
                 auto pass = optional_text(password);
                 std::string dir = pyglue::fs_path(wsdl_dir);
                 std::shared_ptr<const soap::schema> schema;
                 // A description that cannot be read is soap::schema_error: SoapClientError.
                 schema = soap::schema::load(dir);
                 // Sends no request of the caller's, so an invalid_argument here is a
                 // wrong value (ValueError by the registered translation), not a request
                 // that does not fit.
                 auto dev = pyglue::without_gil([&](pyglue::signal_poll& poll) {
                     return std::make_shared<soap::device>(host, port_text, user, pass, schema,
                                                           poll.callback());
                 });
                 return device_obj{std::move(dev)};
             }),
             arg("ip_address"), arg("port"), arg("user_name"), arg("password"), arg("wsdl_dir"))
        .def("create_devicemgmt_service", [](device_obj& d) { return make_service(d, "devicemgmt"); })
        .def("create_media_service", [](device_obj& d) { return make_service(d, "media"); })
        .def("create_media2_service", [](device_obj& d) { return make_service(d, "media2"); })
        .def("create_ptz_service", [](device_obj& d) { return make_service(d, "ptz"); });
    // The constructor takes the password.
    pyglue::hide_argument_values(device);

    py::class_<service_obj>(m, "OnvifService")
        .def_property_readonly("service_name", [](const service_obj& s) { return s.name; })
        .def(
            "create_type",
            [](const service_obj& s, const std::string& op) {
                const auto& def = find_operation(s, op);
                std::shared_ptr<const soap::schema> schema(s.dev, &s.dev->description());
                return new_record(schema, def.input);
            },
            arg("name"))
        .def("__getattr__", [](py::object self, const std::string& op) -> py::object {
            const auto& s = self.cast<const service_obj&>();
            find_operation(s, op);
            return py::cpp_function(
                [self, op](py::object request) {
                    return call_operation(self.cast<const service_obj&>(), op, request);
                },
                py::name(op.c_str()), arg("request") = py::none());
        });
}

}  // namespace lenslink
