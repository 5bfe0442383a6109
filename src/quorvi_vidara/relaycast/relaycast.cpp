/*
 * Builds the relaycast module. It binds the database, Wayline and constant names as module
 * attributes, which module_attr reads at each call. It then assembles the Relaycast class from the
 * service, monitor and address parts and sets its annotations.
 */
#include "relaycast.hpp"

#include "call_errors.hpp"
#include "module_setup.hpp"
#include "pyglue.hpp"

PYBIND11_MODULE(relaycast, m) {
    pyglue::module_setup(m);
    m.doc() = "Stream relay: supervised ffmpeg children, their monitor loop and the relay address.";

    // These bindings must exist before any Relaycast method runs, since module_attr resolves them
    // by name on this module.
    m.attr("DB") = pyglue::import_name("quorvi_vidara.db", "DB");
    m.attr("CameraTableIndex") = pyglue::import_name("quorvi_vidara.db", "CameraTableIndex");
    m.attr("FFMPEGTableIndex") = pyglue::import_name("quorvi_vidara.db", "FFMPEGTableIndex");
    m.attr("Wayline") = pyglue::import_name("quorvi_vidara.wayline", "Wayline");
    m.attr("RTSP_SERVER_BASE_URL") = pyglue::import_name("quorvi_vidara.constants", "RTSP_SERVER_BASE_URL");

    py::class_<relaycast::relaycast_object> cls(
        m, "Relaycast", "The ffmpeg relays of the camera streams, one service per process.",
        py::dynamic_attr());
    relaycast::register_service(cls);
    relaycast::register_monitor(cls);
    relaycast::register_address(cls);
    // Source addresses and camera rows carry a camera's credentials.
    pyglue::hide_argument_values(cls);

    // The annotations point DEBUG, wayline and db at their types: bool and the imported classes.
    py::dict annotations;
    annotations["DEBUG"] = py::module_::import("builtins").attr("bool");
    annotations["wayline"] = m.attr("Wayline");
    annotations["db"] = m.attr("DB");
    cls.attr("__annotations__") = annotations;
}
