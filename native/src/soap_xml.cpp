/*
 * Turns schema-described values into SOAP 1.2 request envelopes and parses device answers back
 * into value trees. build_request declares every schema namespace on the envelope and adds a
 * WS-Security UsernameToken header when it is given a token. Its body is filled by write_record,
 * which walks the input type's fields and passes each one to write_field_value, write_leaf or
 * write_any. parse_answer checks the envelope, turns a fault into a thrown error and matches the
 * response element. It then descends through parse_record, parse_node, parse_leaf and parse_any,
 * with a depth bound. operation_result then unwraps answers that hold a single element.
 */
#include "quorvi/soap_xml.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <pugixml.hpp>
#include <sstream>
#include <unordered_map>

#include "quorvi/utf8.hpp"
#include "xml_names.hpp"

namespace quorvi::soap {

namespace {

using xml::child_local;
using xml::local_name;
using xml::trim;

// parse_answer starts the response element at depth 1, and each child level adds 1. A node at
// depth 65 makes parse_node throw a parse error, which keeps the recursion bounded.
constexpr int max_depth = 64;
constexpr const char* soap12_ns = "http://www.w3.org/2003/05/soap-envelope";
constexpr const char* wsse_ns =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr const char* wsu_ns =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
constexpr const char* digest_type =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
constexpr const char* base64_type =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";

std::string_view prefix_of(std::string_view type_name) { return type_name.substr(0, type_name.find(':')); }

// A leaf from its text; text that does not read as the declared kind stays text.
value parse_leaf(std::string_view raw, leaf kind) {
    // The checks run on trimmed text, but the text fallback keeps raw, so surrounding whitespace
    // survives when the text does not fit the declared kind.
    std::string_view t = trim(raw);
    switch (kind) {
        case leaf::integer: {
            // A leading '+' is stripped because from_chars does not accept one. The whole string
            // must be consumed, so "+42" gives 42 while "42abc" and "" fall back to text.
            std::string_view digits = !t.empty() && t.front() == '+' ? t.substr(1) : t;
            std::int64_t n = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty())
                return value::integer(n);
            break;
        }
        case leaf::real: {
            // These are the special float spellings. leaf_text writes the same three forms, so a
            // value read and written back keeps its spelling.
            if (t == "INF" || t == "+INF") return value::real(HUGE_VAL);
            if (t == "-INF") return value::real(-HUGE_VAL);
            if (t == "NaN") return value::real(std::nan(""));
            std::string_view digits = !t.empty() && t.front() == '+' ? t.substr(1) : t;
            double d = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
            if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty())
                return value::real(d);
            break;
        }
        case leaf::boolean:
            if (t == "true" || t == "1") return value::boolean(true);
            if (t == "false" || t == "0") return value::boolean(false);
            break;
        default:
            break;
    }
    return value::text(utf8::valid(raw));
}

// Only a prefixed attribute whose local name is nil counts, and the first such attribute decides.
// An unprefixed nil attribute is ignored.
bool is_nil(pugi::xml_node node) {
    for (auto a : node.attributes())
        if (local_name(a.name()) == "nil" && std::string_view(a.name()).find(':') != std::string_view::npos)
            return trim(a.value()) == "true" || trim(a.value()) == "1";
    return false;
}

bool has_element_children(pugi::xml_node node) {
    for (auto c : node.children())
        if (c.type() == pugi::node_element) return true;
    return false;
}

// Joins the text and CDATA of direct children only, so text inside nested elements is left out.
std::string text_of(pugi::xml_node node) {
    std::string out;
    for (auto c : node.children())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    return out;
}

value parse_node(const schema& s, pugi::xml_node node, const field_def* field, int depth);

// Undescribed children in document order; a repeated name becomes a list.
// Indexed, so an answer with many distinct names stays linear.
struct open_fields {
    std::vector<std::pair<std::string, value>> fields;
    std::unordered_map<std::string, size_t> index;

