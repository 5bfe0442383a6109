// Settings (the table config) and remote port mappings.
#include "db.hpp"

namespace db {

namespace {

void add_remote_port_mapping(py::object self, py::object details) {
    for (const char* key : port_mapping_columns) {
        if (!has_key(details, key))
            pyglue::raise_value_error(std::string("Missing required mapping detail: ") + key);
    }
    execute_own_query(
        self, "INSERT INTO remote_port_mapping (ip_address, port_number, remote_port) VALUES (?, ?, ?)",
        py::make_tuple(details["ip_address"], details["port_number"], details["remote_port"]));
}

// One statement: two processes that store the same new key at once both
// succeed, the later value stays.
void set_value(py::object self, py::object key, py::object value) {
    execute_own_query(self,
                      "INSERT INTO config (key, value) VALUES (?, ?) "
                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                      py::make_tuple(key, value));
}

// Several settings at once: one statement, so all of them are stored or
// none (the Wi-Fi network's name and password must never be mixed with
// another pair's). Each is inserted, or its row's value replaced.
void set_values(py::object self, py::object settings) {
    std::string query = "INSERT INTO config (key, value) VALUES ";
    py::list params;
    for (py::handle item : settings.attr("items")()) {
        if (!params.empty()) query += ", ";
        query += "(?, ?)";
        params.append(item[py::int_(0)]);
        params.append(item[py::int_(1)]);
    }
    if (params.empty()) return;
    query += " ON CONFLICT(key) DO UPDATE SET value = excluded.value";
    execute_own_query(self, query.c_str(), py::tuple(params));
}

py::object get_value(py::object self, py::object key) {
    py::list found = execute_own_query(self, "SELECT * FROM config WHERE key = ?", py::make_tuple(key));
    if (found.empty()) return py::str("");
    return cell(found[0], config::value);
}

}  // namespace

void register_settings(py::class_<db_state>& cls) {
    using py::arg;
    cls.def("add_remote_port_mapping", &add_remote_port_mapping, arg("mapping_details"),
            "Records the remote port given to a camera's address and port.")
        .def(
            "get_remote_port_mapping",
            [](py::object self, py::object ip_address, py::object port_number) {
                return first_row(execute_own_query(
                    self, "SELECT * FROM remote_port_mapping WHERE ip_address = ? AND port_number = ?",
                    py::make_tuple(ip_address, port_number)));
            },
            arg("ip_address"), arg("port_number"),
            "The first port mapping row of this address and port, or None.")
        .def("set", &set_value, arg("key"), arg("value"), "Stores a setting.")
        .def("_set_settings", &set_values, arg("settings"),
             "Stores every key and value of the mapping `settings` in one transaction.")
        .def("get", &get_value, arg("key"), "The stored value of a setting, or the empty text.");
}

}  // namespace db
