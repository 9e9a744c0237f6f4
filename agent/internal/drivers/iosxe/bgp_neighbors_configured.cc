// "bgp_neighbors_configured": neighbour addresses that carry a remote-as.
#include "agent/internal/drivers/iosxe/internal.h"
#include "agent/internal/drivers/iosxe/patterns.h"
#include "agent/internal/drivers/iosxe/readers.h"
#include "agent/internal/drivers/textread/textread.h"

namespace tarnwick::drivers::iosxe {

// Runs the remote-as pattern over the trimmed text and hands the address of each match to a
// collector whose content is the result; blank text returns an empty list before any matching.
std::vector<std::string> ParseIosXeBgpNeighborsConfigured(std::string_view text) {
  text = detail::Trim(text);
  if (text.empty()) return {};
  textread::DistinctSorted out;
  ForEachMatch(kPatRemoteAS, text, [&](const Groups& g) { out.Add(g[1]); });
  return out.Take();
}

}  // namespace tarnwick::drivers::iosxe
