// The port of a socket address, checked as the host's socket module checks it.
#pragma once

#include "pyglue.hpp"

namespace pyglue {

// The port of a socket address as the host's socket module checks it: an
// integer of 0 to 65535 (TypeError, or OverflowError as connect_ex() says).
int socket_port(py::handle port);

}  // namespace pyglue
