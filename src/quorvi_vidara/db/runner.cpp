// The path of the database file and the statement runner: every statement
// of the store runs on a connection of its own.
#include "c_text.hpp"
#include "db.hpp"
#include "platform.hpp"
#include "waits.hpp"

namespace db {

namespace {

// The path as sqlite3.connect() takes it: in the file system encoding, so a
// home folder whose name is no UTF-8 works, and never cut at a NUL.
std::string database_path(py::handle self) { return pyglue::fs_path(self.attr("_DB__database_path")); }

py::object get_data_path(py::object /*self*/, py::object filename, py::object parent_dir) {
    py::module_ os = py::module_::import("os");
    py::object path_mod = os.attr("path");
    py::object base;
    std::string system = pyglue::platform_system();
    if (system == "Windows") {
        py::object appdata = os.attr("environ").attr("get")("APPDATA");
        if (appdata.is_none()) {
            pyglue::raise(PyExc_OSError, py::reinterpret_borrow<py::object>(PyExc_OSError)(
                                             "APPDATA environment variable is not set."));
        }
        base = path_mod.attr("join")(appdata, "Quorvi");
    } else if (system == "Darwin") {
        base = path_mod.attr("expanduser")("~/Library/Application Support/Quorvi");
    } else {
        base = path_mod.attr("expanduser")("~/.local/share/Quorvi");
    }
    py::object parent = pyglue::truthy(parent_dir) ? parent_dir : py::str("");
    py::object path = path_mod.attr("join")(base, parent, filename);

    // Every folder created here is private to the user (0700).
    py::object folder = path_mod.attr("dirname")(path);
    std::vector<py::object> missing;
    for (py::object f = folder; pyglue::truthy(f) && !pyglue::truthy(path_mod.attr("isdir")(f));) {
        missing.push_back(f);
        py::object up = path_mod.attr("dirname")(f);
        if (up.equal(f)) break;
        f = up;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        try {
            os.attr("mkdir")(*it, 0700);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError) || !pyglue::truthy(path_mod.attr("isdir")(*it))) throw;
        }
    }
    return path;
}

// The host's own connection: the file is made private first, as for every
// statement of execute_query.
py::object create_connection(py::object self) {
    sql::create_private_file(database_path(self));
    return py::module_::import("sqlite3").attr("connect")(self.attr("_DB__database_path"));
}

py::list execute_query(py::object self, py::object query, py::object params) {
    if (!PyUnicode_Check(query.ptr())) {
        pyglue::raise_type_error("execute() argument 1 must be str, not " + pyglue::type_name(query));
    }
    std::string path = database_path(self);
    std::string text = utf8_bytes(query);
    // Refused before the parameters are read, as the host's sqlite3 refuses it;
    // the statement itself refuses it too.
    if (text.find('\0') != std::string::npos)
        throw sql::error(sql::error::misuse::null_character, "the statement holds a NUL");
    std::vector<sql::value> values = to_sqlite_parameters(params);
    sql::result result = pyglue::without_gil([&](pyglue::signal_poll& poll) {
        sql::options opts;
        opts.private_file = true;
        opts.interrupted = poll.callback();
        return sql::execute(path, text, values, opts);
    });
    py::list rows;
    for (const auto& r : result.rows) {
        py::tuple t(r.size());
        for (size_t i = 0; i < r.size(); ++i) t[i] = to_python_value(r[i], result.columns[i]);
        rows.append(t);
    }
    return rows;
}

}  // namespace

py::list execute_own_query(py::handle self, const char* query, py::object params) {
    return self.attr("execute_query")(query, params);
}

py::object first_row(const py::list& rows) {
    return rows.empty() ? py::object(py::none()) : py::object(rows[0]);
}

void register_runner(py::class_<db_state>& cls) {
    using py::arg;
    cls.def("get_data_path", &get_data_path, arg("filename"), arg("parent_dir") = py::none(),
            "The path of `filename` in the data folder (and `parent_dir` in it), whose folder now exists.")
        .def("create_connection", &create_connection,
             "A new connection of the host's sqlite3 to the store's file.")
        .def("execute_query", &execute_query, arg("query"), arg("params") = py::none(),
             "Runs one statement on a connection of its own and commits it: the list of its rows.");
}

}  // namespace db