    void add(std::string_view raw_name, value v) {
        std::string name = utf8::valid(raw_name);
        // A new name gets the next position in fields. A repeated name finds the slot of its first
        // occurrence.
        auto [it, fresh] = index.try_emplace(name, fields.size());
        if (fresh) {
            fields.emplace_back(std::move(name), std::move(v));
            return;
        }
        value& existing = fields[it->second].second;
        // On the second occurrence the scalar is wrapped into a list. Three <a> children with 1, 2
        // and 3 become a single field a holding [1, 2, 3].
        if (existing.k != value::kind::list) existing = value::list({std::move(existing)});
        existing.items.push_back(std::move(v));
    }
};

// Content the description leaves open: a record of its children, or its text.
value parse_any(const schema& s, pugi::xml_node node, int depth) {
    // A node without element children yields its text, and its attributes are dropped. Otherwise
    // the result is a record with an empty type name, and its attributes are dropped as well.
    if (!has_element_children(node)) return value::text(utf8::valid(text_of(node)));
    open_fields children;
    for (auto c : node.children())
        if (c.type() == pugi::node_element)
            children.add(local_name(c.name()), parse_node(s, c, nullptr, depth + 1));
    value r = value::record();
    r.fields = std::move(children.fields);
    return r;
}

value parse_record(const schema& s, pugi::xml_node node, const type_def& t, int depth) {
    open_fields unknown;
    std::vector<value> known(t.fields.size());
    std::vector<bool> seen(t.fields.size(), false);
    for (auto a : node.attributes()) {
        std::string_view name = a.name();
        // Namespace declarations and every prefixed attribute are skipped. Only unprefixed
        // attributes that the type declares as attribute fields are read.
        if (name == "xmlns" || name.substr(0, 6) == "xmlns:" || name.find(':') != std::string_view::npos)
            continue;
        const field_def* f = t.find(name);
        if (!f || !f->attribute) continue;
        // The field's index is its offset in t.fields, which is valid because find returns a
        // pointer into that vector.
        size_t idx = static_cast<size_t>(f - t.fields.data());
        known[idx] = parse_leaf(a.value(), f->kind);
        seen[idx] = true;
    }
    for (auto c : node.children()) {
        if (c.type() != pugi::node_element) continue;
        std::string_view name = local_name(c.name());
        const field_def* f = t.find(name);
        // Children that the type does not declare, or that share a name with an attribute field,
        // are parsed untyped and kept in unknown.
        if (!f || f->attribute) {
            unknown.add(name, parse_node(s, c, nullptr, depth + 1));
            continue;
        }
        size_t idx = static_cast<size_t>(f - t.fields.data());
        value v = parse_node(s, c, f, depth + 1);
        // A list field collects every occurrence. A scalar field keeps its first occurrence and
        // drops later ones.
        if (f->list) {
            if (!seen[idx]) known[idx] = value::list();
            known[idx].items.push_back(std::move(v));
            seen[idx] = true;
        } else if (!seen[idx]) {
            known[idx] = std::move(v);
            seen[idx] = true;
        }
    }
    // Declared fields come first, in declaration order. A missing list field becomes an empty list
    // and a missing scalar is left out. Undeclared children follow in document order.
    value r = value::record(t.name);
    for (size_t i = 0; i < t.fields.size(); ++i) {
        if (seen[i])
            r.fields.emplace_back(t.fields[i].name, std::move(known[i]));
        else if (t.fields[i].list)
            r.fields.emplace_back(t.fields[i].name, value::list());
    }
    for (auto& u : unknown.fields) r.fields.push_back(std::move(u));
    return r;
}

value parse_node(const schema& s, pugi::xml_node node, const field_def* field, int depth) {
    if (depth > max_depth) throw error(error::kind::parse, "answer nested too deeply");
    // Nil is tested before the kind, so a nil element yields a null value whatever its declared
    // type.
    if (is_nil(node)) return value{};
    if (!field || field->kind == leaf::any) return parse_any(s, node, depth);
    // The dereference relies on schema::parse, which refuses any record field whose type is not
    // described.
    if (field->kind == leaf::record) return parse_record(s, node, *s.type(field->type), depth);
    return parse_leaf(text_of(node), field->kind);
}

