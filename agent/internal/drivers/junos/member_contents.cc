// "community_members" and "as_path_members": the members of each named community and as-path
// group (or standalone as-path).
#include "agent/internal/bgpcanon/bgpcanon.h"
#include "agent/internal/drivers/junos/set_collectors.h"

namespace tarnwick::drivers::junos {

std::string canonicalCommunity(std::string_view member) { return bgpcanon::Community(member); }

MemberMap ParseJunosCommunityMembers(std::string_view text) {
  return detail::ReadSetConfigFor(text, detail::kWantCommunityMembers).community_members;
}

MemberMap ParseJunosAsPathMembers(std::string_view text) {
  return detail::ReadSetConfigFor(text, detail::kWantAsPathMembers).as_path_members;
}

}  // namespace tarnwick::drivers::junos
