// "firewall": packet filters and the logical interfaces they are attached to.
#include "agent/internal/drivers/junos/internal.h"
#include "agent/internal/drivers/junos/readers.h"

#include <set>

namespace tarnwick::drivers::junos {

ObservedFirewall ParseJunosFirewall(std::string_view text) {
  ObservedFirewall fw;
  text = detail::Trim(text);
  if (text.empty()) return fw;

  std::set<std::string, std::less<>> seen;
  ForEachMatch(SetPattern(kPatFirewallFilter), text, [&](const Groups& g) {
    std::string family = g[1] == "inet6" ? "ipv6" : "ipv4";
    std::string key = family + "/" + std::string(g[2]);
    if (!seen.insert(std::move(key)).second) return;
    fw.policies.push_back({std::string(g[2]), std::move(family)});
  });

  auto ifname = [](const Groups& g) { return std::string(g[1]) + "." + std::string(g[2]); };
  auto dir = [](std::string_view d) { return std::string(d == "output" ? "out" : "in"); };
  ForEachMatch(SetPattern(kPatIfFilter), text, [&](const Groups& g) {
    fw.bindings.push_back({ifname(g), dir(g[4]), std::string(g[5])});
  });
  ForEachMatch(SetPattern(kPatIfFilterList), text, [&](const Groups& g) {
    std::string_view list = g[5];
    size_t i = 0;
    while (i < list.size()) {
      while (i < list.size() && std::isspace(static_cast<unsigned char>(list[i]))) ++i;
      size_t j = i;
      while (j < list.size() && !std::isspace(static_cast<unsigned char>(list[j]))) ++j;
      if (j > i) fw.bindings.push_back({ifname(g), dir(g[4]), std::string(list.substr(i, j - i))});
      i = j;
    }
  });
  return fw;
}

}  // namespace tarnwick::drivers::junos