// Printable, short fault texts: they come from the network. At most `limit`
// bytes, cut between characters and marked so.
std::string clean(std::string_view t, size_t limit = 200) {
    std::string out = utf8::valid(trim(t));
    // Control bytes and DEL become spaces. With the default limit, a 300-byte reason keeps at most
    // its first 200 bytes plus "...".
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    if (out.size() <= limit) return out;
    return std::string(utf8::prefix(out, limit)) + "...";
}

pugi::xml_node first_element(pugi::xml_node node) {
    for (auto c : node.children())
        if (c.type() == pugi::node_element) return c;
    return {};
}

[[noreturn]] void throw_fault(pugi::xml_node fault) {
    std::string code, subcode, reason;
    // A Code child marks a SOAP 1.2 fault, otherwise the 1.1 element names are read. For 1.2, only
    // the Text under Reason is used.
    if (auto c = child_local(fault, "Code")) {  // SOAP 1.2
        code = text_of(child_local(c, "Value"));
        if (auto sc = child_local(c, "Subcode")) subcode = text_of(child_local(sc, "Value"));
        if (auto r = child_local(fault, "Reason")) reason = text_of(child_local(r, "Text"));
    } else {  // SOAP 1.1
        code = text_of(child_local(fault, "faultcode"));
        reason = text_of(child_local(fault, "faultstring"));
    }
    // Empty parts are left out of the message. The form is "SOAP fault <code> (<subcode>):
    // <reason>", with code and subcode cut at 80 bytes.
    std::string message = "SOAP fault";
    if (!trim(code).empty()) message += " " + clean(code, 80);
    if (!trim(subcode).empty()) message += " (" + clean(subcode, 80) + ")";
    if (!trim(reason).empty()) message += ": " + clean(reason);
    throw error(error::kind::fault, message);
}

// ---- writing ----

// XML 1.0 carries no NUL and no control character but tab, LF and CR;
// pugixml would end a text at a NUL and write the others as they are.
const std::string& xml_compatible(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            throw unfit_text("texts sent to a device must be XML compatible: no NUL or control characters");
    }
    // Returns its argument unchanged, so a call can be chained straight into c_str().
    return text;
}

// where names the field in error texts, as in "Type.Field".
void write_leaf(pugi::xml_node element, const value& v, const std::string& where) {
    if (v.k == value::kind::record || v.k == value::kind::list)
        throw std::invalid_argument(where + " takes a single value, not a " +
                                    (v.k == value::kind::record ? "record" : "list"));
    element.text().set(xml_compatible(leaf_text(v)).c_str());
}

void write_any(pugi::xml_node element, const value& v, std::string_view prefix) {
    if (v.k == value::kind::record) {
        for (const auto& [name, child] : v.fields) {
            if (child.is_null()) continue;
            // A list field is written as repeated sibling elements of the same name. A record item
            // recurses, and a list nested inside a list item makes the recursive call throw.
            auto items = child.k == value::kind::list ? child.items : std::vector<value>{child};
            for (const auto& item : items)
                write_any(element.append_child((std::string(prefix) + ":" + name).c_str()), item, prefix);
        }
        return;
    }
    if (v.k == value::kind::list) throw std::invalid_argument("a list cannot be written here");
    element.text().set(xml_compatible(leaf_text(v)).c_str());
}

void write_field_value(const schema& s, pugi::xml_node element, const field_def& f, const value& v,
                       const std::string& where);

