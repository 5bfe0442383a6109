// SOAP records: the values of ONVIF answers and requests, the reading of an
// answer into typed records and the writing of a request in schema order.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvi/soap_schema.hpp"
#include "quorvi/utf8.hpp"

namespace quorvi::soap {

// The one error kind of the SOAP client. Its text never holds a password,
// nonce, digest or message body, and is valid UTF-8 whatever a device sent.
class error : public std::runtime_error {
public:
    enum class kind { transport, timeout, http, fault, parse, no_service, cancelled };
    error(kind k, const std::string& message) : std::runtime_error(utf8::valid(message)), what_kind(k) {}
    kind what_kind;
};

// A text that XML 1.0 cannot carry (a NUL or another control character but
// tab, LF and CR) in a request: a wrong value, where the other
// std::invalid_argument of build_request are requests of the wrong shape.
class unfit_text : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Texts and field names read from an answer are valid UTF-8, whatever bytes
// the device sent.
struct value {
    enum class kind { null, boolean, integer, real, text, list, record };
    kind k = kind::null;
    bool b = false;
    std::int64_t i = 0;
    double d = 0;
    std::string s;                                      // text
    std::vector<value> items;                           // list
    std::vector<std::pair<std::string, value>> fields;  // record, in order
    std::string type;                                   // record: "prefix:Type", empty when undescribed

    static value boolean(bool v);
    static value integer(std::int64_t v);
    static value real(double v);
    static value text(std::string v);
    static value list(std::vector<value> v = {});
    static value record(std::string type = {});

    bool is_null() const { return k == kind::null; }
    const value* get(std::string_view name) const;
    value* get(std::string_view name);
    // Replaces the field `name` or appends it.
    value& set(std::string name, value v);
};

// Texts of leaves as XML Schema writes them ("true", "0.5", "INF").
std::string leaf_text(const value& v);

struct wsse_token {
    std::string username;
    std::string password_digest;  // Base64
    std::string nonce;            // Base64
    std::string created;          // UTC, "YYYY-MM-DDThh:mm:ss.mmmZ"
};

// A SOAP 1.2 request for `op` of `service`; `request` (a record, or nullptr
// for an empty request) is written as the operation's input type with its
// fields in schema order and attributes where the schema has them.
// std::invalid_argument when a field is not part of its type or a value does
// not fit its field; unfit_text for a text that XML cannot carry (the user
// name of `token` included).
std::string build_request(const schema& s, const service_def& service, const operation_def& op,
                          const value* request, const wsse_token* token);

// Reads a SOAP 1.1 or 1.2 answer to `op` into the record of its output type.
// error::kind::fault for a SOAP fault, error::kind::parse for anything that
// is not a well-formed answer (document type declarations included).
value parse_answer(const schema& s, const operation_def& op, std::string_view xml);

// What an operation returns: the value of the answer's one element (a list
// for a list element), the answer record when the type has several, null
// when it has none.
value operation_result(const schema& s, const operation_def& op, value answer);

}  // namespace quorvi::soap
