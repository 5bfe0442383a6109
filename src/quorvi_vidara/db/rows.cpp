// Statements built from record mappings: column names come only from the
// table's own list, every value is bound to a "?".
#include "db.hpp"

namespace db {

bool has_key(py::handle mapping, const char* key) {
    int found = PySequence_Contains(mapping.ptr(), py::str(key).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

std::string join_texts(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::vector<std::pair<std::string, py::object>> column_items(py::handle mapping, const char* table,
                                                             column_list columns) {
    std::vector<std::pair<std::string, py::object>> items;
    for (py::handle item : mapping.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object key = pair[0];
        bool known = false;
        if (PyUnicode_Check(key.ptr())) {
            for (const char* column : columns) {
                if (PyUnicode_CompareWithASCIIString(key.ptr(), column) == 0) {
                    items.emplace_back(column, pair[1]);
                    known = true;
                    break;
                }
            }
        }
        if (!known) {
            pyglue::raise_value_error(std::string("Not a column of ") + table + ": " +
                                      py::repr(key).cast<std::string>());
        }
    }
    return items;
}

void update_row(py::handle self, const char* table, const char* key_column, column_list columns,
                py::object key, py::object details) {
    auto items = column_items(details, table, columns);
    if (items.empty()) return;
    std::vector<std::string> fields;
    py::list values;
    for (auto& [name, value] : items) {
        fields.push_back(name + " = ?");
        values.append(value);
    }
    values.append(key);
    std::string query =
        std::string("UPDATE ") + table + " SET " + join_texts(fields, ", ") + " WHERE " + key_column + " = ?";
    execute_own_query(self, query.c_str(), py::tuple(values));
}

void insert_row(py::handle self, const char* table, column_list columns, py::object details) {
    auto items = column_items(details, table, columns);
    std::vector<std::string> names, marks;
    py::list values;
    for (auto& [name, value] : items) {
        names.push_back(name);
        marks.push_back("?");
        values.append(value);
    }
    std::string query = std::string("INSERT INTO ") + table + " (" + join_texts(names, ", ") + ") VALUES (" +
                        join_texts(marks, ", ") + ")";
    execute_own_query(self, query.c_str(), py::tuple(values));
}

}  // namespace db
