// The Junos readers' words for the XML toolkit (base/xml.h), over views so that nested searches
// of a large configuration copy nothing:
//
//   ForEachElement(reply, "prefix-list", [&](std::string_view block) {
//     std::string_view name = Trim(Value(block, "name"));
//   });
//
// An element of a name is one whose tag is exactly that name (attributes allowed), from its
// opening tag to the closing tag at the same depth, so an element of the same name nested inside
// (a VRRP "track <interface>" inside an interface) neither ends it early nor counts on its own.
// The value of a name is the inner text of the first "<name>" element. Entities stay encoded.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/base/xml.h"
#include "agent/internal/netconf/readers.h"

namespace tarnwick::drivers::junos::xml {

// Calls fn(element) for each element of `tag` in `s` (self-closing ones skipped), in document
// order; elements inside a delivered one are not delivered again.
template <class Fn>
void ForEachElement(std::string_view s, std::string_view tag, Fn&& fn) {
  base::xml::ForEach(s, tag, [&](const base::xml::Element& e) {
    if (!e.self_closing) fn(e.whole);
  });
}

// The blocks the Part's reply readers split (a prefix match on the name, to the next closing tag
// of exactly that name), for the deletes before a load, which take references as well.
template <class Fn>
void ForEachBlock(std::string_view s, std::string_view tag, Fn&& fn) {
  netconf::ForEachXMLBlock(s, tag, std::forward<Fn>(fn));
}

// The first element of `tag`, or empty.
inline std::string_view FirstBlock(std::string_view s, std::string_view tag) { return base::xml::First(s, tag).whole; }
// Untrimmed inner text of the first "<tag>" element, or empty.
inline std::string_view Value(std::string_view s, std::string_view tag) {
  return base::xml::Text(s, tag, base::xml::Names::kExact);
}
// Trimmed texts of every "<tag>" element, empty ones skipped.
std::vector<std::string> AllValues(std::string_view s, std::string_view tag);

}  // namespace tarnwick::drivers::junos::xml
