// "policies", "prefix_lists", "communities" and "as_path_sets": names in first-seen order.
#include "agent/internal/drivers/iosxe/internal.h"
#include "agent/internal/drivers/iosxe/patterns.h"
#include "agent/internal/drivers/iosxe/readers.h"
#include "agent/internal/drivers/textread/textread.h"

namespace tarnwick::drivers::iosxe {
namespace {

// Collects the first group of a pattern's matches as a list of names. FirstSeen keeps the order of
// the text, unlike the native-YANG walk, which sorts its names. The four exported readers differ
// only in the pattern and in whether quotes around a name are stripped, as the community and
// AS-path readers ask for.
std::vector<std::string> uniqueNamesIosXe(PatternID id, std::string_view text, bool unquote) {
  textread::FirstSeen names;
  text = detail::Trim(text);
  if (text.empty()) return {};
  ForEachMatch(id, text, [&](const Groups& g) {
    std::string_view name = g[1];
    if (unquote) {
      // Strips runs of either quote from both ends without pairing them, so "CL-A' becomes CL-A.
      auto quote = [](char c) { return c == '\'' || c == '"'; };
      while (!name.empty() && quote(name.front())) name.remove_prefix(1);
      while (!name.empty() && quote(name.back())) name.remove_suffix(1);
    }
    names.Add(name);
  });
  return names.Take();
}

}  // namespace

std::vector<std::string> ParseIosXePolicyNames(std::string_view text) {
  return uniqueNamesIosXe(kPatRouteMapName, text, false);
}
std::vector<std::string> ParseIosXePrefixListNames(std::string_view text) {
  return uniqueNamesIosXe(kPatPrefixListName, text, false);
}
std::vector<std::string> ParseIosXeCommunityNames(std::string_view text) {
  return uniqueNamesIosXe(kPatCommunityName, text, true);
}
std::vector<std::string> ParseIosXeAsPathNames(std::string_view text) {
  return uniqueNamesIosXe(kPatAsPathName, text, true);
}

}  // namespace tarnwick::drivers::iosxe
