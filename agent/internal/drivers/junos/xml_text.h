// Text search over NETCONF XML replies with the reply readers of the NETCONF client, over views
// so that nested searches of a large configuration copy nothing:
//
//   ForEachBlock(reply, "prefix-list", [&](std::string_view block) {
//     std::string_view name = Trim(Value(block, "name"));
//   });
//
// A block of a name runs from an opening tag that begins with "<" and the name (a prefix match:
// "<prefix-list" also finds "<prefix-list-item>", and tags with attributes) to the next closing
// tag of exactly that name; blocks do not nest. The value of a name is the text between its first
// exact opening tag (no attributes) and the next closing tag of that name. Entities stay encoded.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/netconf/readers.h"

namespace tarnwick::drivers::junos::xml {

// Calls fn(block) for each block of `tag` in `s`, in document order.
template <class Fn>
void ForEachBlock(std::string_view s, std::string_view tag, Fn&& fn) {
  netconf::ForEachXMLBlock(s, tag, std::forward<Fn>(fn));
}

// Calls fn(element) for each element named exactly `tag` (attributes allowed, "<tag/>" skipped),
// from its opening tag to the closing tag at the same depth, so that an element of the same name
// nested inside (a VRRP "track <interface>" inside an interface) neither cuts it short nor counts
// on its own. Elements inside a delivered one are not delivered again.
template <class Fn>
void ForEachElement(std::string_view s, std::string_view tag, Fn&& fn);

// The first block, or empty.
std::string_view FirstBlock(std::string_view s, std::string_view tag);
// Untrimmed text of the first "<tag>" ... "</tag>", or empty.
inline std::string_view Value(std::string_view s, std::string_view tag) { return netconf::XMLValueView(s, tag); }
// Trimmed texts of every element of `tag` written with an exact opening tag, empty ones skipped.
std::vector<std::string> AllValues(std::string_view s, std::string_view tag);

namespace detail {
// Where the next tag named exactly `tag` starts at or after `from`: an opening one (`*closing`
// false, `*self_closing` set for "<tag/>") or a closing one; npos when there is none.
size_t NextTag(std::string_view s, std::string_view tag, size_t from, bool* closing, bool* self_closing,
               size_t* tag_end);
}  // namespace detail

template <class Fn>
void ForEachElement(std::string_view s, std::string_view tag, Fn&& fn) {
  size_t pos = 0;
  for (;;) {
    bool closing = false, self_closing = false;
    size_t end = 0;
    const size_t start = detail::NextTag(s, tag, pos, &closing, &self_closing, &end);
    if (start == std::string_view::npos) return;
    pos = end;
    if (closing || self_closing) continue;
    int depth = 1;
    while (depth > 0) {
      const size_t at = detail::NextTag(s, tag, pos, &closing, &self_closing, &end);
      if (at == std::string_view::npos) return;  // unterminated: nothing more to read
      pos = end;
      if (closing) {
        --depth;
      } else if (!self_closing) {
        ++depth;
      }
    }
    fn(s.substr(start, pos - start));
  }
}

}  // namespace tarnwick::drivers::junos::xml
