// Element names and text of parsed XML (pugixml), shared by the SOAP and
// WS-Discovery readers: both match elements by local name, whatever prefix a
// peer chose for the namespace.
#pragma once

#include <pugixml.hpp>
#include <string_view>

namespace quorvi::xml {

// "s:Envelope" -> "Envelope".
inline std::string_view local_name(std::string_view qualified) {
    auto colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// The first child element with this local name; an empty node when none.
inline pugi::xml_node child_local(pugi::xml_node node, std::string_view name) {
    for (auto c : node.children())
        if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
    return {};
}

// Without XML white space (space, tab, CR, LF) at either end.
inline std::string_view trim(std::string_view t) {
    const char* ws = " \t\r\n";
    auto b = t.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return t.substr(b, t.find_last_not_of(ws) - b + 1);
}

}  // namespace quorvi::xml
