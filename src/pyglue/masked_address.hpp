// An address as debug lines print it: its user information masked.
#pragma once

#include <string>
#include <string_view>

#include "pyglue.hpp"

namespace pyglue {

// `address` as text for printing, its user information masked by the one
// rule of quorvi::url::mask_userinfo.
py::str masked_address(py::handle address);

// The UTF-8 bytes of the text `text` with lone surrogates kept, for the
// native address readers (the delimiters they seek are ASCII), and such bytes
// back as text.
std::string address_bytes(py::handle text);
py::str address_text(std::string_view bytes);

}  // namespace pyglue
