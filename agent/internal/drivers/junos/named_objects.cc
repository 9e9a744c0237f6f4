// "communities" and "as_path_sets": names of communities and of as-path groups and as-paths,
// first-seen order.
#include "agent/internal/drivers/junos/set_collectors.h"

namespace tarnwick::drivers::junos {
std::vector<std::string> ParseJunosCommunityNames(std::string_view text) {
  return detail::ReadSetConfigFor(text, detail::kWantCommunities).communities;
}

std::vector<std::string> ParseJunosAsPathSetNames(std::string_view text) {
  return detail::ReadSetConfigFor(text, detail::kWantAsPathSets).as_path_sets;
}

}  // namespace tarnwick::drivers::junos
