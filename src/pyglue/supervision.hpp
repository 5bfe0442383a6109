// What the tunnel and relay services share: the load gate and the monitor
// loop over their recorded children.
#pragma once

#include "pyglue.hpp"

namespace pyglue {

// The mean of the machine's CPU load and memory load, in percent. The CPU
// reading does not wait: it is the use since the previous reading of this
// module's sampler (the first: since the module was loaded).
double load_mean();

// The names of one service's monitor: console line, process title, the store
// method that reads every row, and the service's three handlers.
struct monitor_steps {
    const char* first_line;
    const char* title;
    const char* read_rows;
    const char* on_loss;
    const char* on_restore;
    const char* on_running;
};

// Prints the first line, sets the process title, then repeats until an
// interrupt: check the internet through `self.wayline`, read the rows through
// `self.db`, call the handler for the change (lost, restored, still up; nothing
// while it stays down) and pause 15 s through the host's `time.sleep`. The
// internet counts as up before the first pass. KeyboardInterrupt ends the loop
// quietly; every other error passes.
void monitor_loop(py::object self, const monitor_steps& steps);

}  // namespace pyglue
