// Lenslink's media: stream and snapshot addresses, the snapshot itself and
// the video encoder configurations.
#include "lenslink.hpp"
#include "quorvi/snapshot.hpp"
#include "waits.hpp"

namespace lenslink {

// Each method reaches its helpers through `self` (validate_rtsp_url, the _get_streaming_uri_ver*
// steps) and its services through the device object in `_onvif_camera`. Replacing either on an
// instance therefore changes what these methods call.
void register_media(py::class_<camera_client>& cls) {
    cls.def(
        "validate_rtsp_url",
        [](py::object, py::object url) {
            py::object match = py::module_::import("re").attr("match")("^rtsp://[a-zA-Z0-9.]?", url);
            return py::bool_(!match.is_none());
        },
        arg("url"), "True when `url` begins with \"rtsp://\".");
    cls.def(
        "_get_streaming_uri_ver20",
        [](py::object, py::object media_service, py::object profile_token) {
            // The Media2 request names the protocol directly. Its answer is returned as the
            // service gives it, and get_streaming_uri checks it through its str() form.
            py::object req = request(media_service, "GetStreamUri");
            req.attr("ProfileToken") = profile_token;
            req.attr("Protocol") = "RTSP";
            return media_service.attr("GetStreamUri")(req);
        },
        arg("media_service"), arg("profile_token"), "The Media2 service's RTSP stream address of a profile.");
    cls.def(
        "_get_streaming_uri_ver10",
        [](py::object, py::object media_service, py::object profile_token) {
            py::object req = request(media_service, "GetStreamUri");
            req.attr("ProfileToken") = profile_token;
            // StreamSetup is given as nested dicts. When the request is a Record of a described
            // type, its field assignment turns them into records of the field's types. Otherwise
            // they stay dicts, and to_native sends them as undescribed records.
            py::dict transport;
            transport["Protocol"] = "RTSP";
            py::dict setup;
            setup["Stream"] = "RTP-Unicast";
            setup["Transport"] = transport;
            req.attr("StreamSetup") = setup;
            // The Media answer holds the address under Uri. An answer without Uri raises KeyError,
            // which is not a SoapClientError and so passes out of get_streaming_uri.
            return uri_of_media_uri(media_service.attr("GetStreamUri")(req));
        },
        arg("media_service"), arg("profile_token"), "The Media service's RTSP stream address of a profile.");
    cls.def(
        "get_streaming_uri",
        [](py::object self, py::object profile_token) -> py::object {
            // Media2 is tried first. In either attempt, a SoapClientError or an answer that
            // validate_rtsp_url rejects moves on to the next; both failing gives None.
            const std::pair<const char*, const char*> attempts[] = {
                {"create_media2_service", "_get_streaming_uri_ver20"},
                {"create_media_service", "_get_streaming_uri_ver10"}};
            for (auto [factory, step] : attempts) {
                auto uri = catching_soap([&]() -> py::object {
                    py::object service = camera(self).attr(factory)();
                    py::object value = self.attr(step)(service, profile_token);
                    if (pyglue::truthy(self.attr("validate_rtsp_url")(py::str(value)))) return value;
                    // Ellipsis marks an answer that arrived but is not an RTSP address, so it is
                    // told apart from any value the step itself returned, None included.
                    return py::reinterpret_borrow<py::object>(Py_Ellipsis);
                });
                if (uri && !uri->is(py::ellipsis())) return *uri;
            }
            return py::none();
        },
        arg("profile_token"), "The RTSP stream address of a profile, from Media2 or else Media, or None.");

    // Snapshots and video encoder configuration.
    cls.def(
        "get_snapshot_uri",
        [](py::object self, py::object profile_token) -> py::object {
            // Any Media2 answer is returned, even None; only a SoapClientError falls back to
            // Media. The Media answer goes through uri_of_media_uri, so a Media answer without Uri
            // raises KeyError.
            auto v20 = catching_soap([&]() -> py::object {
                return send_request(self, "create_media2_service", "GetSnapshotUri",
                                    {{"ProfileToken", profile_token}});
            });
            if (v20) return *v20;
            auto v10 = catching_soap([&]() -> py::object {
                return uri_of_media_uri(send_request(self, "create_media_service", "GetSnapshotUri",
                                                     {{"ProfileToken", profile_token}}));
            });
            return v10 ? *v10 : py::none();
        },
        arg("profile_token"), "The snapshot address of a profile, from Media2 or else Media, or None.");
    cls.def(
        "get_snapshot",
        [](py::object, py::object snapshot_uri, py::object user_name, py::object password) -> py::object {
            try {
                // Arguments that are not str give None before any request is made, rather than a
                // TypeError.
                if (!PyUnicode_Check(snapshot_uri.ptr()) || !PyUnicode_Check(user_name.ptr()) ||
                    !PyUnicode_Check(password.ptr()))
                    return py::none();
                // The three strings are copied into C++ strings first, because the fetch runs with
                // the GIL released and must not touch Python objects.
                std::string url = snapshot_uri.cast<std::string>();
                std::string user = user_name.cast<std::string>();
                std::string pass = password.cast<std::string>();
                auto body = pyglue::without_gil([&](pyglue::signal_poll& poll) {
                    return quorvi::http::fetch_snapshot(url, user, pass, poll.callback());
                });
                // An empty result from fetch_snapshot means no body was obtained.
                if (!body) return py::none();
                return py::bytes(*body);
            } catch (py::error_already_set& e) {
                if (pyglue::is_ordinary(e)) return py::none();
                throw;
            } catch (const std::exception&) {
                return py::none();
            }
        },
        arg("snapshot_uri"), arg("user_name"), arg("password"),
        "The body of the snapshot at `snapshot_uri`, or None when it cannot be fetched.");
    cls.def(
        "get_video_encoder_configurations",
        [](py::object self) -> py::object {
            // Only the Media service is asked here, with no Media2 attempt. A SoapClientError
            // gives a new empty list; any other answer is returned unchanged.
            auto confs = catching_soap([&]() -> py::object {
                return camera(self).attr("create_media_service")().attr("GetVideoEncoderConfigurations")();
            });
            return confs ? *confs : py::list();
        },
        "The Media service's video encoder configurations, or the empty list.");
    cls.def(
        "get_video_encoder_configuration",
        [](py::object self, py::object token) -> py::object {
            // A SoapClientError in creating the Media service or in the call gives None.
            auto conf = catching_soap([&]() -> py::object {
                return send_request(self, "create_media_service", "GetVideoEncoderConfiguration",
                                    {{"ConfigurationToken", token}});
            });
            return conf ? *conf : py::none();
        },
        arg("video_encoder_configuration_token"), "One video encoder configuration, or None.");
    cls.def(
        "set_video_encoder_configuration",
        [](py::object self, py::object configuration) {
            return command_result([&]() -> py::object {
                // ForcePersistence True asks the camera to keep the configuration. The answer
                // itself is discarded: reaching the next line is what yields True.
                send_request(self, "create_media_service", "SetVideoEncoderConfiguration",
                             {{"Configuration", configuration}, {"ForcePersistence", py::bool_(true)}});
                return py::bool_(true);
            });
        },
        arg("video_encoder_configuration"),
        "Sends a video encoder configuration to keep: True when the camera accepted it, False when it "
        "refused it or gave no readable answer.");
}

}  // namespace lenslink
