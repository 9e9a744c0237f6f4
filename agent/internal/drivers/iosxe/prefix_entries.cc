// "prefix_list_entries": the canonical keys of each prefix list's entries, permit and deny alike.
#include "agent/internal/drivers/iosxe/internal.h"
#include "agent/internal/drivers/iosxe/patterns.h"
#include "agent/internal/drivers/iosxe/readers.h"
#include "agent/internal/drivers/textread/textread.h"
#include "agent/internal/prefixcanon/prefixcanon.h"

namespace tarnwick::drivers::iosxe {

MemberMap ParseIosXePrefixEntries(std::string_view text) {
  text = detail::Trim(text);
  if (text.empty()) return {};
  textread::Members entries;
  ForEachMatch(kPatPrefixListEntry, text, [&](const Groups& g) {
    entries.AddOwned(g[1], prefixcanon::Key(g[2], detail::IntOrZero(g[3]), detail::IntOrZero(g[4])));
  });
  return entries.Take();
}

}  // namespace tarnwick::drivers::iosxe
