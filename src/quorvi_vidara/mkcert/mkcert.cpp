// quorvi_vidara.mkcert: installs mkcert, sets up its local CA and issues a
// TLS key and certificate (class MkcertInstaller).
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "c_text.hpp"
#include "classes.hpp"
#include "lists.hpp"
#include "module_setup.hpp"
#include "platform.hpp"
#include "process_glue.hpp"
#include "pyglue.hpp"
#include "quorvi/certificate.hpp"
#include "quorvi/crypto.hpp"
#include "quorvi/file.hpp"
#include "waits.hpp"

namespace {

using pyglue::truthy;

using pyglue::output;

struct installer {};

bool debug_on(py::handle self) { return truthy(self.attr("debug")); }

void debug_print(py::handle self, const py::object& text) {
    if (debug_on(self)) pyglue::print(text);
}

// prefix + str(value), as an f-string would build it.
py::str concat(const char* prefix, py::handle value) {
    PyObject* joined = PyUnicode_Concat(py::str(prefix).ptr(), py::str(value).ptr());
    if (joined == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined);
}

using pyglue::is_called_process_error;

// Runs `command` with the exit-status check on; a non-zero status gives
// false, every other error passes.
bool run_checked(py::handle command, output out, output err) {
    try {
        pyglue::run(command, true, out, err);
        return true;
    } catch (py::error_already_set& e) {
        if (is_called_process_error(e)) return false;
        throw;
    }
}

void flush_console() {
    // Our own buffered lines come before whatever the child writes. A
    // stream without flush (print does not need one) is left as it is.
    py::module_ sys = py::module_::import("sys");
    for (const char* stream : {"stdout", "stderr"}) {
        py::object flush = py::getattr(sys.attr(stream), "flush", py::none());
        if (!flush.is_none()) flush();
    }
}

// Captured output of mkcert as text: paths in the filesystem encoding.
py::object fs_text(const py::object& captured) {
    return py::module_::import("os").attr("fsdecode")(captured);
}

bool path_exists(py::handle path) {
    return truthy(py::module_::import("os").attr("path").attr("exists")(path));
}

// "[*] Running command: " and friends show the vector joined with spaces.
py::str joined(py::handle command) { return py::str(" ").attr("join")(command); }

py::object run_command(py::object self, py::object command) {
    if (debug_on(self)) pyglue::print(concat("[*] Running command: ", joined(command)));
    flush_console();
    if (run_checked(command, output::inherit, output::inherit)) return py::bool_(true);
    if (debug_on(self)) pyglue::print(concat("[*] Command failed: ", joined(command)));
    return py::bool_(false);
}

const char* lookup_program() { return pyglue::platform_system() == "Windows" ? "where" : "which"; }

py::object check_package_manager(py::object self, py::object pkg_manager) {
    debug_print(self, concat("[*] Checking package manager: ", pkg_manager));
    if (run_checked(pyglue::list_of({py::str(lookup_program()), pkg_manager}), output::discard,
                    output::discard))
        return py::bool_(true);
    debug_print(self, concat("[*] Package manager not found: ", pkg_manager));
    return py::bool_(false);
}

py::object is_installed(py::object) {
    return py::bool_(run_checked(pyglue::list_of({py::str(lookup_program()), py::str("mkcert")}),
                                 output::discard, output::discard));
}

py::object install_linux(py::object self) {
    debug_print(self, py::str("[*] Attempting Linux installation"));
    py::object managers = self.attr("package_managers")[py::str("linux")];
    for (py::handle manager : managers) {
        if (!truthy(self.attr("_check_package_manager")(manager))) continue;
        std::string name = py::isinstance<py::str>(manager) ? manager.cast<std::string>() : std::string();
        auto run = [&](py::list command) { return self.attr("_run_command")(command); };
        if (name == "apt-get") {
            if (!truthy(run(pyglue::text_list({"sudo", "apt-get", "update"})))) return py::bool_(false);
            return run(pyglue::text_list({"sudo", "apt-get", "install", "-y", "mkcert"}));
        }
        if (name == "yum") return run(pyglue::text_list({"sudo", "yum", "install", "-y", "mkcert"}));
        if (name == "dnf") return run(pyglue::text_list({"sudo", "dnf", "install", "-y", "mkcert"}));
        if (name == "pacman")
            return run(pyglue::text_list({"sudo", "pacman", "-S", "--noconfirm", "mkcert"}));
        if (name == "zypper") return run(pyglue::text_list({"sudo", "zypper", "install", "-y", "mkcert"}));
        // A present manager of another name is passed over.
    }
    debug_print(self, py::str("[*] No suitable package manager found for Linux"));
    return py::bool_(false);
}

py::object install_macos(py::object self) {
    debug_print(self, py::str("[*] Attempting macOS installation"));
    if (truthy(self.attr("_check_package_manager")("brew")))
        return self.attr("_run_command")(pyglue::text_list({"brew", "install", "mkcert"}));
    debug_print(self, py::str("[*] Homebrew not found on macOS"));
    return py::bool_(false);
}

py::object install_windows(py::object self) {
    debug_print(self, py::str("[*] Attempting Windows installation"));
    if (truthy(self.attr("_check_package_manager")("choco")))
        return self.attr("_run_command")(pyglue::text_list({"choco", "install", "mkcert", "-y"}));
    if (truthy(self.attr("_check_package_manager")("scoop")))
        return self.attr("_run_command")(pyglue::text_list({"scoop", "install", "mkcert"}));
    debug_print(self, py::str("[*] No suitable package manager found for Windows"));
    return py::bool_(false);
}

py::object install(py::object self) {
    if (truthy(self.attr("is_installed")())) {
        debug_print(self, py::str("[*] mkcert is already installed"));
        return py::bool_(true);
    }
    py::object system = self.attr("system");
    debug_print(self, concat("[*] Installing mkcert for ", system));
    if (py::isinstance<py::str>(system)) {
        std::string s = system.cast<std::string>();
        if (s == "linux") return self.attr("_install_linux")();
        if (s == "darwin") return self.attr("_install_macos")();
        if (s == "windows") return self.attr("_install_windows")();
    }
    debug_print(self, concat("[*] Unsupported operating system: ", system));
    return py::bool_(false);
}

py::object verify_installation(py::object self) {
    debug_print(self, py::str("[*] Verifying mkcert installation"));
    bool ok = false;
    try {
        ok = run_checked(pyglue::text_list({"mkcert", "--version"}), output::discard, output::discard);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    debug_print(self, py::str(ok ? "[*] mkcert verification successful" : "[*] mkcert verification failed"));
    return py::bool_(ok);
}

// The CA folder that "mkcert -CAROOT" names, or None on a non-zero status.
py::object caroot_or_none() {
    auto done = pyglue::run(pyglue::text_list({"mkcert", "-CAROOT"}), false, output::capture_bytes,
                            output::capture_bytes);
    if (done.returncode != 0) return py::none();
    return fs_text(done.stdout_obj).attr("strip")();
}

py::object get_local_ca(py::object self) {
    py::object caroot = caroot_or_none();
    if (caroot.is_none()) debug_print(self, py::str("[*] Failed to get local CA path"));
    return caroot;
}

// A CA folder is set up once it holds its CA's certificate: a folder alone
// (made by hand, or left by a failed set-up) is not.
bool holds_its_ca(const py::object& caroot) {
    if (!truthy(caroot)) return false;
    py::object os_path = py::module_::import("os").attr("path");
    return truthy(os_path.attr("isfile")(os_path.attr("join")(caroot, "rootCA.pem")));
}

py::object setup_local_ca(py::object self) {
    debug_print(self, py::str("[*] Checking if local CA is already set up"));
    py::object caroot = caroot_or_none();
    if (!caroot.is_none()) {
        if (holds_its_ca(caroot)) {
            debug_print(self, concat("[*] Local CA is already set up at: ", caroot));
            return caroot;
        }
        debug_print(self, py::str("[*] Setting up local CA"));
        auto done = pyglue::run(pyglue::text_list({"mkcert", "-install"}), false, output::capture_bytes,
                                output::capture_bytes);
        if (done.returncode == 0) {
            debug_print(self, concat("[*] Local CA set up successfully at: ", caroot));
            return caroot;
        }
    }
    debug_print(self, py::str("[*] Failed to setup local CA"));
    return py::none();
}

// OSError(errno, strerror, path) with the caller's own path object, as open() raises it.
[[noreturn]] void raise_file_error(int err, py::handle path) {
    auto os_error = py::reinterpret_borrow<py::object>(PyExc_OSError);
    py::object exc = os_error(err, py::str(std::strerror(err)), path);
    pyglue::raise(py::type::handle_of(exc), exc);
}

std::string read_whole_file(py::handle path) {
    std::string data;
    if (int err = quorvi::read_file(pyglue::fs_path(path).c_str(), data)) raise_file_error(err, path);
    return data;
}

py::object validate_certificate_expiry(py::object, py::object ssl_cert_path) {
    std::string pem = read_whole_file(ssl_cert_path);
    // An unreadable certificate is std::invalid_argument: ValueError.
    std::int64_t not_after = quorvi::certificate::not_after(pem);
    // The host's clock, so that a pinned time holds for this check too.
    double now = py::module_::import("time").attr("time")().cast<double>();
    return py::bool_(static_cast<double>(not_after) < now);
}

// One run at a time per CA folder: the exclusive lock of "<CA folder>.lock",
// beside the folder (inside, it would make the folder exist before
// "mkcert -install" made the CA). Held as long as the object lives.
struct ca_folder {
    py::object path = py::none();  // the folder that mkcert names, or None
    quorvi::file_lock lock;        // empty when no lock is held
};

// Why the lock file cannot be used, for the line that says so.
std::string lock_refusal(int err) {
    switch (err) {
        case ELOOP:
            return "a symbolic link";
        case EISDIR:
            return "a folder";
        case EINVAL:
            return "not a regular file";
        default:
            return std::strerror(err);
    }
}

ca_folder lock_ca_folder(py::handle self) {
    ca_folder ca;
    py::object caroot = caroot_or_none();
    if (caroot.is_none()) return ca;
    py::object folder = caroot.attr("rstrip")("/");
    if (!truthy(folder)) return ca;
    ca.path = caroot;
    py::module_ os = py::module_::import("os");
    py::object lock_path = folder + py::str(".lock");
    std::string encoded = pyglue::fs_encode(lock_path);
    int err = 0;
    try {
        py::object parent = os.attr("path").attr("dirname")(folder);
        if (truthy(parent)) os.attr("makedirs")(parent, py::arg("exist_ok") = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::object code = e.value().attr("errno");
        err = py::isinstance<py::int_>(code) ? code.cast<int>() : EIO;
    }
    if (err == 0) {
        err = pyglue::without_gil([&](pyglue::signal_poll& poll) {
            return quorvi::lock_file(encoded.c_str(), ca.lock, poll.callback());
        });
    }
    if (err == ECANCELED) raise_file_error(err, lock_path);
    // A path that cannot serve as the lock (a link, a folder, a folder this
    // user cannot write to) costs the run its turn, not the run itself.
    if (err != 0)
        debug_print(self, py::str("[*] {} cannot serve as the CA folder's lock ({}): this run takes no turn")
                              .format(lock_path, lock_refusal(err)));
    return ca;
}

// Whether the certificate `pem` was issued by the CA of the folder `caroot`
// (its rootCA.pem); a folder without one has issued nothing.
bool issued_by_local_ca(const std::string& pem, const py::object& caroot) {
    std::string ca;
    std::string ca_file = pyglue::fs_encode(caroot) + "/rootCA.pem";
    if (quorvi::read_file(ca_file.c_str(), ca) != 0) return false;
    return quorvi::certificate::issued_by(pem, ca);
}

// Whether the key file at `ssl_key_path` holds the private key of the
// certificate `pem`. The key is read only here, compared through OpenSSL and
// wiped; anything but a regular file there holds no key.
bool holds_its_key(const std::string& pem, py::handle ssl_key_path) {
    if (!truthy(py::module_::import("os").attr("path").attr("isfile")(ssl_key_path))) return false;
    struct wiped : std::string {
        ~wiped() { quorvi::crypto::wipe(*this); }
    } key;
    if (quorvi::read_file(pyglue::fs_path(ssl_key_path).c_str(), key) != 0) return false;
    return quorvi::certificate::holds_key(pem, key);
}

// Whether the pair at the two paths stays: both there, the certificate
// readable, unexpired and the CA's (when the CA folder is known), and the key
// the certificate's own. An unreadable certificate counts as a missing one.
bool keeps_pair(py::handle self, py::handle ssl_cert_path, py::handle ssl_key_path, const ca_folder& ca) {
    if (!path_exists(ssl_cert_path) || !path_exists(ssl_key_path)) return false;
    try {
        if (truthy(self.attr("validate_certificate_expiry")(ssl_cert_path))) return false;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError)) return false;
        throw;
    }
    std::string pem = read_whole_file(ssl_cert_path);
    if (!ca.path.is_none() && !issued_by_local_ca(pem, ca.path)) return false;
    return holds_its_key(pem, ssl_key_path);
}

// Host names go to mkcert as arguments: a name that begins with "-" would be
// read as one of its options.
void check_domains(py::handle domains) {
    if (py::isinstance<py::str>(domains) || py::isinstance<py::bytes>(domains))
        pyglue::raise_type_error("domains must be a list of host names, not a single text");
    if (!py::isinstance<py::list>(domains) && !py::isinstance<py::tuple>(domains))
        pyglue::raise_type_error("domains must be a list of host names");
    if (py::len(domains) == 0) pyglue::raise_value_error("domains must name at least one host");
    for (py::handle d : domains) {
        if (!py::isinstance<py::str>(d)) pyglue::raise_type_error("every domain must be a text");
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(d.ptr(), &size);
        if (utf8 == nullptr) {
            PyErr_Clear();
            pyglue::raise_value_error("a domain must be text that UTF-8 can encode (no lone surrogate): " +
                                      py::repr(d).cast<std::string>());
        }
        std::string name(utf8, static_cast<size_t>(size));
        if (name.empty()) pyglue::raise_value_error("a domain must not be empty");
        if (name[0] == '-') pyglue::raise_value_error("a domain must not begin with '-': " + name);
    }
}

// Runs of several threads or processes take turns per CA folder (lock_ca_folder),
// from the CA's set-up to the issue, so one CA is made and each pair is
// checked and issued whole. A pair is kept as keeps_pair says.
py::object run(py::object self, py::object ssl_cert_path, py::object ssl_key_path, py::object domains) {
    check_domains(domains);
    std::optional<ca_folder> ca;
    if (truthy(self.attr("install")()) && truthy(self.attr("verify_installation")())) {
        ca = lock_ca_folder(self);
        self.attr("setup_local_ca")();
    }
    if (!truthy(self.attr("is_installed")())) {
        debug_print(self, py::str("[*] mkcert is not installed correctly! Please install mkcert manually."));
        return py::none();
    }
    if (!ca) ca = lock_ca_folder(self);
    if (keeps_pair(self, ssl_cert_path, ssl_key_path, *ca)) return py::none();
    debug_print(self, py::str("[*] Generating SSL certificate using mkcert"));
    py::list command = pyglue::text_list({"mkcert", "-key-file"});
    command.append(ssl_key_path);
    command.append(py::str("-cert-file"));
    command.append(ssl_cert_path);
    for (py::handle d : domains) command.append(d);
    auto done = pyglue::run(command, false, output::capture_bytes, output::capture_bytes);
    if (done.returncode != 0) {
        // The failure carries the status and what mkcert said, as text.
        auto text = [](const py::object& b) { return b.attr("decode")("utf-8", "replace"); };
        py::object error_cls = pyglue::called_process_error();
        pyglue::raise(error_cls,
                      error_cls(done.returncode, command, py::arg("output") = text(done.stdout_obj),
                                py::arg("stderr") = text(done.stderr_obj)));
    }
    return py::none();
}

}  // namespace

