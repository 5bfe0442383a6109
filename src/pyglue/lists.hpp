// New Python lists built from C++ values.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "pyglue.hpp"

namespace pyglue {

// New Python lists: of the given objects, and of texts.
py::list list_of(std::initializer_list<py::object> items);
py::list text_list(std::initializer_list<const char*> items);
py::list text_list(const std::vector<std::string>& items);

}  // namespace pyglue
