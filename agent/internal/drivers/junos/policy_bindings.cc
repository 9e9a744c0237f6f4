// "policy_bindings": the import and export policies attached to BGP neighbours and groups.
#include "agent/internal/drivers/junos/set_collectors.h"

namespace tarnwick::drivers::junos {
namespace detail {

// "protocols bgp group G [neighbor N] [family F unicast|multicast] import|export P" (or a list).
void PolicyBindingCollector::Bgp(const Fields& l) {
  const bool neighbour = l[4] == "neighbor";
  size_t i = neighbour ? 6 : 4;
  if (neighbour && l[5].empty()) return;
  if (l[i] == "family" && !l[i + 1].empty() && (l[i + 2] == "unicast" || l[i + 2] == "multicast")) i += 3;
  const std::string_view dir = l[i];
  if (dir != "import" && dir != "export") return;
  const std::string_view group = l[3];
  forEachListed(l, i + 1, [&](std::string_view policy) {
    if (neighbour) {
      auto [index, is_new] = neighbour_level_.Insert(Key{l[5], dir, policy});
      if (is_new) {
        neighbour_groups_.push_back(group);
      } else if (neighbour_groups_[index] != group) {
        other_groups_.push_back(Key{group, dir, policy});  // the same neighbour in another group
      }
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
  // A group-level binding that a neighbour of the group repeats (same policy, same direction) is
  // said by the neighbour already.
  std::vector<bool> repeated(group_level_.keys().size());
  const std::vector<Key>& neighbour_keys = neighbour_level_.keys();
  for (size_t i = 0; i < neighbour_keys.size(); ++i) {
    const Key& k = neighbour_keys[i];
    out.push_back(text("", k));
    if (uint32_t g = group_level_.Find(Key{neighbour_groups_[i], k.dir, k.policy}); g != group_level_.kNone) {
      repeated[g] = true;
    }
  }
  for (const Key& k : other_groups_) {
    if (uint32_t g = group_level_.Find(k); g != group_level_.kNone) repeated[g] = true;
  }
  for (size_t g = 0; g < repeated.size(); ++g) {
    if (!repeated[g]) out.push_back(text("group:", group_level_.keys()[g]));
  }
  return out;
}

}  // namespace detail

std::vector<std::string> ParseJunosPolicyBindings(std::string_view text) {
  return detail::ReadSetConfigFor(text, detail::kWantPolicyBindings).policy_bindings;
}

}  // namespace tarnwick::drivers::junos
