// onvif.lenslink: what the module's binding files share. The module is the
// ONVIF device client: Lenslink (one camera), the SOAP client's device,
// service and record objects, WsDiscoveryClient and SocketAddressIn. The
// machinery lives in native/: soap_client, soap_xml, snapshot, wsdiscovery.
// Each file registers one concept; lenslink.cpp calls them in order.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "errors.hpp"
#include "pyglue.hpp"
#include "quorvi/soap_client.hpp"

namespace lenslink {

namespace soap = quorvi::soap;
using py::arg;

inline constexpr const char* module_name = "onvif.lenslink";

// Module-level names are looked up at each use, so tests can replace them.
py::module_ self_module();
py::object module_attr(const char* name);

// The C++ side of Lenslink: none; its state is Python attributes.
struct camera_client {};

// ---- the register function of each file -----------------------------------

void register_records(py::module_& m);                 // records.cpp: Record, to_plain
void register_soap_objects(py::module_& m);            // soap_objects.cpp: OnvifDevice, OnvifService
void register_device(py::class_<camera_client>& cls);  // device.cpp: construction, identity, profiles
void register_media(py::class_<camera_client>& cls);   // media.cpp: stream and snapshot addresses, encoders
void register_ptz(py::class_<camera_client>& cls);     // ptz.cpp: moves, home, stop
void register_discovery(py::module_& m);               // discovery.cpp: WS-Discovery, SocketAddressIn

// ---- records (records.cpp) --------------------------------------------------

// A new record of the described type `type` (empty: undescribed).
py::object new_record(const std::shared_ptr<const soap::schema>& s, std::string type);
// A SOAP answer value as the host's values and records.
py::object to_python(const soap::value& v, const std::shared_ptr<const soap::schema>& s);
// A request given as records, mappings, lists and plain values.
soap::value to_native(py::handle v, int depth = 0);

// ---- the steps Lenslink's methods share (requests.cpp) --------------------

bool is_soap_error(const py::error_already_set& e);

// Runs `attempt`; a SoapClientError gives nullopt, every other error passes.
template <class F>
std::optional<py::object> catching_soap(F&& attempt) {
    try {
        return attempt();
    } catch (py::error_already_set& e) {
        if (is_soap_error(e)) return std::nullopt;
        throw;
    }
}

// The result of a command sent to the camera: `attempt`'s own (True once the
// camera accepted it), False after any SoapClientError (a refusal, or no
// answer that confirms the command). Errors of other kinds pass.
template <class F>
py::object command_result(F&& attempt) {
    return catching_soap(std::forward<F>(attempt)).value_or(py::bool_(false));
}

// The device object of a Lenslink.
py::object camera(py::handle self);

// dict(to_plain(result))["Uri"], as the host would write it.
py::object uri_of_media_uri(py::handle result);

// The request record of a service's operation `op`.
py::object request(py::handle service, const char* op);

// Obtains a service object from the device object, makes the request for
// `op` with `fields` set in order, and sends it.
py::object send_request(py::handle self, const char* factory, const char* op,
                        std::initializer_list<std::pair<const char*, py::object>> fields);

}  // namespace lenslink
