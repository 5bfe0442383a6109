// Lenslink's construction and the device's identity and media profiles.
#include "classes.hpp"
#include "lenslink.hpp"

namespace lenslink {

void register_device(py::class_<camera_client>& cls) {
    pyglue::set_init(
        cls,
        [](py::object self, py::object ip_address, py::object port, py::object user_name,
           py::object password) {
            // The service-description directory is "wsdl" beside the file of the module that
            // self_module() returns. It is found through os.path, so it follows wherever that
            // module is installed.
            py::object path = py::module_::import("os").attr("path");
            py::object here = path.attr("dirname")(path.attr("abspath")(self_module().attr("__file__")));
            self.attr("_wsdl_dir_path") = path.attr("join")(here, "wsdl");
            // _wsdl_dir_path is stored on self first, because the same value is then passed to
            // OnvifDevice.
            self.attr("_onvif_camera") = module_attr("OnvifDevice")(ip_address, port, user_name, password,
                                                                    self.attr("_wsdl_dir_path"));
        },
        arg("ip_address"), arg("port"), arg("user_name"), arg("password"),
        "Opens the camera's ONVIF device object with the service descriptions beside the module.");

    cls.def(
        "get_hostname",
        [](py::object self) {
            // Each call asks create_devicemgmt_service() for a new service object; nothing is
            // cached between calls.
            return camera(self).attr("create_devicemgmt_service")().attr("GetHostname")();
        },
        "The device's GetHostname answer.");
    cls.def(
        "get_device_information",
        [](py::object self) {
            return camera(self).attr("create_devicemgmt_service")().attr("GetDeviceInformation")();
        },
        "The device's GetDeviceInformation answer.");
    cls.def(
        "get_profile_tokens",
        [](py::object self) -> py::object {
            // Media2 is tried before Media. When catching_soap gives no value for one factory, the
            // next is tried, and if neither gives one, an empty list is returned instead of an
            // error.
            for (const char* factory : {"create_media2_service", "create_media_service"}) {
                auto tokens = catching_soap([&]() -> py::object {
                    py::object profiles = camera(self).attr(factory)().attr("GetProfiles")();
                    py::list out;
                    // Only each profile's token attribute is kept from the GetProfiles answer.
                    for (py::handle p : profiles) out.append(p.attr("token"));
                    return out;
                });
                if (tokens) return *tokens;
            }
            return py::list();
        },
        "The tokens of the media profiles, from Media2 or else Media, or the empty list.");
}

}  // namespace lenslink
