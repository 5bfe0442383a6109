#include "module_setup.hpp"

#include "errors.hpp"

namespace pyglue {

void module_setup(py::module_& m) {
    register_error_translators(m);
    process_title();
}

}  // namespace pyglue
