// Fuzz entry point of soap::parse_answer: any text is read as an answer to a
// few operations whose output types hold lists, records and attributes, and
// is either read or refused with soap::error; nothing else may escape. Every
// text of what is read, field names included, and every error text is valid
// UTF-8.

#include <cstdlib>
#include <string_view>

#include "quorvi/soap_xml.hpp"
#include "quorvi/utf8.hpp"

using namespace quorvi::soap;

namespace {

const schema& onvif() {
    static auto s = schema::load(QUORVI_SOURCE_DIR "/src/onvif/wsdl");
    return *s;
}

void check_text(std::string_view t) {
    if (quorvi::utf8::valid(t) != t) std::abort();
}

void check_texts(const value& v) {
    check_text(v.s);
    for (const auto& item : v.items) check_texts(item);
    for (const auto& [name, field] : v.fields) {
        check_text(name);
        check_texts(field);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::pair<const char*, const char*> operations[] = {
        {"devicemgmt", "GetDeviceInformation"},
        {"devicemgmt", "GetCapabilities"},
        {"media", "GetProfiles"},
        {"media", "GetStreamUri"},
        {"media", "GetVideoEncoderConfigurations"},
        {"ptz", "GetStatus"},
    };
    std::string_view xml(reinterpret_cast<const char*>(data), size);
    for (const auto& [service, name] : operations) {
        const operation_def& op = *onvif().service(service)->find(name);
        try {
            value answer = parse_answer(onvif(), op, xml);
            check_texts(answer);
            (void)operation_result(onvif(), op, std::move(answer));
        } catch (const error& e) {
            check_text(e.what());
        }
    }
    return 0;
}
