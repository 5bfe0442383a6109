// quorvi_vidara.guid: the device identifier behind the class GUID.
#include <string>
#include <vector>

#include "module_setup.hpp"
#include "platform.hpp"
#include "process_glue.hpp"
#include "pyglue.hpp"
#include "quorvi/machine.hpp"
#include "waits.hpp"

namespace {

using pyglue::truthy;

// Names as a Python class body would mangle its class-private names.
constexpr const char* instance_attr = "_GUID__instance";
// The tag is stored on the class with the value "default"; set_tag writes the same name on an
// instance, so that object's own value hides the class default while other objects keep reading
// "default".
constexpr const char* tag_attr = "_GUID__tag";

// The C++ object holds no data: the singleton slot and the tag are Python attributes, which
// py::dynamic_attr lets each instance carry.
struct guid_object {};

// A candidate holds a value when it is a non-empty text (None and "" alike).
bool holds_value(py::handle candidate) { return truthy(candidate); }

// A None or empty candidate returns false before __contains__ is called, so a file that could not
// be read never raises here.
bool contains(py::handle candidate, const char* text) {
    return holds_value(candidate) && py::cast<bool>(candidate.attr("__contains__")(text));
}

// Python's str.isspace() set, which the identifier pattern's \s stands for.
bool is_unicode_space(Py_UCS4 c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// Removes C0 controls, DEL, C1 controls and every Unicode space. For example "ab\tc d\n" becomes
// "abcd".
bool is_removed(Py_UCS4 c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || is_unicode_space(c); }

py::object sanitize(py::handle id) {
    // A non-str argument, bytes included, raises TypeError with this message instead of being
    // filtered.
    if (!PyUnicode_Check(id.ptr())) pyglue::raise_type_error("expected string or bytes-like object");
    Py_ssize_t n = PyUnicode_GetLength(id.ptr());
    std::vector<Py_UCS4> kept;
    kept.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_ReadChar(id.ptr(), i);
        if (!is_removed(c)) kept.push_back(c);
    }
    // Kept characters are collected as 4-byte code points whatever the input's storage kind, so
    // any character survives the copy.
    PyObject* out =
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(), static_cast<Py_ssize_t>(kept.size()));
    // A null result means Python already has an error set, so it is rethrown as a C++ exception.
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

// The command must be a str. The stripped captured stdout is returned.
py::object exec_command(py::handle cmd) {
    if (!PyUnicode_Check(cmd.ptr())) pyglue::raise_type_error("cmd must be str");
    try {
        auto done = pyglue::run_shell(cmd.cast<std::string>(), true, pyglue::output::capture_text,
                                      pyglue::output::capture_bytes);
        return done.stdout_obj.attr("strip")();
    } catch (py::error_already_set& e) {
        // Only CalledProcessError, a failing command, becomes None. Any other error still
        // propagates.
        if (pyglue::is_called_process_error(e)) return py::none();
        throw;
    }
}

// The file is opened with default arguments, so it is read as text.
py::object read_file(py::handle path) {
    try {
        py::object f = py::module_::import("builtins").attr("open")(path);
        py::object content;
        try {
            content = f.attr("read")();
        } catch (py::error_already_set&) {
            // The file is closed before a read error is rethrown, so no handle stays open.
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        return content.attr("strip")();
    } catch (py::error_already_set& e) {
        // Any OSError from open or read becomes None, a missing file or a denied permission for
        // example. A decoding error is not an OSError and propagates.
        if (e.matches(PyExc_OSError)) return py::none();
        throw;
    }
}

// The registry reader bound at load: open the root key, read one value,
// close everything also when the read fails. OSError means "no value".
py::object read_registry(py::module_ module, py::handle registry, py::handle key) {
    // The attribute is None when the winreg import failed at load.
    py::object reader = module.attr("winreg");
    if (reader.is_none()) return py::none();
    try {
        std::string path = registry.cast<std::string>();
        // Splits at the first backslash: "HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography"
        // gives the root "HKEY_LOCAL_MACHINE" and the sub key "SOFTWARE\Microsoft\Cryptography".
        // With no backslash the whole path is the root and the sub key is empty.
        auto slash = path.find('\\');
        std::string root_name = path.substr(0, slash);
        std::string sub_key = slash == std::string::npos ? std::string() : path.substr(slash + 1);
        // An unknown root name gives None instead of an AttributeError.
        if (!py::hasattr(reader, root_name.c_str())) return py::none();
        py::object root = reader.attr("ConnectRegistry")(py::none(), reader.attr(root_name.c_str()));
        py::object value;
        // The nested tries close the opened key and then the root connection, in reverse order of
        // opening, on both the success and failure paths.
        try {
            py::object handle = reader.attr("OpenKey")(root, sub_key);
            try {
                // QueryValueEx returns a (value, type) pair; element 0 is the value, which must be
                // text for the strip below.
                value = reader.attr("QueryValueEx")(handle, key)[py::int_(0)];
            } catch (py::error_already_set&) {
                handle.attr("Close")();
                throw;
            }
            handle.attr("Close")();
        } catch (py::error_already_set&) {
            root.attr("Close")();
            throw;
        }
        root.attr("Close")();
        return value.attr("strip")();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError)) return py::none();
        throw;
    }
}

