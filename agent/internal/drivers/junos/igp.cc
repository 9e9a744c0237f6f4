// "igp": OSPF, OSPFv3 and IS-IS instances and their interfaces.
#include "agent/internal/drivers/junos/set_collectors.h"

namespace tarnwick::drivers::junos {
namespace detail {

// "ospf|ospf3|isis [area A] [interface I] ..." from word `i` on.
void IGPCollector::Protocols(const Fields& l, size_t i, std::string_view instance) {
  const std::string_view p = l[i];
  if (p != "ospf" && p != "ospf3" && p != "isis") return;
  std::unordered_set<std::string_view>& interfaces = instances_[{p, instance}];
  ++i;
  if (l[i] == "area" && !l[i + 1].empty()) i += 2;
  if (l[i] == "interface" && !l[i + 1].empty() && l[i + 1] != "all") interfaces.insert(l[i + 1]);
}

std::vector<ObservedIGP> IGPCollector::Take() {
  std::vector<ObservedIGP> records;
  for (const auto& [key, interfaces] : instances_) {
    ObservedIGP r;
    r.protocol = key.first == "ospf3" ? "ospfv3" : std::string(key.first);
    r.instance = std::string(key.second);
    r.interfaces.assign(interfaces.begin(), interfaces.end());
    records.push_back(std::move(r));
  }
  return NormalizeObservedIGPs(std::move(records));
}

}  // namespace detail

std::vector<ObservedIGP> ParseJunosIGP(std::string_view text) {
  return detail::ReadSetConfigFor(text, detail::kWantIGP).igp;
}

}  // namespace tarnwick::drivers::junos
