// The ONVIF services, operations and record types that the SOAP client
// knows, read from the description file of the module's "wsdl" folder.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvi::soap {

class schema_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Leaf kinds of the built-in types; `record` for a named record type and
// `any` for content the description leaves open.
enum class leaf { text, integer, real, boolean, record, any };

struct field_def {
    std::string name;  // local name
    std::string type;  // a built-in ("string", "int", "float", "boolean", "any") or "prefix:Type"
    bool attribute = false;
    bool list = false;
    leaf kind = leaf::text;
};

struct type_def {
    std::string name;               // "prefix:Type"
    std::string ns;                 // namespace of the child elements
    std::vector<field_def> fields;  // schema order: the description's order
    const field_def* find(std::string_view local_name) const;
    // The one element of a message type whose value the operation returns;
    // nullptr when the type has none or several.
    const field_def* single_element() const;
};

struct operation_def {
    std::string name;
    std::string input;  // type names
    std::string output;
    std::string action;  // SOAP 1.2 action: "<service namespace>/<name>"
};

struct service_def {
    std::string name;  // "devicemgmt", "media", "media2", "ptz"
    std::string prefix;
    std::string ns;
    std::string path;  // the conventional address path
    std::vector<operation_def> operations;
    const operation_def* find(std::string_view operation) const;
};

class schema {
public:
    // Parses the description text; schema_error when it is malformed.
    static std::shared_ptr<const schema> parse(std::string_view xml);
    // Reads "<dir>/onvif.xml".
    static std::shared_ptr<const schema> load(const std::string& dir);

    const type_def* type(std::string_view name) const;
    const service_def* service(std::string_view name) const;
    const service_def* service_by_namespace(std::string_view ns) const;
    // (prefix, namespace) pairs, in the description's order.
    const std::vector<std::pair<std::string, std::string>>& namespaces() const { return namespaces_; }
    std::string namespace_of(std::string_view prefix) const;

private:
    std::vector<std::pair<std::string, std::string>> namespaces_;
    std::vector<type_def> types_;
    std::vector<service_def> services_;
};

leaf leaf_of(std::string_view type);

}  // namespace quorvi::soap
