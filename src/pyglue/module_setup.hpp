// A module's entry: the set-up every PYBIND11_MODULE runs first.
#pragma once

#include "pyglue.hpp"

namespace pyglue {

// The first call of every module's entry. Registers the one translation of
// native errors (errors.hpp) for the module, and makes the process title's
// area (process_title) when the first module of ours loads: that moves the
// environment strings, so it must happen while no thread of ours can be
// reading the environment.
void module_setup(py::module_& m);

}  // namespace pyglue
