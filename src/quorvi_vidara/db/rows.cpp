// Statements built from record mappings: column names come only from the
// table's own list, every value is bound to a "?".
#include "db.hpp"

namespace db {

// Runs Python's `key in mapping`, which tests keys for a dict. A result of -1 means Python raised,
// and that error is passed on.
bool has_key(py::handle mapping, const char* key) {
    int found = PySequence_Contains(mapping.ptr(), py::str(key).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// The separator goes only between parts. For example, {"a", "b"} with ", " gives "a, b", and an
// empty vector gives "".
std::string join_texts(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Pairs come out in the mapping's item order. The name stored is the column list's own text, never
// the caller's, so no caller text enters a statement.
std::vector<std::pair<std::string, py::object>> column_items(py::handle mapping, const char* table,
                                                             column_list columns) {
    std::vector<std::pair<std::string, py::object>> items;
    for (py::handle item : mapping.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object key = pair[0];
        bool known = false;
        if (PyUnicode_Check(key.ptr())) {
            for (const char* column : columns) {
                // Exact, case-sensitive comparison: "PID" does not match "pid".
                if (PyUnicode_CompareWithASCIIString(key.ptr(), column) == 0) {
                    items.emplace_back(column, pair[1]);
                    known = true;
                    break;
                }
            }
        }
        // Both a non-string key and an unknown name end here, and the message shows the key's
        // repr.
        if (!known) {
            pyglue::raise_value_error(std::string("Not a column of ") + table + ": " +
                                      py::repr(key).cast<std::string>());
        }
    }
    return items;
}

namespace {

// "c = ?, ..." for the items of `details` (the key column left out when
// `skip` names it), their values appended to `values`.
std::string assignments(py::handle details, const char* table, column_list columns, const char* skip,
                        py::list& values) {
    // Each "?" is pushed together with its value, so marks and values stay in the same order. For
    // example, {"pid": 5, "local_port": 22} gives "pid = ?, local_port = ?" with values [5, 22].
    std::vector<std::string> fields;
    for (auto& [name, value] : column_items(details, table, columns)) {
        if (skip != nullptr && name == skip) continue;
        fields.push_back(name + " = ?");
        values.append(value);
    }
    return join_texts(fields, ", ");
}

// For example, {"tunnel_key": "a", "pid": 3} gives "INSERT INTO tunnels (tunnel_key, pid) VALUES
// (?, ?)" with values ["a", 3].
std::string insert_statement(py::handle details, const char* table, column_list columns, py::list& values) {
    std::vector<std::string> names, marks;
    for (auto& [name, value] : column_items(details, table, columns)) {
        names.push_back(name);
        marks.push_back("?");
        values.append(value);
    }
    return std::string("INSERT INTO ") + table + " (" + join_texts(names, ", ") + ") VALUES (" +
           join_texts(marks, ", ") + ")";
}

// RETURNING gives one row per written row, so a non-empty result means the statement changed
// something.
bool wrote(py::handle self, const std::string& query, const py::list& values) {
    return !execute_own_query(self, query.c_str(), py::tuple(values)).empty();
}

}  // namespace

void update_row(py::handle self, const char* table, const char* key_column, column_list columns,
                py::object key, py::object details) {
    py::list values;
    std::string fields = assignments(details, table, columns, nullptr, values);
    // Returns before appending the key, so no statement runs for empty details.
    if (fields.empty()) return;
    // The key goes last to match the final "?" of the WHERE clause.
    values.append(key);
    std::string query = std::string("UPDATE ") + table + " SET " + fields + " WHERE " + key_column + " = ?";
    execute_own_query(self, query.c_str(), py::tuple(values));
}

bool update_row_naming(py::handle self, const char* table, const char* key_column, column_list columns,
                       py::object key, py::object details, py::object pid) {
    py::list values;
    std::string fields = assignments(details, table, columns, key_column, values);
    // Unlike update_row, an empty SET is an error here, so a caller never gets a silent False for
    // it.
    if (fields.empty()) pyglue::raise_value_error(std::string("Nothing to write in ") + table);
    values.append(key);
    // The key, then the pid, are appended in the order of the two trailing "?" marks.
    values.append(pid);
    return wrote(self,
                 std::string("UPDATE ") + table + " SET " + fields + " WHERE " + key_column +
                     " IS ? AND pid IS ? RETURNING " + key_column,
                 values);
}

bool delete_row_naming(py::handle self, const char* table, const char* key_column, py::object key,
                       py::object pid) {
    py::list values;
    values.append(key);
    values.append(pid);
    return wrote(self,
                 std::string("DELETE FROM ") + table + " WHERE " + key_column +
                     " IS ? AND pid IS ? RETURNING " + key_column,
                 values);
}

// column_items reads the details a second time here to build the SET list.
void upsert_row(py::handle self, const char* table, const char* key_column, column_list columns,
                py::object details) {
    py::list values;
    std::string query = insert_statement(details, table, columns, values);
    std::vector<std::string> fields;
    for (auto& [name, value] : column_items(details, table, columns)) {
        if (name != key_column) fields.push_back(name + " = excluded." + name);
    }
    query += std::string(" ON CONFLICT(") + key_column + ") DO ";
    // An update needs at least one assignment, so a record holding only the key falls back to DO
    // NOTHING. For example, {"tunnel_key": "a", "pid": 3} ends with "ON CONFLICT(tunnel_key) DO
    // UPDATE SET pid = excluded.pid".
    query += fields.empty() ? std::string("NOTHING") : "UPDATE SET " + join_texts(fields, ", ");
    execute_own_query(self, query.c_str(), py::tuple(values));
}

bool insert_row_if_new(py::handle self, const char* table, const char* key_column, column_list columns,
                       py::object details) {
    py::list values;
    std::string query = insert_statement(details, table, columns, values);
    // Without a conflict target, DO NOTHING covers every uniqueness conflict. A skipped row
    // returns nothing, so the result is False.
    return wrote(self, query + " ON CONFLICT DO NOTHING RETURNING " + key_column, values);
}

}  // namespace db
