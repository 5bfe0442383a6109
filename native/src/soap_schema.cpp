/*
 * Loads a service description, an XML document with a <schema> root, into an immutable schema
 * shared by pointer. The schema holds namespace prefixes, record types with their element and
 * attribute fields, and services with their operations. parse reads namespaces first, because
 * types and services resolve their prefixes through namespace_of. It then checks that every record
 * field names a described type, so later lookups by field type can dereference without a null
 * check. The lookups are linear scans that return the first match, so a duplicated name or prefix
 * shadows its later copies.
 */
#include "quorvi/soap_schema.hpp"

#include <fstream>
#include <pugixml.hpp>
#include <sstream>

namespace quorvi::soap {

// Only these five unqualified names are leaves. Any other type name, such as "tt:Profile", is
// taken as a record type, and parse later checks that such a type exists.
leaf leaf_of(std::string_view type) {
    if (type == "string") return leaf::text;
    if (type == "int") return leaf::integer;
    if (type == "float") return leaf::real;
    if (type == "boolean") return leaf::boolean;
    if (type == "any") return leaf::any;
    return leaf::record;
}

const field_def* type_def::find(std::string_view local_name) const {
    for (const auto& f : fields)
        if (f.name == local_name) return &f;
    return nullptr;
}

// Returns the one field that is an element, ignoring attributes. It returns null when there is no
// element field, and also when there are two or more.
const field_def* type_def::single_element() const {
    const field_def* found = nullptr;
    for (const auto& f : fields) {
        if (f.attribute) continue;
        if (found) return nullptr;
        found = &f;
    }
    return found;
}

const operation_def* service_def::find(std::string_view operation) const {
    for (const auto& op : operations)
        if (op.name == operation) return &op;
    return nullptr;
}

// Throws schema_error on malformed XML, a missing root, an unqualified type name, an unknown
// prefix or a dangling record reference. A partly built schema is never returned.
std::shared_ptr<const schema> schema::parse(std::string_view xml) {
    pugi::xml_document doc;
    auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
    if (!parsed) throw schema_error(std::string("service description: ") + parsed.description());
    pugi::xml_node root = doc.child("schema");
    if (!root) throw schema_error("service description: no <schema> element");

    auto s = std::make_shared<schema>();
    for (auto n : root.children("namespace"))
        s->namespaces_.emplace_back(n.attribute("prefix").value(), n.attribute("uri").value());

    for (auto t : root.children("type")) {
        type_def def;
        def.name = t.attribute("name").value();
        auto colon = def.name.find(':');
        if (colon == std::string::npos)
            throw schema_error("service description: unqualified type " + def.name);
        // The prefix is the part before the first colon: "tt:Profile" looks up "tt". A type whose
        // prefix has no <namespace> entry is refused.
        def.ns = s->namespace_of(std::string_view(def.name).substr(0, colon));
        if (def.ns.empty()) throw schema_error("service description: unknown prefix in " + def.name);
        for (auto f : t.children()) {
            std::string_view kind = f.name();
            // Text, comments and any child with another element name are skipped. A field without
            // a list attribute is read as not a list.
            if (kind != "element" && kind != "attribute") continue;
            field_def fd;
            fd.name = f.attribute("name").value();
            fd.type = f.attribute("type").value();
            fd.attribute = kind == "attribute";
            fd.list = f.attribute("list").as_bool();
            fd.kind = leaf_of(fd.type);
            def.fields.push_back(std::move(fd));
        }
        s->types_.push_back(std::move(def));
    }

    for (auto sv : root.children("service")) {
        service_def def;
        def.name = sv.attribute("name").value();
        def.prefix = sv.attribute("prefix").value();
        def.ns = s->namespace_of(def.prefix);
        def.path = sv.attribute("path").value();
        if (def.ns.empty()) throw schema_error("service description: unknown prefix of service " + def.name);
        for (auto op : sv.children("operation")) {
            operation_def od;
            od.name = op.attribute("name").value();
            // Message names come from the service prefix and the operation name. Prefix "tds" with
            // operation "GetX" gives input "tds:GetX", output "tds:GetXResponse" and action
            // "<namespace uri>/GetX".
            od.input = def.prefix + ":" + od.name;
            od.output = od.input + "Response";
            od.action = def.ns + "/" + od.name;
            def.operations.push_back(std::move(od));
        }
        s->services_.push_back(std::move(def));
    }
    // Every record type a field names must be described.
    for (const auto& t : s->types_)
        for (const auto& f : t.fields)
            if (f.kind == leaf::record && !s->type(f.type))
                throw schema_error("service description: " + t.name + "." + f.name + " names unknown type " +
                                   f.type);
    return s;
}

std::shared_ptr<const schema> schema::load(const std::string& dir) {
    // The description is read from a fixed file name inside dir, in binary mode so the bytes reach
    // the parser unchanged.
    std::string path = dir + "/onvif.xml";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw schema_error("cannot read the service description " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

const type_def* schema::type(std::string_view name) const {
    for (const auto& t : types_)
        if (t.name == name) return &t;
    return nullptr;
}

const service_def* schema::service(std::string_view name) const {
    for (const auto& s : services_)
        if (s.name == name) return &s;
    return nullptr;
}

const service_def* schema::service_by_namespace(std::string_view ns) const {
    for (const auto& s : services_)
        if (s.ns == ns) return &s;
    return nullptr;
}

// An empty result means the prefix is unknown, and callers test for that with empty().
std::string schema::namespace_of(std::string_view prefix) const {
    for (const auto& [p, uri] : namespaces_)
        if (p == prefix) return uri;
    return {};
}

}  // namespace quorvi::soap