PYBIND11_MODULE(mkcert, m) {
    pyglue::module_setup(m);
    m.doc() = "Installs mkcert, sets up its local CA and issues TLS keys and certificates.";

    py::class_<installer> cls(m, "MkcertInstaller",
                              "Installs mkcert and issues TLS certificates from its local CA.",
                              py::dynamic_attr());
    cls.def(py::init<>());
    cls.attr("debug") = py::bool_(false);

    // A plain class whose constructor sets the three instance attributes.
    pyglue::set_init(
        cls,
        [](py::object self, py::object debug) {
            self.attr("debug") = debug;
            self.attr("system") = py::str(pyglue::platform_system()).attr("lower")();
            py::dict managers;
            managers["linux"] = pyglue::text_list({"apt-get", "yum", "dnf", "pacman", "zypper"});
            managers["darwin"] = pyglue::text_list({"brew"});
            managers["windows"] = pyglue::text_list({"choco", "scoop"});
            self.attr("package_managers") = managers;
        },
        py::arg("debug") = false, "Sets the platform's name and its package managers.");

    cls.def("_run_command", &run_command, py::arg("command"),
            "Runs an install command on the host's console: True when it succeeded.");
    cls.def("_check_package_manager", &check_package_manager, py::arg("pkg_manager"),
            "True when the package manager is on the search path.");
    cls.def("is_installed", &is_installed, "True when mkcert is on the search path.");
    cls.def("_install_linux", &install_linux, "Installs mkcert with the first Linux package manager found.");
    cls.def("_install_macos", &install_macos, "Installs mkcert with Homebrew.");
    cls.def("_install_windows", &install_windows, "Installs mkcert with Chocolatey, else Scoop.");
    cls.def("install", &install, "True when mkcert is present or was installed for this platform.");
    cls.def("verify_installation", &verify_installation, "True when `mkcert --version` succeeds.");
    cls.def("run", &run, py::arg("ssl_cert_path"), py::arg("ssl_key_path"), py::arg("domains"),
            "Issues a key and certificate for `domains` unless an unexpired pair is in place.");
    cls.def("get_local_ca", &get_local_ca, "The local CA's folder, or None when mkcert fails.");
    cls.def("setup_local_ca", &setup_local_ca, "Sets up the local CA unless it exists: its folder, or None.");
    cls.def("validate_certificate_expiry", &validate_certificate_expiry, py::arg("ssl_cert_path"),
            "True when the PEM certificate at `ssl_cert_path` has expired.");
}
