// "bgp_groups": the neighbour addresses of each BGP group of the main instance.
#include <algorithm>

#include "agent/internal/drivers/junos/set_collectors.h"

namespace tarnwick::drivers::junos {
namespace detail {

// "protocols bgp group G ..." and "protocols bgp group G neighbor N ...".
void BgpGroupCollector::Bgp(const Fields& l) {
  groups_.Insert(l[3]);
  if (l[4] != "neighbor" || l[5].empty()) return;
  neighbours_.Add(l[5]);
  pairs_.Insert({l[3], l[5]});
}

MemberMap BgpGroupCollector::TakeGroups() {
  MemberMap out;
  for (std::string_view group : groups_.keys()) out.try_emplace(std::string(group));
  // Each group's neighbours, each once, sorted.
  for (const auto& [group, neighbour] : pairs_.keys()) out[std::string(group)].emplace_back(neighbour);
  for (auto& [_, list] : out) std::sort(list.begin(), list.end());
  return out;
}

}  // namespace detail

MemberMap ParseJunosBgpGroups(std::string_view text) {
  return detail::ReadSetConfigFor(text, detail::kWantBgpGroups).bgp_groups;
}

}  // namespace tarnwick::drivers::junos
