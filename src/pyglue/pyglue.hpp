// Helpers shared by every extension module: classes and singletons, the
// host's errors, truth tests, lists, the platform name and interruptible
// waits. The rest of src/pyglue: errors.hpp (the one translation of native
// errors), process_glue.hpp (child processes), coroutine.hpp (C++ coroutines
// for asyncio), supervision.hpp (the tunnel and relay services' monitor).
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace quorvi::process {
class title_area;
}

namespace pyglue {

// The process's one title area. Each module links its own copy of native/
// and of this code, so the object is kept in pybind11's shared data, which
// every module of ours in the process reads: the first caller makes it, all
// use it. module_setup, the first call of every module's entry, makes it
// when the first module loads, before any thread of ours runs.
// Call with the GIL held.
quorvi::process::title_area& process_title();

// Makes `cls()` return the object kept in the class attribute `instance_attr`,
// creating it on first use. A new object gets its C++ state from the class's
// pybind11 constructor; `on_create` then runs on it before it is registered,
// so a failure there leaves nothing registered and the next call tries again.
// Without `takes_arguments`, `cls(...)` with any argument raises TypeError, as
// a Python `__new__(cls)` would.
void make_singleton(py::handle cls, const char* instance_attr, std::function<void(py::object)> on_create = {},
                    bool takes_arguments = true);

// "Class.__init__": the name of a constructor's function record, as errors
// and help() show it. pybind11 treats a record named plain "__init__" as a
// constructor and skips it on an object that exists.
std::string init_name(py::handle cls);

namespace detail {

template <class F>
struct call_signature : call_signature<decltype(&F::operator())> {};
template <class R, class... A>
struct call_signature<R (*)(A...)> {
    using type = R (*)(A...);
};
template <class C, class R, class... A>
struct call_signature<R (C::*)(A...) const> {
    using type = R (*)(A...);
};
template <class C, class R, class... A>
struct call_signature<R (C::*)(A...)> {
    using type = R (*)(A...);
};

// A function of self and the body's own parameters that runs the body when
// `enter(self)` says so; pybind11 checks a call against those parameters.
template <class Enter, class Body, class R, class... Args>
auto init_function(Enter enter, Body body, R (*)(py::object, Args...)) {
    return [enter, body](py::object self, Args... args) {
        if (enter(self)) body(std::move(self), std::forward<Args>(args)...);
    };
}

template <class Body, class Enter, class... Extra>
void install_init(py::handle cls, Body&& body, Enter enter, const Extra&... extra) {
    using body_t = std::decay_t<Body>;
    auto fn = init_function(enter, body_t(std::forward<Body>(body)), typename call_signature<body_t>::type{});
    std::string name = init_name(cls);
    py::setattr(cls, "__init__",
                py::cpp_function(std::move(fn), py::name(name.c_str()), py::is_method(cls), extra...));
}

}  // namespace detail

// Installs `body(self, ...)` as the class attribute `__init__`, named
// init_name(cls), with the parameters after self that `extra` names (py::arg,
// defaults, a docstring): a wrong call is a TypeError on every construction,
// and help() shows those parameters. The body runs only while the object has
// no attribute `_initialized`; it sets that itself.
template <class Body, class... Extra>
void set_guarded_init(py::handle cls, Body&& body, const Extra&... extra) {
    detail::install_init(
        cls, std::forward<Body>(body),
        [](const py::object& self) { return !py::hasattr(self, "_initialized"); }, extra...);
}

// The same for a class with a Python-visible constructor of its own: every
// call first runs the class's pybind11 constructor (py::init<>()), so the
// object's C++ part always exists, then `body`.
template <class Body, class... Extra>
void set_init(py::handle cls, Body&& body, const Extra&... extra) {
    py::object construct = cls.attr("__init__");
    detail::install_init(
        cls, std::forward<Body>(body),
        [construct](const py::object& self) {
            construct(self);
            return true;
        },
        extra...);
}

// The one way to make a Python-visible class from C++ is py::class_ over the
// class's C++ state (an empty struct when all its state is Python attributes,
// with py::dynamic_attr()), py::init<>(), methods taking `py::object self`
// and set_init/set_guarded_init/make_singleton for construction. Only where
// the host must see a class exactly as its own `class` statement makes it
// (bases (object,), or a data class for the host's `dataclasses`) does
// plain_class build it with the host's type(); `members` may hold
// plain_method functions. The class becomes the module attribute `name`.
py::object plain_class(py::module_& m, const char* name, py::dict members);

// A C++ function as a method of a plain_class: its first parameter is self.
template <class F, class... Extra>
py::object plain_method(const char* name, F&& f, Extra&&... extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), py::arg("self"), std::forward<Extra>(extra)...);
    auto method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
    if (!method) throw py::error_already_set();
    return method;
}