void write_record(const schema& s, pugi::xml_node element, const type_def& t, const value& v) {
    if (v.k != value::kind::record) throw std::invalid_argument(t.name + " takes a record");
    // Elements that a device added beyond the description of the record's own
    // type (vendor extensions, whose namespace the reader does not keep) are
    // not written back; any other field the type lacks is refused.
    const type_def* own = v.type.empty() ? nullptr : s.type(v.type);
    for (const auto& [name, child] : v.fields) {
        // A name missing from t is refused unless the value carries a known type that also lacks
        // it. A parsed "tt:X" record with a vendor field passes this check and that field is not
        // written, while an untyped record with the same field throws.
        if (!t.find(name) && !(own && !own->find(name)))
            throw std::invalid_argument(t.name + " has no field '" + name + "'");
    }
    std::string prefix(prefix_of(t.name));
    // Output follows the type's field order, not the value's order. Absent and null fields are
    // skipped.
    for (const auto& f : t.fields) {
        const value* child = v.get(f.name);
        if (!child || child->is_null()) continue;
        std::string where = t.name + "." + f.name;
        if (f.attribute) {
            if (child->k == value::kind::record || child->k == value::kind::list)
                throw std::invalid_argument(where + " takes a single value");
            // Attributes are written without a prefix, matching parse_record, which reads only
            // unprefixed attributes.
            element.append_attribute(f.name.c_str()).set_value(xml_compatible(leaf_text(*child)).c_str());
            continue;
        }
        if (child->k == value::kind::list && !f.list) throw std::invalid_argument(where + " takes no list");
        std::string qname = prefix + ":" + f.name;
        if (child->k == value::kind::list) {
            for (const auto& item : child->items) {
                // Null items in a list are skipped, so they leave no empty element behind.
                if (item.is_null()) continue;
                write_field_value(s, element.append_child(qname.c_str()), f, item, where);
            }
        } else {
            write_field_value(s, element.append_child(qname.c_str()), f, *child, where);
        }
    }
}

void write_field_value(const schema& s, pugi::xml_node element, const field_def& f, const value& v,
                       const std::string& where) {
    switch (f.kind) {
        case leaf::record:
            // This relies on the same schema::parse check as parse_node, so the type lookup is
            // never null.
            write_record(s, element, *s.type(f.type), v);
            break;
        case leaf::any:
            // prefix_of("tt:Type.Field") gives "tt", so open content takes the prefix of the
            // enclosing type.
            write_any(element, v, prefix_of(where));
            break;
        default:
            write_leaf(element, v, where);
    }
}

// Collects pugixml's serialized output in memory instead of writing to a stream.
struct string_writer : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

}  // namespace

value value::boolean(bool v) {
    value r;
    r.k = kind::boolean;
    r.b = v;
    return r;
}
value value::integer(std::int64_t v) {
    value r;
    r.k = kind::integer;
    r.i = v;
    return r;
}
value value::real(double v) {
    value r;
    r.k = kind::real;
    r.d = v;
    return r;
}
value value::text(std::string v) {
    value r;
    r.k = kind::text;
    r.s = std::move(v);
    return r;
}
value value::list(std::vector<value> v) {
    value r;
    r.k = kind::list;
    r.items = std::move(v);
    return r;
}
value value::record(std::string type) {
    value r;
    r.k = kind::record;
    r.type = std::move(type);
    return r;
}

// Linear scan that returns the first field with the name, or null.
const value* value::get(std::string_view name) const {
    for (const auto& [n, v] : fields)
        if (n == name) return &v;
    return nullptr;
}

value* value::get(std::string_view name) {
    for (auto& [n, v] : fields)
        if (n == name) return &v;
    return nullptr;
}

// An existing field is replaced in place and keeps its position. A new name is appended at the
// end.
value& value::set(std::string name, value v) {
    if (value* existing = get(name)) {
        *existing = std::move(v);
        return *existing;
    }
    fields.emplace_back(std::move(name), std::move(v));
    return fields.back().second;
}

std::string leaf_text(const value& v) {
    switch (v.k) {
        case value::kind::boolean:
            return v.b ? "true" : "false";
        case value::kind::integer:
            return std::to_string(v.i);
        case value::kind::real: {
            if (std::isnan(v.d)) return "NaN";
            if (std::isinf(v.d)) return v.d > 0 ? "INF" : "-INF";
            char buf[64];
            // to_chars writes the shortest text that reads back as the same double, and the
            // 64-byte buffer is enough for that.
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.d);
            (void)ec;
            return std::string(buf, end);
        }
        case value::kind::text:
            return v.s;
        // Null, record and list values have no leaf text and give an empty string.
        default:
            return {};
    }
}

