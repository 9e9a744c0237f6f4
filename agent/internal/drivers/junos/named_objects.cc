// "communities" and "as_path_sets": names of communities and of as-path groups and as-paths,
// first-seen order; and the sorted name lists of the other readers.
#include <algorithm>

#include "agent/internal/drivers/junos/set_collectors.h"

namespace tarnwick::drivers::junos {
namespace detail {

std::vector<std::string> NameCollector::TakeSorted() const {
  std::vector<std::string> out(seen_.keys().begin(), seen_.keys().end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace detail

std::vector<std::string> ParseJunosCommunityNames(std::string_view text) {
  return detail::ReadSetConfigFor(text, detail::kWantCommunities).communities;
}

std::vector<std::string> ParseJunosAsPathSetNames(std::string_view text) {
  return detail::ReadSetConfigFor(text, detail::kWantAsPathSets).as_path_sets;
}

}  // namespace tarnwick::drivers::junos
