// A module's entry: the set-up every PYBIND11_MODULE runs first, the names it
// imports when it loads, and the error that fails its import.
#pragma once

#include <exception>
#include <string>

#include "pyglue.hpp"

namespace pyglue {

// The first call of every module's entry. Registers the one translation of
// native errors (errors.hpp) for the module, and makes the process title's
// area (title.hpp) when the first module of ours loads: that moves the
// environment strings, so it must happen while no thread of ours can be
// reading the environment.
void module_setup(py::module_& m);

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

}  // namespace pyglue
