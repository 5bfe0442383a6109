// The process listing seen from Python, for bench/process_list.py: a list of
// (pid, command line or None) tuples, as psutil.process_iter(['pid', 'cmdline']) gives.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "quorvi/process.hpp"

namespace py = pybind11;

PYBIND11_MODULE(bench_process_list, m) {
    m.def("list_processes", [] {
        std::vector<quorvi::process::process_entry> table;
        {
            py::gil_scoped_release unlocked;
            table = quorvi::process::list_processes();
        }
        py::list out;
        for (auto& e : table) {
            py::object args = py::none();
            if (e.command_line) args = py::cast(*e.command_line);
            out.append(py::make_tuple(e.pid, std::move(args)));
        }
        return out;
    });
}
