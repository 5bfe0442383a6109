/*
 * Builds new Python lists, appending in order: from given objects, or from C strings or
 * std::string values, each turned into a str.
 */
#include "lists.hpp"

namespace pyglue {

py::list list_of(std::initializer_list<py::object> items) {
    py::list out;
    for (const auto& item : items) out.append(item);
    return out;
}

py::list text_list(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* item : items) out.append(py::str(item));
    return out;
}

py::list text_list(const std::vector<std::string>& items) {
    py::list out;
    for (const auto& item : items) out.append(py::str(item));
    return out;
}

}  // namespace pyglue
