// The host's platform name and tag, read at each call.
#pragma once

#include <string>

#include "pyglue.hpp"

namespace pyglue {

// `platform.system()` and `sys.platform` of the host, read at each call.
std::string platform_system();
std::string sys_platform();

}  // namespace pyglue
