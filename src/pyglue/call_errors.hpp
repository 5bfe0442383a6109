// What a call with wrong arguments says. pybind11 ends the TypeError of a call
// that fits none of a function's signatures with "Invoked with:" and every
// argument's repr, so a wrong call would show a password, or an address or
// row that carries one; the host's own functions name no argument value in
// such an error.
#pragma once

#include "pyglue.hpp"

namespace pyglue {

// Replaces each method of the pybind11 class `cls` (its __init__ included) by
// one that calls it with the same arguments and, when pybind11 refuses them,
// raises a new TypeError: pybind11's text up to "Invoked with", which names
// the function and the signatures it takes, then the types of the arguments
// given, never their values. Names, parameters and docstrings stay as help()
// showed them. Call it once the class's methods are all defined.
void hide_argument_values(py::handle cls);

}  // namespace pyglue