py::object call(py::handle self, const char* method) { return self.attr(method)(); }

py::object get_hardware_id(py::object self, py::object win_registry) {
    // Linux and the BSDs are matched by prefix, so tags with a suffix, such as "freebsd13", still
    // dispatch. Any other platform gives None, and id then falls back to the node number.
    std::string tag = pyglue::sys_platform();
    auto starts = [&](const char* prefix) { return tag.rfind(prefix, 0) == 0; };
    // Sources are called through attribute lookup, so a Python object that overrides a mangled
    // method name changes the source used.
    if (tag == "darwin") return call(self, "_GUID__get_darwin_id");
    if (tag == "win32" || tag == "cygwin" || tag == "msys")
        return self.attr("_GUID__get_windows_id")(win_registry);
    if (starts("linux")) return call(self, "_GUID__get_linux_id");
    if (starts("openbsd") || starts("freebsd")) return call(self, "_GUID__get_bsd_id");
    return py::none();
}

py::object get_windows_id(py::module_ module, py::object self, py::object win_registry) {
    // When the registry is chosen, its result is returned even if it is None; the shell commands
    // below are not tried.
    if (truthy(win_registry) && !module.attr("winreg").is_none())
        return self.attr("__reg__")("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
    py::object candidate = self.attr("__exec__")(
        "powershell.exe -ExecutionPolicy bypass -command (Get-CimInstance -Class "
        "Win32_ComputerSystemProduct).UUID");
    if (holds_value(candidate)) return candidate;
    py::object wmic_output = self.attr("__exec__")("wmic csproduct get uuid");
    // When wmic gives nothing, the earlier empty or None candidate is returned.
    if (!holds_value(wmic_output)) return candidate;
    py::list pieces = wmic_output.attr("split")("\n");
    // The value is taken from the third line of wmic's output, index 2. Output with fewer lines
    // falls back to the empty candidate.
    if (pieces.size() < 3) return candidate;
    return pieces[2].attr("strip")();
}

py::object get_linux_id(py::object self) {
    // The dbus copy is tried before /etc/machine-id; the first non-empty one wins.
    for (const char* path : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
        py::object candidate = self.attr("__read__")(path);
        if (holds_value(candidate)) return candidate;
    }
    py::object container = call(self, "_GUID__get_linux_container_id");
    if (holds_value(container)) return container;
    // The WSL candidate is returned as is, so None comes out when neither the container check nor
    // the WSL check applies.
    return call(self, "_GUID__get_wsl_id");
}

py::object get_linux_container_id(py::object self) {
    py::object cgroup = self.attr("__read__")("/proc/self/cgroup");
    // Takes the third slash-separated field of the first cgroup line: "12:cpu:/docker/abc" gives
    // "abc".
    if (contains(cgroup, "docker")) return self.attr("__exec__")("head -1 /proc/self/cgroup | cut -d/ -f3");
    py::object mount_info = self.attr("__read__")("/proc/self/mountinfo");
    if (contains(mount_info, "docker"))
        return self.attr("__exec__")(
            "grep -oP '(?<=docker/containers/)([a-f0-9]+)(?=/hostname)' /proc/self/mountinfo");
    return py::none();
}

py::object get_wsl_id(py::object self) {
    // The kernel release as the host's platform module reports it.
    py::object release = py::module_::import("platform").attr("release")();
    // The match is case-sensitive: only the lowercase "microsoft" marks WSL here.
    if (py::cast<bool>(release.attr("__contains__")("microsoft")))
        return self.attr("__exec__")(
            "powershell.exe -ExecutionPolicy bypass -command "
            "'(Get-CimInstance -Class Win32_ComputerSystemProduct).UUID'");
    return py::none();
}

py::object get_bsd_id(py::object self) {
    // /etc/hostid is preferred; the SMBIOS UUID from kenv is used only when that file is missing
    // or empty.
    py::object candidate = self.attr("__read__")("/etc/hostid");
    if (holds_value(candidate)) return candidate;
    return self.attr("__exec__")("kenv -q smbios.system.uuid");
}

// The identifier is the hardware id, or else the decimal node number, followed by the first 6 hex
// digits of the SHA-1 of the uppercased, UTF-8 encoded tag. For example, hardware "ab c" and tag
// "x" give "abc" plus the digest prefix of "X", because sanitizing also strips spaces inside the
// hardware id.
py::object device_id(py::object self, py::object win_registry) {
    py::object hardware = self.attr("_GUID__get_hardware_id")(win_registry);
    py::object tag = self.attr(tag_attr);
    std::string encoded = tag.attr("upper")().attr("encode")("utf-8").cast<std::string>();
    py::str suffix(quorvi::machine::sha1_hex(encoded).substr(0, 6));
    py::object base = holds_value(hardware)
                          ? hardware
                          : py::str(std::to_string(pyglue::without_gil(
                                [](pyglue::signal_poll&) { return quorvi::machine::node_number(); })));
    // PyNumber_Add joins the two strings; the new reference is stolen below so it is released
    // exactly once.
    PyObject* joined = PyNumber_Add(base.ptr(), suffix.ptr());
    if (joined == nullptr) throw py::error_already_set();
    return self.attr("__sanitize__")(py::reinterpret_steal<py::object>(joined));
}

}  // namespace

