// "community_members" and "as_path_members": the permitted members of each named list.
#include "agent/internal/bgpcanon/bgpcanon.h"
#include "agent/internal/drivers/iosxe/internal.h"
#include "agent/internal/drivers/iosxe/patterns.h"
#include "agent/internal/drivers/iosxe/readers.h"
#include "agent/internal/drivers/textread/textread.h"

namespace tarnwick::drivers::iosxe {
namespace {

// Runs one line pattern over the trimmed text and files the second group of a match under the name
// in its first group. The two exported parsers differ only in the pattern and in whether a member
// is rewritten to the canonical community form.
MemberMap collectIosXe(PatternID id, std::string_view text, bool canonical) {
  text = detail::Trim(text);
  if (text.empty()) return {};
  textread::Members members;
  ForEachMatch(id, text, [&](const Groups& g) {
    std::string_view raw = detail::Trim(g[2]);
    // The canonical member is computed here and is no slice of `text`, hence the owning call; the
    // other branch passes a view.
    if (canonical) {
      members.AddOwned(g[1], bgpcanon::Community(raw));
    } else {
      members.Add(g[1], raw);
    }
  });
  return members.Take();
}

}  // namespace

MemberMap ParseIosXeCommunityMembers(std::string_view text) { return collectIosXe(kPatCommunityMember, text, true); }
MemberMap ParseIosXeAsPathMembers(std::string_view text) { return collectIosXe(kPatAsPathMember, text, false); }

}  // namespace tarnwick::drivers::iosxe
