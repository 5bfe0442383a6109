// An address as debug lines print it: its user information masked.
#pragma once

#include "pyglue.hpp"

namespace pyglue {

// `address` as text for printing, its user information masked by the one
// rule of quorvi::url::mask_userinfo.
py::str masked_address(py::handle address);

}  // namespace pyglue
