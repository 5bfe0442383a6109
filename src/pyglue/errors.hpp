// The one translation of native errors into the host's classes. Every
// module's entry registers it first (module_setup), so a native error that
// escapes a binding becomes the same Python class in every module. native/
// carries kinds, errno values and fields; every text the host reads is made
// here.
//
//   native error                     Python class
//   quorvi::process::error           ProcessLookupError, PermissionError, OSError by errno (+filename)
//   quorvi::sqlite::error            sqlite3.<class> by result code (as the host's binding), MemoryError
//   quorvi::soap::error              onvif.lenslink.SoapClientError with `kind`
//   quorvi::soap::schema_error       onvif.lenslink.SoapClientError, kind "no_service"
//   quorvi::http::error              TimeoutError (time-out), OSError (others)
//   std::system_error                OSError(errno, what()) (the subclass by errno)
//   std::invalid_argument            ValueError
//   anything else                    pybind11's own translation (RuntimeError, MemoryError, ...)
//
// A call site that must raise another class (a Part names one) catches the
// native error itself and says so there.
#pragma once

#include <exception>
#include <stdexcept>
#include <system_error>

#include "pyglue.hpp"
#include "quorvi/http_client.hpp"
#include "quorvi/soap_schema.hpp"
#include "quorvi/soap_xml.hpp"
#include "quorvi/sqlite.hpp"

namespace pyglue {

// Registers the table above as the module's own exception translator
// (module_setup calls it when the module loads).
void register_error_translators(py::module_& m);

// The translations of the table, for call sites that raise at once.
[[noreturn]] void raise_native(const quorvi::sqlite::error& e);
[[noreturn]] void raise_native(const quorvi::soap::error& e);
[[noreturn]] void raise_native(const quorvi::soap::schema_error& e);
[[noreturn]] void raise_native(const quorvi::http::error& e);
[[noreturn]] void raise_native(const std::system_error& e);
[[noreturn]] void raise_native(const std::invalid_argument& e);

// An instance of the host's sqlite3.<class_name> with `message`; with an
// extended result code also its sqlite_errorcode and sqlite_errorname.
[[noreturn]] void raise_sqlite3(const char* class_name, const std::string& message, int extended_code = -1);

// The name of a SOAP error kind as SoapClientError.kind shows it.
const char* soap_kind_name(quorvi::soap::error::kind k);

}  // namespace pyglue
