#include "masked_address.hpp"

#include <string>

#include "quorvi/url.hpp"

namespace pyglue {

py::str masked_address(py::handle address) {
    py::object text = py::str(address);
    std::string shown =
        quorvi::url::mask_userinfo(text.attr("encode")("utf-8", "surrogatepass").cast<std::string>());
    return py::str(py::bytes(shown).attr("decode")("utf-8", "surrogatepass"));
}

}  // namespace pyglue
