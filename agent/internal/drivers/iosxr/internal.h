// Small helpers shared by the files of the IOS XR driver.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent/internal/base/text.h"

namespace tarnwick::drivers::iosxr::detail {

// The namespace of a published Cisco IOS XR YANG module.
inline std::string NS(std::string_view module) { return fmt::format("http://cisco.com/ns/yang/{}", module); }

// Calls fn(line) for each line of `text` split at line feeds (the last one too when the text
// does not end in one; a trailing carriage return stays on its line).
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  for (;;) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) {
      fn(text.substr(pos));
      return;
    }
    fn(text.substr(pos, eol - pos));
    pos = eol + 1;
  }
}

// The white-space separated fields of a line, at most `max` of them.
inline size_t Fields(std::string_view line, std::string_view* out, size_t max) {
  size_t n = 0, i = 0;
  while (n < max) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size()) break;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    out[n++] = line.substr(i, j - i);
    i = j;
  }
  return n;
}

inline bool Contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// The value of the first "<mtu>N</mtu>" holding a number (the entry of the mtus list is not).
int64_t FirstMTU(std::string_view block);
// "address/length" of an interface block: IPv4 from its primary blocks (mask as a length), IPv6
// from its `v6_block` blocks ("regular-address" or "regular-addresses").
void AddressesOf(std::string_view block, std::string_view v6_block, std::vector<std::string>& v4,
                 std::vector<std::string>& v6);

}  // namespace tarnwick::drivers::iosxr::detail
