// The relay address of a camera: the base, this machine's node number and a
// digest of the camera's address, port and stream address.
#include "quorvi/machine.hpp"
#include "relaycast.hpp"
#include "waits.hpp"

namespace relaycast {

namespace {

py::str get_remote_stream_url(py::object, py::object camera) {
    py::object index = module_attr("CameraTableIndex");
    py::str ip = py::str(camera[index.attr("IP_ADDRESS")]);
    py::str port = py::str(camera[index.attr("PORT_NUMBER")]);
    py::str stream = py::str(camera[index.attr("STREAM_URL")]);
    py::object input = py::str("|").attr("join")(py::make_tuple(ip, port, stream));
    std::string digest = quorvi::machine::sha256_hex(input.attr("encode")("utf-8").cast<std::string>());
    // libuuid may wait on its clock file's lock or on uuidd.
    std::string node = std::to_string(
        pyglue::without_gil([](pyglue::signal_poll&) { return quorvi::machine::node_number(); }));
    return py::str(py::str(module_attr("RTSP_SERVER_BASE_URL")) + py::str("/" + node + "/" + digest));
}

}  // namespace

void register_address(relaycast_class& cls) {
    cls.def("get_remote_stream_url", &get_remote_stream_url, py::arg("camera"),
            "The address of the camera's stream on the remote RTSP server.");
}

}  // namespace relaycast
