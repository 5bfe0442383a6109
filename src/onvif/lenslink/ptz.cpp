// Lenslink's pan, tilt and zoom: continuous moves, the home position, stop.
#include "lenslink.hpp"

namespace lenslink {

namespace {

// `obj.name`; None when it has no such field. Other errors pass.
py::object field_or_none(py::handle obj, const char* name) {
    // PyObject_GetAttrString returns a new reference, which the wrapper steals so it is released
    // exactly once.
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    // Any error other than AttributeError is left set and raised as a Python exception.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    // The AttributeError must be cleared, or it would stay pending after None is returned.
    PyErr_Clear();
    return py::none();
}

// The URI of the first velocity space of a kind that the configuration
// options list; nullopt when they list none (the camera lacks that axis).
std::optional<py::object> first_space_uri(py::handle options, const char* kind) {
    py::object spaces = field_or_none(options, "Spaces");
    // Options without Spaces give nullopt, as does a Spaces that lacks this kind's list or has it
    // empty. Only the first listed space is used, and a first entry without URI raises
    // AttributeError, which passes.
    if (spaces.is_none()) return std::nullopt;
    py::object list = field_or_none(spaces, kind);
    if (list.is_none() || py::len(list) == 0) return std::nullopt;
    return list[py::int_(0)].attr("URI");
}

}  // namespace

void register_ptz(py::class_<camera_client>& cls) {
    cls.def(
        "get_ptz_configuration_token",
        [](py::object self, py::object profile_token) -> py::object {
            // The profile comes from the Media service. A profile without PTZConfiguration gives
            // None, as does a SoapClientError in creating the service or in GetProfile.
            auto token = catching_soap([&]() -> py::object {
                py::object profile = send_request(self, "create_media_service", "GetProfile",
                                                  {{"ProfileToken", profile_token}});
                if (!py::hasattr(profile, "PTZConfiguration")) return py::none();
                return profile.attr("PTZConfiguration").attr("token");
            });
            return token ? *token : py::none();
        },
        arg("profile_token"), "The PTZ configuration token of a profile, or None.");
    cls.def(
        "_move",
        [](py::object self, py::object profile_token, py::object pan_velocity, py::object tilt_velocity,
           py::object zoom_velocity) {
            return command_result([&]() -> py::object {
                // A None token, from a profile without PTZ or a failed lookup, is still sent as
                // the ConfigurationToken of GetConfigurationOptions.
                py::object configuration_token = self.attr("get_ptz_configuration_token")(profile_token);
                py::object ptz = camera(self).attr("create_ptz_service")();
                py::object req = request(ptz, "GetStatus");
                req.attr("ProfileToken") = profile_token;
                // The status is fetched because its Position serves below as the shape of the
                // Velocity value.
                py::object status = ptz.attr("GetStatus")(req);

                req = request(ptz, "GetConfigurationOptions");
                req.attr("ConfigurationToken") = configuration_token;
                py::object options = ptz.attr("GetConfigurationOptions")(req);
                std::optional<py::object> pan_tilt_space =
                    first_space_uri(options, "ContinuousPanTiltVelocitySpace");
                std::optional<py::object> zoom_space =
                    first_space_uri(options, "ContinuousZoomVelocitySpace");
                // A velocity other than 0 on an axis the camera does not offer
                // cannot be carried out. Nothing is sent: the other axes alone
                // would be another command (a zoom would stop a pan).
                auto moves = [](const py::object& velocity) { return !velocity.equal(py::int_(0)); };
                // moves compares with int 0, so the defaults of 0.0 count as no move. Example: a
                // camera offering only zoom, asked by move_pan(token, 0.5), has no pan-tilt space
                // and a pan velocity of 0.5, so False is returned here and no ContinuousMove is
                // sent.
                if (!pan_tilt_space && (moves(pan_velocity) || moves(tilt_velocity))) return py::bool_(false);
                if (!zoom_space && moves(zoom_velocity)) return py::bool_(false);
                // With neither space listed, no continuous move is possible, so the result is
                // False even when every velocity is 0.
                if (!pan_tilt_space && !zoom_space) return py::bool_(false);

                py::object move = request(ptz, "ContinuousMove");
                move.attr("ProfileToken") = profile_token;
                // Each value is read before its target is looked up. An axis
                // the camera does not offer (its velocity is 0) is left out.
                py::object v = status.attr("Position");
                // Velocity takes the status's Position object. When move is a Record, set_field
                // stores that object itself, so the fields set below also change status.Position.
                // A Position without PanTilt or Zoom raises AttributeError below, which passes out
                // of _move.
                move.attr("Velocity") = v;
                if (pan_tilt_space)
                    move.attr("Velocity").attr("PanTilt").attr("space") = *pan_tilt_space;
                else
                    move.attr("Velocity").attr("PanTilt") = py::none();
                if (zoom_space)
                    move.attr("Velocity").attr("Zoom").attr("space") = *zoom_space;
                else
                    move.attr("Velocity").attr("Zoom") = py::none();
                // Only pan-tilt has a y; the zoom velocity is a single value in x.
                if (pan_tilt_space) {
                    move.attr("Velocity").attr("PanTilt").attr("x") = pan_velocity;
                    move.attr("Velocity").attr("PanTilt").attr("y") = tilt_velocity;
                }
                if (zoom_space) move.attr("Velocity").attr("Zoom").attr("x") = zoom_velocity;
                // The answer is discarded; True only says the call returned without error.
                ptz.attr("ContinuousMove")(move);
                return py::bool_(true);
            });
        },
        arg("profile_token"), arg("pan_velocity") = 0.0, arg("tilt_velocity") = 0.0,
        arg("zoom_velocity") = 0.0,
        "Starts a continuous move of a profile at the three velocities: True when the camera accepted it, "
        "False when it refused it, gave no readable answer, or does not offer an axis given a velocity other "
        "than 0 (or any continuous move).");
    for (auto [name, axis] : {std::pair{"move_pan", "pan_velocity"},
                              {"move_tilt", "tilt_velocity"},
                              {"move_zoom", "zoom_velocity"}}) {
        // The lambda captures its own copy of the keyword, so each of the three methods keeps its
        // axis name after the loop ends.
        std::string keyword = axis;
        cls.def(
            name,
            [keyword](py::object self, py::object profile_token, py::object velocity) {
                py::dict kwargs;
                kwargs[py::str(keyword)] = velocity;
                // The call goes through self._move, so a replaced _move is used. The two axes not
                // named take _move's default of 0.0, so an axis the camera lacks does not make
                // these methods fail unless it is the one named.
                return self.attr("_move")(profile_token, **kwargs);
            },
            arg("profile_token"), arg("velocity"),
            "Starts a continuous move along this method's axis at `velocity`; the other two axes stay at "
            "0.0. The result is that of _move.");
    }
    cls.def(
        "goto_home_position",
        [](py::object self, py::object profile_token) {
            return command_result([&]() -> py::object {
                // The answer is discarded; only a SoapClientError makes the result False.
                send_request(self, "create_ptz_service", "GotoHomePosition",
                             {{"ProfileToken", profile_token}});
                return py::bool_(true);
            });
        },
        arg("profile_token"),
        "Moves a profile's camera to its home position: True when the camera accepted it, False when it "
        "refused it or gave no readable answer.");
    cls.def(
        "stop_ptz",
        [](py::object self, py::object profile_token) {
            return command_result([&]() -> py::object {
                // PanTilt and Zoom both True ask the camera to stop both kinds of movement in one
                // request.
                send_request(self, "create_ptz_service", "Stop",
                             {{"ProfileToken", profile_token},
                              {"PanTilt", py::bool_(true)},
                              {"Zoom", py::bool_(true)}});
                return py::bool_(true);
            });
        },
        arg("profile_token"),
        "Stops a profile's pan, tilt and zoom: True when the camera accepted it, False when it refused it "
        "or gave no readable answer.");
}

}  // namespace lenslink
