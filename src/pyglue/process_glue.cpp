/*
 * Runs child processes for the host in the manner of subprocess. run_native maps the output
 * choices to native stream modes and starts the child with the GIL released while a signal_poll
 * watches. Afterwards it raises any signal error, start failure or bad argument before building a
 * completed value. Captured output becomes bytes or decoded text, and a checked non-zero status
 * raises CalledProcessError. Process-service errors map to ProcessLookupError, PermissionError or
 * an errno-based OSError.
 */
#include "process_glue.hpp"

#include <cerrno>
#include <optional>
#include <stdexcept>

#include "waits.hpp"

namespace pyglue {

namespace proc = quorvi::process;

namespace {

proc::stream_mode native_mode(output o) {
    switch (o) {
        case output::inherit:
            return proc::stream_mode::inherit;
        case output::discard:
            return proc::stream_mode::discard;
        case output::capture_bytes:
        case output::capture_text:
            return proc::stream_mode::capture;
    }
    // Reached only for a value outside the enumerators.
    return proc::stream_mode::inherit;
}

py::object as_host_value(const std::string& data, output o) {
    if (o == output::capture_bytes) return py::bytes(data);
    // inherit and discard capture nothing, so they give None.
    if (o != output::capture_text) return py::none();
    // Python's own decoder raises the host's UnicodeDecodeError with position and reason.
    py::object text = py::bytes(data).attr("decode")("utf-8", "strict");
    // "\r\n" is replaced first, so "a\r\nb\rc" gives "a\nb\nc" rather than two newlines for the
    // pair.
    return text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
}

completed run_native(const std::function<proc::run_result(const proc::run_options&)>& start, py::handle cmd,
                     bool check, output out, output err) {
    proc::run_options opts;
    opts.out = native_mode(out);
    opts.err = native_mode(err);
    signal_poll poll;
    opts.interrupted = poll.callback();
    proc::run_result r;
    // Native failures are copied inside the GIL-free block and raised only after the GIL is back,
    // because building Python exceptions needs it.
    std::optional<proc::error> failure;
    std::optional<std::string> bad_argument;
    {
        gil_release release;
        try {
            r = start(opts);
        } catch (const proc::error& e) {
            failure = e;
        } catch (const std::invalid_argument& e) {
            bad_argument = e.what();
        }
    }
    poll.rethrow();  // the signal handler's error wins over the killed child's status
    if (failure) raise_process_error(*failure);
    if (bad_argument) raise_value_error(*bad_argument);
    completed c;
    c.returncode = r.returncode;
    // A failed check reports what was captured even when it cannot be decoded.
    if (check && r.returncode != 0) {
        // Raw bytes are stored first, so if a decode below raises, the error still carries the
        // undecoded output.
        py::object output_obj = out == output::capture_bytes || out == output::capture_text
                                    ? py::object(py::bytes(r.out))
                                    : py::object(py::none());
        py::object stderr_obj = err == output::capture_bytes || err == output::capture_text
                                    ? py::object(py::bytes(r.err))
                                    : py::object(py::none());
        // If stdout decodes but stderr does not, output stays text and stderr stays bytes.
        try {
            output_obj = as_host_value(r.out, out);
            stderr_obj = as_host_value(r.err, err);
        } catch (const py::error_already_set& e) {
            // Any Python error other than a decode error propagates in place of the
            // CalledProcessError.
            if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        }
        py::object error_cls = called_process_error();
        raise(error_cls,
              error_cls(r.returncode, cmd, py::arg("output") = output_obj, py::arg("stderr") = stderr_obj));
    }
    // On this path a decode failure propagates as UnicodeDecodeError.
    c.stdout_obj = as_host_value(r.out, out);
    c.stderr_obj = as_host_value(r.err, err);
    return c;
}

}  // namespace

std::vector<std::string> argument_vector(py::handle args) {
    std::vector<std::string> argv;
    // Text or path-like, as subprocess accepts them.
    for (py::handle a : py::iter(args)) argv.push_back(fs_encode(a));
    return argv;
}

completed run(py::handle args, bool check, output out, output err) {
    std::vector<std::string> argv = argument_vector(args);
    py::list cmd;
    // args is iterated a second time here, so a one-shot iterator would already be exhausted by
    // argument_vector and leave cmd empty.
    for (py::handle a : py::iter(args)) cmd.append(a);
    // The lambda captures by reference, which is sound because run_native calls it before
    // returning.
    return run_native([&](const proc::run_options& o) { return proc::run(argv, o); }, cmd, check, out, err);
}

completed run_shell(const std::string& command_line, bool check, output out, output err) {
    return run_native([&](const proc::run_options& o) { return proc::run_shell(command_line, o); },
                      py::str(command_line), check, out, err);
}

py::object called_process_error() { return py::module_::import("subprocess").attr("CalledProcessError"); }

bool is_called_process_error(const py::error_already_set& e) { return e.matches(called_process_error()); }

long long pid_value(py::handle value) {
    py::object number;
    try {
        // Calls int(value) as the host would, so "12" and 12.7 both give 12, and True gives 1.
        number = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type))(value);
    } catch (py::error_already_set& e) {
        // Not a number, or one with no integer (an infinity).
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError))
            return -1;
        throw;
    }
    int overflow = 0;
    long long pid = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    // A value beyond long long, such as 2**70, sets overflow and gives -1.
    return overflow != 0 ? -1 : pid;
}

void raise_process_error(const proc::error& e) {
    using kind = proc::error::kind;
    switch (e.what_kind) {
        case kind::no_such_process: {
            auto cls = py::reinterpret_borrow<py::object>(PyExc_ProcessLookupError);
            // The errno is always ESRCH, whatever e.err_no holds.
            raise(cls, cls(ESRCH, e.what()));
        }
        case kind::access_denied: {
            auto cls = py::reinterpret_borrow<py::object>(PyExc_PermissionError);
            // An err_no of 0 falls back to EPERM.
            raise(cls, cls(e.err_no ? e.err_no : EPERM, e.what()));
        }
        case kind::os_error:
            // Both calls never return. With a filename, OSError carries it, for example as
            // FileNotFoundError naming the program.
            if (e.filename.empty()) raise_os_error(e.err_no);
            raise_os_error(e.err_no, e.filename);
    }
    // Reached only for a kind outside the enumerators.
    raise_runtime_error(e.what());
}

}  // namespace pyglue
