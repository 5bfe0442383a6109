/*
 * Turns native errors into the host's Python exceptions. The registered translator rethrows a
 * pending C++ exception and dispatches it by type to a raise_native overload. Each overload builds
 * an instance of the matching Python class, sets it as the pending Python error and throws
 * error_already_set. The translator catches that throw and restores the error, so it returns
 * normally with the Python error set. SQLite errors take their sqlite3 class from the primary
 * result code and carry the extended code and its macro name. SOAP errors become SoapClientError
 * with a kind text.
 */
#include "errors.hpp"

#include <sqlite3.h>

#include <cstring>
#include <new>

#include "process_glue.hpp"

namespace pyglue {

namespace {

namespace sql = quorvi::sqlite;

// clang-format off
const char* sqlite_error_name(int extended) {
    // Maps a primary or extended result code to its macro spelling. Codes not listed give nullptr,
    // which raise_sqlite3 turns into a sqlite_errorname of None.
    switch (extended) {
// Each NAME(x) expands to `case x: return "x";`, so the case label and the returned text are
// always the same token.
#define NAME(code) \
    case code:     \
        return #code;
        NAME(SQLITE_ERROR) NAME(SQLITE_INTERNAL) NAME(SQLITE_PERM) NAME(SQLITE_ABORT)
        NAME(SQLITE_BUSY) NAME(SQLITE_LOCKED) NAME(SQLITE_NOMEM) NAME(SQLITE_READONLY)
        NAME(SQLITE_INTERRUPT) NAME(SQLITE_IOERR) NAME(SQLITE_CORRUPT) NAME(SQLITE_NOTFOUND)
        NAME(SQLITE_FULL) NAME(SQLITE_CANTOPEN) NAME(SQLITE_PROTOCOL) NAME(SQLITE_EMPTY)
        NAME(SQLITE_SCHEMA) NAME(SQLITE_TOOBIG) NAME(SQLITE_CONSTRAINT) NAME(SQLITE_MISMATCH)
        NAME(SQLITE_MISUSE) NAME(SQLITE_NOLFS) NAME(SQLITE_AUTH) NAME(SQLITE_FORMAT)
        NAME(SQLITE_RANGE) NAME(SQLITE_NOTADB) NAME(SQLITE_BUSY_SNAPSHOT) NAME(SQLITE_BUSY_RECOVERY)
        NAME(SQLITE_BUSY_TIMEOUT) NAME(SQLITE_LOCKED_SHAREDCACHE) NAME(SQLITE_READONLY_DBMOVED)
        NAME(SQLITE_READONLY_DIRECTORY) NAME(SQLITE_IOERR_READ) NAME(SQLITE_IOERR_SHORT_READ)
        NAME(SQLITE_IOERR_WRITE) NAME(SQLITE_IOERR_FSYNC) NAME(SQLITE_IOERR_LOCK)
        NAME(SQLITE_CANTOPEN_ISDIR) NAME(SQLITE_CANTOPEN_FULLPATH) NAME(SQLITE_CORRUPT_INDEX)
        NAME(SQLITE_CONSTRAINT_CHECK) NAME(SQLITE_CONSTRAINT_FOREIGNKEY) NAME(SQLITE_CONSTRAINT_NOTNULL)
        NAME(SQLITE_CONSTRAINT_PRIMARYKEY) NAME(SQLITE_CONSTRAINT_UNIQUE) NAME(SQLITE_CONSTRAINT_ROWID)
        NAME(SQLITE_CONSTRAINT_TRIGGER) NAME(SQLITE_CONSTRAINT_DATATYPE)
#undef NAME
    default:
        return nullptr;
    }
}
// clang-format on

// The sqlite3 exception class that the host's own binding raises for a result code.
const char* sqlite_exception_class(int code) {
    // Expects a primary code: an extended code such as SQLITE_CONSTRAINT_UNIQUE matches no case
    // and would give DatabaseError. raise_native passes e.code here and keeps the extended code
    // for the attributes.
    switch (code) {
        case SQLITE_INTERNAL:
        case SQLITE_NOTFOUND:
            return "InternalError";
        case SQLITE_ERROR:
        case SQLITE_PERM:
        case SQLITE_ABORT:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_INTERRUPT:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
        case SQLITE_EMPTY:
        case SQLITE_SCHEMA:
            return "OperationalError";
        case SQLITE_TOOBIG:
            return "DataError";
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
            return "IntegrityError";
        case SQLITE_MISUSE:
        case SQLITE_RANGE:
            return "InterfaceError";
        default:
            // Primary codes not listed above, such as SQLITE_CORRUPT or SQLITE_NOTADB, land here.
            return "DatabaseError";
    }
}

// The host's sqlite3 texts for misuse found before SQLite ran.
std::string misuse_text(const sql::error& e) {
    // misuse::none falls out of the switch to the native what() text.
    switch (e.what_misuse) {
        case sql::error::misuse::several_statements:
            return "You can only execute one statement at a time.";
        case sql::error::misuse::null_character:
            return "the query contains a null character";
        case sql::error::misuse::binding_count:
            // For example, expected 2 and supplied 3 gives "...The current statement uses 2, and
            // there are 3 supplied."
            return "Incorrect number of bindings supplied. The current statement uses " +
                   std::to_string(e.expected) + ", and there are " + std::to_string(e.supplied) +
                   " supplied.";
        case sql::error::misuse::none:
            break;
    }
    return e.what();
}

// Looked up at each call. An import failure leaves as error_already_set.
py::object soap_client_error() { return py::module_::import("onvif.lenslink").attr("SoapClientError"); }

[[noreturn]] void raise_soap_client_error(const char* kind, const std::string& message) {
    py::object cls = soap_client_error();
    // The text may quote a device; whatever it holds, the error stays this class.
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    // "replace" turns invalid UTF-8 into U+FFFD, so only a failure of the decoder itself, such as
    // running out of memory, reaches this throw.
    if (!text) throw py::error_already_set();
    py::object exc = cls(py::reinterpret_steal<py::str>(text));
    // kind is set as an attribute after construction, so the class is called with the message
    // alone.
    exc.attr("kind") = kind;
    raise(cls, exc);
}

// Sets the Python error for a native one and returns; an exception of
// another type is thrown on to the next translator. A translator must not
// leave by an error_already_set: pybind11 would hand the original exception
// to the global translators.
void translate(std::exception_ptr p) {
    // An empty exception_ptr leaves nothing to translate.
    if (!p) return;
    // The inner catches dispatch by native type. Each raise_native ends by throwing
    // error_already_set, which the outer catch restores, so the translator returns normally. Types
    // matched by no catch leave both levels and go on to the next translator.
    try {
        try {
            std::rethrow_exception(p);
        } catch (const quorvi::process::error& e) {
            // Process errors take their class from the error's kind through raise_process_error.
            raise_process_error(e);
        } catch (const sql::error& e) {
            raise_native(e);
        } catch (const quorvi::soap::error& e) {
            raise_native(e);
        } catch (const quorvi::soap::schema_error& e) {
            raise_native(e);
        } catch (const quorvi::http::error& e) {
            raise_native(e);
        } catch (const std::system_error& e) {
            raise_native(e);
        } catch (const std::invalid_argument& e) {
            raise_native(e);
        }
    } catch (py::error_already_set& e) {
        // restore hands the Python error set by the raise back to the interpreter as the pending
        // one.
        e.restore();
    } catch (const std::bad_alloc&) {
        // Reached by raise_native for SQLITE_NOMEM, by a bad_alloc while a Python object is built,
        // or by p itself. PyErr_NoMemory sets MemoryError.
        PyErr_NoMemory();
    }
}

}  // namespace

// A local translator applies only to exceptions leaving this module's bindings, and pybind11 tries
// it before the global ones.
void register_error_translators(py::module_&) { py::register_local_exception_translator(&translate); }

void raise_sqlite3(const char* class_name, const std::string& message, int extended_code) {
    // The class is looked up in the host's sqlite3 module at each call.
    py::object cls = py::module_::import("sqlite3").attr(class_name);
    py::object exc = cls(message);
    // With the default of -1, the two code attributes are not set at all.
    if (extended_code >= 0) {
        exc.attr("sqlite_errorcode") = extended_code;
        const char* name = sqlite_error_name(extended_code);
        // An extended code with no listed name still gets its number in sqlite_errorcode, but None
        // as sqlite_errorname.
        exc.attr("sqlite_errorname") = name ? py::object(py::str(name)) : py::object(py::none());
    }
    raise(cls, exc);
}

void raise_native(const sql::error& e) {
    // Every case leaves by raising, because raise_sqlite3 never returns. interrupted breaks out to
    // the OperationalError below, which carries the native text.
    switch (e.what_kind) {
        case sql::error::kind::programming:
            raise_sqlite3("ProgrammingError", misuse_text(e));
        case sql::error::kind::database:
            // NOMEM becomes a bad_alloc, so it surfaces as MemoryError rather than a sqlite3
            // class: through translate's catch, or through pybind11's own translation at a direct
            // call site.
            if (e.code == SQLITE_NOMEM) throw std::bad_alloc();
            raise_sqlite3(sqlite_exception_class(e.code), e.what(), e.extended_code);
        case sql::error::kind::interrupted:
            break;
    }
    raise_sqlite3("OperationalError", e.what(), e.extended_code);
}

const char* soap_kind_name(quorvi::soap::error::kind k) {
    using kind = quorvi::soap::error::kind;
    switch (k) {
        case kind::transport:
            return "transport";
        case kind::timeout:
            return "timeout";
        case kind::http:
            return "http";
        case kind::fault:
            return "fault";
        case kind::parse:
            return "parse";
        case kind::no_service:
            return "no_service";
        case kind::cancelled:
            return "cancelled";
    }
    // Reached only for a value outside the enumerators.
    return "transport";
}

void raise_native(const quorvi::soap::error& e) {
    raise_soap_client_error(soap_kind_name(e.what_kind), e.what());
}

void raise_native(const quorvi::soap::schema_error& e) {
    // A schema error always reports the kind "no_service".
    raise_soap_client_error(soap_kind_name(quorvi::soap::error::kind::no_service), e.what());
}

void raise_native(const quorvi::http::error& e) {
    // Only the timeout kind gets TimeoutError. Every other kind becomes OSError with the message
    // as its one argument, so its errno is None.
    PyObject* cls = e.what_kind == quorvi::http::error::kind::timeout ? PyExc_TimeoutError : PyExc_OSError;
    raise(cls, py::reinterpret_borrow<py::object>(cls)(e.what()));
}

// The text names the failed step ("bind 0.0.0.0:5353: Address already in use").
void raise_native(const std::system_error& e) {
    auto os_error = py::reinterpret_borrow<py::object>(PyExc_OSError);
    // Passing (errno, text) lets Python pick the subclass by errno. For example, ENOENT gives
    // FileNotFoundError, while EADDRINUSE stays OSError.
    py::object exc = os_error(e.code().value(), e.what());
    // The raised class is taken from the built instance, so the subclass chosen by the constructor
    // is the one that is raised.
    raise(py::type::handle_of(exc), exc);
}

void raise_native(const std::invalid_argument& e) { raise_value_error(e.what()); }

}  // namespace pyglue
