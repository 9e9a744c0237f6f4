// "igp": OSPF, OSPFv3 and IS-IS instances and their interfaces.
#include "agent/internal/drivers/junos/set_collectors.h"

namespace tarnwick::drivers::junos {
namespace detail {

// "ospf|ospf3|isis [area A] [interface I] ..." from word `i` on.
void IGPCollector::Protocols(const Fields& l, size_t i, std::string_view instance) {
  const std::string_view p = l[i];
  if (p != "ospf" && p != "ospf3" && p != "isis") return;
  // The index addresses both instances_ and interfaces_, so a new key must append an interface set
  // at once to keep the two in step.
  auto [index, is_new] = instances_.Insert({p, instance});
  if (is_new) interfaces_.emplace_back();
  ++i;
  if (l[i] == "area" && !l[i + 1].empty()) i += 2;
  // "all" names no single interface and is not stored, but the instance was registered above, so
  // it still yields a record, possibly with no interfaces.
  if (l[i] == "interface" && !l[i + 1].empty() && l[i + 1] != "all") interfaces_[index].Insert(l[i + 1]);
}

std::vector<ObservedIGP> IGPCollector::Take() {
  std::vector<ObservedIGP> records;
  for (size_t k = 0; k < interfaces_.size(); ++k) {
    const auto& [protocol, instance] = instances_.keys()[k];
    ObservedIGP r;
    r.protocol = protocol == "ospf3" ? "ospfv3" : std::string(protocol);
    r.instance = std::string(instance);
    r.interfaces.assign(interfaces_[k].keys().begin(), interfaces_[k].keys().end());
    records.push_back(std::move(r));
  }
  return NormalizeObservedIGPs(std::move(records));
}

}  // namespace detail

std::vector<ObservedIGP> ParseJunosIGP(std::string_view text) {
  return detail::ReadSetConfigFor(text, detail::kWantIGP).igp;
}

}  // namespace tarnwick::drivers::junos
