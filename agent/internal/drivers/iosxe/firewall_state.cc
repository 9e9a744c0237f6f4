// "firewall": extended IPv4 and IPv6 access lists and their bindings to interfaces.
#include <set>

#include "agent/internal/drivers/iosxe/internal.h"
#include "agent/internal/drivers/iosxe/patterns.h"
#include "agent/internal/drivers/iosxe/readers.h"

namespace tarnwick::drivers::iosxe {

// Makes two passes over the same text: the first gathers the access lists, the second follows
// interface blocks to find where lists are bound. Blank text gives an empty result.
ObservedFirewall ParseIosXeFirewall(std::string_view text) {
  ObservedFirewall fw;
  text = detail::Trim(text);
  if (text.empty()) return fw;
  std::set<std::pair<std::string_view, std::string_view>> seen;
  ForEachMatch(kPatACL, text, [&](const Groups& g) {
    std::string_view family = g[1].starts_with("ipv6") ? "ipv6" : "ipv4";
    // A list whose entries match more than once is recorded once, at its first place. The family
    // is part of the key, so an IPv4 and an IPv6 list may share a name.
    if (!seen.emplace(family, g[2]).second) return;
    fw.policies.push_back(ObservedFilter{std::string(g[2]), std::string(family)});
  });
  const re2::RE2& iface = Pat(kPatInterface);
  const re2::RE2& group = Pat(kPatAccessGroup);
  std::string current;
  detail::ForEachLine(text, [&](std::string_view line) {
    const re2::StringPiece l(line.data(), line.size());
    std::string_view head = detail::Trim(line);
    re2::StringPiece g1, g2, g3;
    if (head.starts_with("interface ") && re2::RE2::PartialMatch(l, iface, &g1)) {
      current.assign(g1.data(), g1.size());
      return;
    }
    // An unindented line that is not an interface header closes the block; blank lines leave it
    // open.
    if (!head.empty() && !detail::Indented(line)) {
      current.clear();
      return;
    }
    // The "ip" prefix also lets "ipv6" lines through and spares other lines the regular
    // expression.
    if (current.empty() || !head.starts_with("ip")) return;
    if (!re2::RE2::PartialMatch(l, group, nullptr, &g2, &g3)) return;
    fw.bindings.push_back(ObservedBinding{current, std::string_view(g3.data(), g3.size()) == "out" ? "out" : "in",
                                          std::string(g2.data(), g2.size())});
  });
  return fw;
}

}  // namespace tarnwick::drivers::iosxe
