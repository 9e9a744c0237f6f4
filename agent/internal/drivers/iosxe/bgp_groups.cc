// "bgp_groups": peer-groups and their member neighbours.
#include <algorithm>

#include "agent/internal/drivers/iosxe/internal.h"
#include "agent/internal/drivers/iosxe/patterns.h"
#include "agent/internal/drivers/iosxe/readers.h"
#include "agent/internal/drivers/textread/textread.h"

namespace tarnwick::drivers::iosxe {

// Builds the map from peer-group to its members in two passes over the text, declarations first
// and then member lines, and returns each list without duplicates and in byte order.
MemberMap ParseIosXeBgpGroups(std::string_view text) {
  text = detail::Trim(text);
  if (text.empty()) return {};
  MemberMap out;
  // Indexing the map creates the entry, so a group that is declared but has no members still comes
  // back, with an empty list.
  ForEachMatch(kPatPeerGroupDecl, text, [&](const Groups& g) { out[std::string(g[1])]; });
  textread::Members members;
  ForEachMatch(kPatPeerGroupMember, text, [&](const Groups& g) { members.Add(g[2], g[1]); });
  for (auto& [group, list] : members.Take()) {
    auto& into = out[group];
    for (auto& m : list) {
      if (std::find(into.begin(), into.end(), m) == into.end()) into.push_back(std::move(m));
    }
  }
  for (auto& [group, list] : out) std::sort(list.begin(), list.end());
  return out;
}

}  // namespace tarnwick::drivers::iosxe
