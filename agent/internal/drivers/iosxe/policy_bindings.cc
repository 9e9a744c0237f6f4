// "policy_bindings": route-maps bound to BGP neighbours and peer-groups.
#include "agent/internal/drivers/iosxe/internal.h"
#include "agent/internal/drivers/iosxe/patterns.h"
#include "agent/internal/drivers/iosxe/readers.h"
#include "agent/internal/drivers/textread/textread.h"

namespace tarnwick::drivers::iosxe {

std::vector<std::string> ParseIosXePolicyBindings(std::string_view text) {
  text = detail::Trim(text);
  if (text.empty()) return {};
  std::vector<std::string> texts;
  ForEachMatch(kPatNeighborRouteMap, text, [&](const Groups& g) {
    std::string t(g[1]);
    // The third group can be just "in" or "out", so the else branch means "out": "neighbor RR
    // route-map RM-RR out" becomes "RR|export|RM-RR".
    t += g[3] == "in" ? "|import|" : "|export|";
    t += g[2];
    texts.push_back(std::move(t));
  });
  // Filled after texts is complete, so no push_back moves a string that Add has been given.
  textread::FirstSeen out;
  for (const std::string& t : texts) out.Add(t);
  return out.Take();
}

}  // namespace tarnwick::drivers::iosxe
