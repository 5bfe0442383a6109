// The steps Lenslink's methods share: the SOAP error check and the
// request of one operation through the device object.
#include "lenslink.hpp"

namespace lenslink {

py::module_ self_module() { return py::module_::import(module_name); }

py::object module_attr(const char* name) { return self_module().attr(name); }

bool is_soap_error(const py::error_already_set& e) { return e.matches(module_attr("SoapClientError")); }

py::object camera(py::handle self) { return self.attr("_onvif_camera"); }

// dict(to_plain(result))["Uri"], as the host would write it.
py::object uri_of_media_uri(py::handle result) {
    py::object plain = module_attr("to_plain")(result);
    py::dict d = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))(plain);
    return d[py::str("Uri")];
}

py::object request(py::handle service, const char* op) { return service.attr("create_type")(op); }

// Obtains a service object from the device object, makes the request for
// `op` with `fields` set in order, and sends it.
py::object send_request(py::handle self, const char* factory, const char* op,
                        std::initializer_list<std::pair<const char*, py::object>> fields) {
    py::object service = camera(self).attr(factory)();
    py::object req = request(service, op);
    for (const auto& [name, value] : fields) req.attr(name) = value;
    return service.attr(op)(req);
}

}  // namespace lenslink
