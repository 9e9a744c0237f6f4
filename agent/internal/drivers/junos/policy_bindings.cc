// "policy_bindings": the import and export policies attached to BGP neighbours and groups.
#include "agent/internal/drivers/junos/set_collectors.h"

namespace tarnwick::drivers::junos {
namespace detail {

void PolicyBindingCollector::addNeighbourBinding(std::string_view who, std::string_view group, std::string_view dir,
                                                 std::string_view policy) {
  constexpr size_t kScanUpTo = 16;
  auto [index, is_new] = neighbours_.Insert(who);
  if (is_new) by_neighbour_.emplace_back();
  std::vector<Binding>& few = by_neighbour_[index];
  std::string_view seen_in;  // the group of the same binding seen before, if any
  bool seen = false;
  if (few.size() < kScanUpTo) {
    for (const Binding& b : few) {
      if (b.dir == dir && b.policy == policy) {
        seen = true;
        seen_in = b.group;
        break;
      }
    }
    if (!seen) {
      few.push_back(Binding{group, dir, policy});
      if (few.size() == kScanUpTo) {
        // From now on this neighbour's bindings are looked up in the shared table.
        for (const Binding& b : few) {
          many_.Insert(Key{who, b.dir, b.policy});
          many_groups_.push_back(b.group);
        }
      }
    }
  } else {
    auto [at, fresh] = many_.Insert(Key{who, dir, policy});
    if (fresh) {
      many_groups_.push_back(group);
    } else {
      seen = true;
      seen_in = many_groups_[at];
    }
  }
  if (seen) {
    if (seen_in != group) other_groups_.push_back(Key{group, dir, policy});  // the neighbour in another group
    return;
  }
  neighbour_level_.push_back(Key{who, dir, policy});
  neighbour_groups_.push_back(group);
}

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
      addNeighbourBinding(l[5], group, dir, policy);
    } else {
      group_level_.Insert(Key{group, dir, policy});
    }
  });
}

std::vector<std::string> PolicyBindingCollector::Take() {
  std::vector<std::string> out;
  out.reserve(neighbour_level_.size() + group_level_.keys().size());
  auto text = [](std::string_view prefix, const Key& k) {
    std::string t;
    t.reserve(prefix.size() + k.who.size() + k.dir.size() + k.policy.size() + 2);
    t.append(prefix).append(k.who).append("|").append(k.dir).append("|").append(k.policy);
    return t;
  };
  // A group-level binding that a neighbour of the group repeats (same policy, same direction) is
  // said by the neighbour already.
  std::vector<bool> repeated(group_level_.keys().size());
  const std::vector<Key>& neighbour_keys = neighbour_level_;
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
