// The process's one title area, shared by every module of ours.
#pragma once

#include "pyglue.hpp"
#include "quorvi/process_title.hpp"

namespace pyglue {

// The process's one title area. Each module links its own copy of native/
// and of this code, so the object is kept in pybind11's shared data, which
// every module of ours in the process reads: the first caller makes it, all
// use it. module_setup, the first call of every module's entry, makes it
// when the first module loads, before any thread of ours runs.
// Call with the GIL held.
quorvi::process::title_area& process_title();

}  // namespace pyglue
