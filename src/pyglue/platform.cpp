/*
 * Reads the host's platform names through Python at every call, with no caching.
 */
#include "platform.hpp"

namespace pyglue {

std::string platform_system() { return py::module_::import("platform").attr("system")().cast<std::string>(); }

std::string sys_platform() { return py::module_::import("sys").attr("platform").cast<std::string>(); }

}  // namespace pyglue
