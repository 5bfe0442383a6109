#include "supervision.hpp"

#include "quorvi/process.hpp"

namespace pyglue {

namespace {
quorvi::process::cpu_sampler& sampler() {
    static quorvi::process::cpu_sampler instance;
    return instance;
}
// Started with the module, so the first reading covers the time since the load.
[[maybe_unused]] const bool sampler_started = (sampler(), true);
}  // namespace

double load_mean() {
    double cpu = sampler().percent();
    double memory = quorvi::process::memory_percent();
    return (cpu + memory) / 2.0;
}

void monitor_loop(py::object self, const monitor_steps& steps) {
    print(steps.first_line);
    process_title().set(steps.title);
    bool previous = true;
    try {
        for (;;) {
            bool has_internet = truthy(self.attr("wayline").attr("check_internet_access")());
            py::object rows = self.attr("db").attr(steps.read_rows)();
            if (!has_internet && previous) {
                self.attr(steps.on_loss)(rows);
            } else if (has_internet && !previous) {
                self.attr(steps.on_restore)(rows);
            } else if (has_internet) {
                self.attr(steps.on_running)(rows);
            }
            previous = has_internet;
            py::module_::import("time").attr("sleep")(15);
        }
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) return;
        throw;
    }
}

}  // namespace pyglue
