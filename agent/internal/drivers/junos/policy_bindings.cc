// "policy_bindings": the import and export policies attached to BGP neighbours and groups.
#include "agent/internal/drivers/junos/set_collectors.h"

namespace tarnwick::drivers::junos {
namespace detail {

// "protocols bgp group G [neighbor N] [family F unicast|multicast] import|export P" (or a list).
void PolicyBindingCollector::Bgp(const SetLine& l) {
  const bool neighbour = l[4] == "neighbor";
  size_t i = neighbour ? 6 : 4;
  if (neighbour && l[5].empty()) return;
  if (l[i] == "family" && !l[i + 1].empty() && (l[i + 2] == "unicast" || l[i + 2] == "multicast")) i += 3;
  const std::string_view dir = l[i];
  if (dir != "import" && dir != "export") return;
  const std::string_view group = l[3];
  l.ForEachListItem(i + 1, [&](std::string_view policy) {
    if (neighbour) {
      neighbour_group_keys_.Insert(Key{group, dir, policy});
      neighbour_level_.Insert(Key{l[5], dir, policy});
    } else {
      group_level_.Insert(Key{group, dir, policy});
    }
  });
}

std::vector<std::string> PolicyBindingCollector::Take() {
  std::vector<std::string> out;
  out.reserve(neighbour_level_.keys().size() + group_level_.keys().size());
  auto text = [](std::string_view prefix, const Key& k) {
    std::string t;
    t.reserve(prefix.size() + k.who.size() + k.dir.size() + k.policy.size() + 2);
    t.append(prefix).append(k.who).append("|").append(k.dir).append("|").append(k.policy);
    return t;
  };
  for (const Key& k : neighbour_level_.keys()) out.push_back(text("", k));
  for (const Key& k : group_level_.keys()) {
    // A neighbour of the group binding the same policy the same way says it already.
    if (!neighbour_group_keys_.Contains(k)) out.push_back(text("group:", k));
  }
  return out;
}

}  // namespace detail

std::vector<std::string> ParseJunosPolicyBindings(std::string_view text) {
  return detail::ReadSetConfigFor(text, detail::kWantPolicyBindings).policy_bindings;
}

}  // namespace tarnwick::drivers::junos