PYBIND11_MODULE(guid, m) {
    pyglue::module_setup(m);
    m.doc() = "Device identifier: a stable machine id followed by a tag digest.";

    // The optional registry reader; only a failed import is absorbed.
    try {
        // On platforms without winreg the ImportError is absorbed and the attribute is set to
        // None. Any other import failure aborts the module load.
        m.attr("winreg") = py::module_::import("winreg");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("winreg") = py::none();
    }

    py::class_<guid_object> cls(m, "GUID", "The device identifier: a machine id and a digest of the tag.",
                                py::dynamic_attr());
    cls.def(py::init<>(), "A new object with the class's tag.");
    // The singleton slot starts empty on the class and is filled by get_instance.
    cls.attr(instance_attr) = py::none();
    cls.attr(tag_attr) = "default";

    py::object module = m;
    cls.def_static(
        "get_instance",
        [module]() -> py::object {
            // GUID is looked up through the module on each call, and the instance is cached on
            // that class. Every caller therefore shares one object, and a set_tag on it changes
            // the id that all of them see.
            py::object klass = module.attr("GUID");
            py::object instance = klass.attr(instance_attr);
            if (instance.is_none()) {
                instance = klass();
                klass.attr(instance_attr) = instance;
            }
            return instance;
        },
        "The shared GUID object, created on first use.");
    cls.def(
        "__sanitize__", [](py::object, py::object id) { return sanitize(id); }, py::arg("id"),
        "`id` without control characters and white space.");
    cls.def(
        "__exec__", [](py::object, py::object cmd) { return exec_command(cmd); }, py::arg("cmd"),
        "The trimmed output of a shell command line, or None.");
    cls.def(
        "__read__", [](py::object, py::object path) { return read_file(path); }, py::arg("path"),
        "The trimmed content of a file, or None.");
    cls.def(
        "__reg__",
        [m](py::object, py::object registry, py::object key) { return read_registry(m, registry, key); },
        py::arg("registry"), py::arg("key"), "The trimmed text of a registry value, or None.");
    cls.def(
        "set_tag", [](py::object self, py::object tag) { self.attr(tag_attr) = tag; }, py::arg("tag"),
        "Sets the tag whose digest ends this object's identifier.");
    // win_registry defaults to true, so Windows reads the registry first when winreg is available.
    cls.def("id", &device_id, py::arg("win_registry") = true,
            "The device identifier: the hardware id, else the node number, then 6 hex digits of the tag's "
            "digest.");
    cls.def("_GUID__get_hardware_id", &get_hardware_id, py::arg("win_registry"),
            "The hardware id candidate of this platform's source, or None.");
    cls.def(
        "_GUID__get_darwin_id",
        [](py::object self) {
            // awk splits on double quotes and prints the next-to-last field of the IOPlatformUUID
            // line, which is the quoted UUID.
            return self.attr("__exec__")(
                "ioreg -d2 -c IOPlatformExpertDevice | awk -F\\\" '/IOPlatformUUID/{print $(NF-1)}'");
        },
        "The macOS candidate: the platform UUID.");
    cls.def(
        "_GUID__get_windows_id",
        [m](py::object self, py::object win_registry) { return get_windows_id(m, self, win_registry); },
        py::arg("win_registry"), "The Windows candidate: the registry's MachineGuid, else the product UUID.");
    cls.def("_GUID__get_linux_id", &get_linux_id,
            "The Linux candidate: the machine id, else the container's, else the WSL one.");
    cls.def("_GUID__get_linux_container_id", &get_linux_container_id,
            "The Docker container candidate, or None.");
    cls.def("_GUID__get_wsl_id", &get_wsl_id, "The WSL candidate, or None.");
    cls.def("_GUID__get_bsd_id", &get_bsd_id,
            "The FreeBSD and OpenBSD candidate: the host id, else the SMBIOS UUID.");
}
