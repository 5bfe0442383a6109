// quorvi_vidara.db: the SQLite store behind the class DB.
#include "db.hpp"

#include "call_errors.hpp"
#include "classes.hpp"
#include "module_setup.hpp"

PYBIND11_MODULE(db, m) {
    // Module setup runs before anything is registered on the module.
    pyglue::module_setup(m);
    m.doc() = "The SQLite store: cameras, relays, tunnels, port mappings and settings.";

    // The index classes carry the same positions as the enums in db.hpp, so host code can index
    // rows by name.
    db::register_index_classes(m);

    py::class_<db_state> cls(m, "DB",
                             "The process's one store object: every statement on a connection of its own.",
                             py::dynamic_attr());
    cls.def(py::init<>(), "Takes no arguments: DB() gives the process's one object.");
    // "_DB__instance" is the mangled form of __instance inside class DB, so Python code of the
    // class sees the same attribute; the path comes from get_data_path("data.db") on the instance.
    pyglue::make_singleton(
        cls, "_DB__instance",
        [](py::object self) { self.attr("_DB__database_path") = self.attr("get_data_path")("data.db"); },
        false);

    // Registration follows the order of DB's methods listed in db.hpp.
    db::register_runner(cls);
    db::register_cameras(cls);
    db::register_tunnels_and_streams(cls);
    db::register_settings(cls);
    db::register_schema(cls);
    // Settings, rows and parameters may hold passwords.
    pyglue::hide_argument_values(cls);
}