// `type(value).__name__`, as the host's error texts name a type.
std::string type_name(py::handle value);

// `address` as text for printing, its user information masked by the one
// rule of quorvi::url::mask_userinfo.
py::str masked_address(py::handle address);

// New Python lists: of the given objects, and of texts.
py::list list_of(std::initializer_list<py::object> items);
py::list text_list(std::initializer_list<const char*> items);
py::list text_list(const std::vector<std::string>& items);

// `platform.system()` and `sys.platform` of the host, read at each call.
std::string platform_system();
std::string sys_platform();

// `from module import name`, as a module's entry binds the names it uses when
// it is loaded. A module without the name fails as "cannot import name 'name'
// from 'module'"; that failure or the module's own import error leaves the
// entry as a setup_error, so the import reads "initialization failed: " and
// the reason.
py::object import_name(const char* module, const char* name);

// An ordinary Python error met while a module's entry runs, to be thrown out
// of PYBIND11_MODULE. pybind11 reports a Python error leaving the entry as
// ImportError "initialization failed" with the reason only in __cause__, and
// any other exception as ImportError(what()). what() here is "initialization
// failed: " and the reason (the error's text, after its class's name unless
// it is an ImportError); when the exception is dropped after pybind11 raised
// that ImportError, the original error becomes its __cause__, as `raise ...
// from` would make it. An error of a module of ours that failed the same way
// keeps its text.
class setup_error : public std::exception {
public:
    explicit setup_error(py::error_already_set cause);
    setup_error(const setup_error&) = default;
    setup_error& operator=(const setup_error&) = default;
    ~setup_error() override;
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
    py::error_already_set cause_;
};

// The port of a socket address as the host's socket module checks it: an
// integer of 0 to 65535 (TypeError, or OverflowError as connect_ex() says).
int socket_port(py::handle port);

// Python's truth test of `value` (`if value:`); its errors pass.
bool truthy(py::handle value);

// An "ordinary" error: one that the host's `except Exception` would catch.
// KeyboardInterrupt and SystemExit are not.
bool is_ordinary(const py::error_already_set& e);

// Raises an instance of the host's exception class `type` built from `args`.
[[noreturn]] void raise(py::handle type, py::object instance);
[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_type_error(const std::string& message);
[[noreturn]] void raise_runtime_error(const std::string& message);
// OSError(errno, strerror, filename): Python picks the subclass from errno.
[[noreturn]] void raise_os_error(int err, std::optional<std::string> filename = std::nullopt);

// Checks for a pending signal (or the thread's stop flag, below) while the
// GIL is released. Call operator() from the waiting thread (it takes the GIL
// briefly); it returns true once a signal handler raised, keeping that error.
// `rethrow()` (GIL held) raises it.
class signal_poll {
public:
    bool operator()();
    void rethrow();
    bool pending() const { return error_.has_value(); }
    // This poll as native/'s "polled about every 100 ms, true means stop"
    // callback; it must not outlive the poll.
    auto callback() {
        return [this] { return (*this)(); };
    }

private:
    std::optional<py::error_already_set> error_;
};

// Signals reach the main thread only. A worker thread that runs under a
// stop_flag_scope has its signal_poll waits, in every module, end with
// KeyboardInterrupt once its owner sets the flag (a threading.Event), as the
// main thread's waits end on Ctrl-C. Made and dropped on that thread, with
// the GIL held.
class stop_flag_scope {
public:
    explicit stop_flag_scope(py::handle event);
    ~stop_flag_scope();
    stop_flag_scope(const stop_flag_scope&) = delete;
    stop_flag_scope& operator=(const stop_flag_scope&) = delete;
};

// Runs `f` with the GIL released, polling for signals through a signal_poll
// passed to it; raises the signal handler's error afterwards.
template <class F>
auto without_gil(F&& f) {
    signal_poll poll;
    using result_t = decltype(f(poll));
    // A signal handler's error wins over whatever the interrupted wait threw.
    try {
        if constexpr (std::is_void_v<result_t>) {
            {
                py::gil_scoped_release release;
                f(poll);
            }
            poll.rethrow();
        } else {
            std::optional<result_t> result;
            {
                py::gil_scoped_release release;
                result.emplace(f(poll));
            }
            poll.rethrow();
            return std::move(*result);
        }
    } catch (const py::error_already_set&) {
        throw;
    } catch (...) {
        poll.rethrow();
        throw;
    }
}

// Python's `print` on standard output.
template <class... Args>
void print(Args&&... args) {
    py::print(std::forward<Args>(args)...);
}

}  // namespace pyglue
