// "community_members" and "as_path_members": the members of each named community and as-path
// group (or standalone as-path).
#include "agent/internal/bgpcanon/bgpcanon.h"
#include "agent/internal/drivers/junos/set_collectors.h"

namespace tarnwick::drivers::junos {

std::string canonicalCommunity(std::string_view member) { return bgpcanon::Community(member); }

namespace detail {

void MemberCollector::Add(std::string_view name, std::string member) {
  constexpr size_t kScanUpTo = 16;
  if (name.empty() || member.empty()) return;
  auto [index, is_new] = names_.Insert(name);
  if (is_new) entries_.emplace_back();
  Entry& e = entries_[index];
  if (e.seen) {
    if (!e.seen->insert(member).second) return;
  } else {
    for (const std::string& m : e.members) {
      if (m == member) return;
    }
    if (e.members.size() >= kScanUpTo) {
      e.seen = std::make_unique<std::unordered_set<std::string>>(e.members.begin(), e.members.end());
      e.seen->insert(member);
    }
  }
  e.members.push_back(std::move(member));
}

MemberMap MemberCollector::Take() {
  MemberMap out;
  for (size_t i = 0; i < entries_.size(); ++i) out.emplace(std::string(names_.keys()[i]), std::move(entries_[i].members));
  entries_.clear();
  return out;
}

}  // namespace detail

MemberMap ParseJunosCommunityMembers(std::string_view text) {
  return detail::ReadSetConfigFor(text, detail::kWantCommunityMembers).community_members;
}

MemberMap ParseJunosAsPathMembers(std::string_view text) {
  return detail::ReadSetConfigFor(text, detail::kWantAsPathMembers).as_path_members;
}

}  // namespace tarnwick::drivers::junos
