/*
 * Masks an address's user information natively, converting it to UTF-8 bytes and back with
 * surrogatepass so that lone surrogates survive the round trip.
 */
#include "masked_address.hpp"

#include <string>

#include "quorvi/url.hpp"

namespace pyglue {

std::string address_bytes(py::handle text) {
    return text.attr("encode")("utf-8", "surrogatepass").cast<std::string>();
}

py::str address_text(std::string_view bytes) {
    return py::bytes(bytes.data(), bytes.size()).attr("decode")("utf-8", "surrogatepass");
}

py::str masked_address(py::handle address) {
    return address_text(quorvi::url::mask_userinfo(address_bytes(py::str(address))));
}

}  // namespace pyglue