std::string build_request(const schema& s, const service_def& service, const operation_def& op,
                          const value* request, const wsse_token* token) {
    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    auto env = doc.append_child("s:Envelope");
    env.append_attribute("xmlns:s") = soap12_ns;
    // Every schema prefix is declared once on the envelope, so the prefixed element names written
    // below resolve to their namespaces.
    for (const auto& [prefix, uri] : s.namespaces())
        env.append_attribute(("xmlns:" + prefix).c_str()) = uri.c_str();
    if (token) {
        auto sec = env.append_child("s:Header").append_child("wsse:Security");
        sec.append_attribute("xmlns:wsse") = wsse_ns;
        sec.append_attribute("xmlns:wsu") = wsu_ns;
        sec.append_attribute("s:mustUnderstand") = "1";
        auto ut = sec.append_child("wsse:UsernameToken");
        // Only the username goes through xml_compatible. The digest, nonce and creation time are
        // written as given.
        ut.append_child("wsse:Username").text().set(xml_compatible(token->username).c_str());
        auto pw = ut.append_child("wsse:Password");
        pw.append_attribute("Type") = digest_type;
        pw.text().set(token->password_digest.c_str());
        auto nonce = ut.append_child("wsse:Nonce");
        nonce.append_attribute("EncodingType") = base64_type;
        nonce.text().set(token->nonce.c_str());
        ut.append_child("wsu:Created").text().set(token->created.c_str());
    }
    auto body = env.append_child("s:Body");
    // The body element is named from the service prefix and the operation name, which gives the
    // same name as op.input.
    auto message = body.append_child((service.prefix + ":" + op.name).c_str());
    if (request && !request->is_null()) {
        const type_def* t = s.type(op.input);
        if (t) {
            write_record(s, message, *t, *request);
        } else if (request->k != value::kind::record || !request->fields.empty()) {
            throw std::invalid_argument(op.name + " takes no request fields");
        }
    }
    string_writer w;
    doc.save(w, "", pugi::format_raw | pugi::format_no_declaration);
    return w.out;
}

value parse_answer(const schema& s, const operation_def& op, std::string_view xml) {
    pugi::xml_document doc;
    // parse_doctype keeps a document type declaration as a node, so the loop below can find it and
    // refuse it instead of pugixml skipping it silently.
    auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_doctype);
    if (!parsed) throw error(error::kind::parse, std::string("unparsable answer: ") + parsed.description());
    for (auto n : doc.children())
        if (n.type() == pugi::node_doctype)
            throw error(error::kind::parse, "unparsable answer: document type declarations are refused");
    auto env = doc.document_element();
    // Names are compared by local name, so any prefix the device chooses is accepted.
    if (local_name(env.name()) != "Envelope")
        throw error(error::kind::parse, "unparsable answer: no SOAP envelope");
    auto body = child_local(env, "Body");
    if (!body) throw error(error::kind::parse, "unparsable answer: no SOAP body");
    auto message = first_element(body);
    // A fault is checked before the expected name, so it surfaces as a fault error and not as an
    // unexpected answer.
    if (message && local_name(message.name()) == "Fault") throw_fault(message);
    // For an output such as "tds:GetXResponse", the expected local name is "GetXResponse".
    std::string_view expected = local_name(op.output.c_str());
    if (!message || local_name(message.name()) != expected)
        throw error(error::kind::parse, "unexpected answer to " + op.name);
    const type_def* t = s.type(op.output);
    // An undescribed response yields an empty record carrying the output name, and the element's
    // content is ignored.
    if (!t) return value::record(op.output);
    return parse_record(s, message, *t, 1);
}

value operation_result(const schema& s, const operation_def& op, value answer) {
    const type_def* t = s.type(op.output);
    // A null result means the response has nothing to return, either because it is undescribed or
    // because it declares no fields.
    if (!t || t->fields.empty()) return value{};
    const field_def* single = t->single_element();
    // With zero or several element fields, the whole record is returned. This also covers a type
    // with only attribute fields.
    if (!single) return answer;
    if (value* v = answer.get(single->name)) return std::move(*v);
    // An absent single field becomes an empty list for a list field and null otherwise, so a
    // caller gets the same shape as when the field is present.
    return single->list ? value::list() : value{};
}

}  // namespace quorvi::soap
