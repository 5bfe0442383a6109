// onvif.lenslink: the ONVIF device client. Each concept registers itself
// from its own file (lenslink.hpp lists them); this file only calls them.
#include "lenslink.hpp"

#include "call_errors.hpp"
#include "module_setup.hpp"

PYBIND11_MODULE(lenslink, m) {
    pyglue::module_setup(m);
    m.doc() = "ONVIF device client: WS-Discovery of cameras and the operations on one camera.";
    py::object error = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "onvif.lenslink.SoapClientError",
        "The SOAP client's one error: transport failures, time-outs, HTTP errors, SOAP "
        "faults, unparsable answers and services the device does not offer.",
        PyExc_Exception, nullptr));
    if (!error) throw py::error_already_set();
    m.attr("SoapClientError") = error;

    lenslink::register_records(m);
    lenslink::register_soap_objects(m);

    py::class_<lenslink::camera_client> camera(
        m, "Lenslink", "One ONVIF camera: its identity, media and PTZ.", py::dynamic_attr());
    camera.def(py::init<>());
    lenslink::register_device(camera);
    lenslink::register_media(camera);
    lenslink::register_ptz(camera);
    // The constructor and the snapshot take the camera's password.
    pyglue::hide_argument_values(camera);

    lenslink::register_discovery(m);
}
