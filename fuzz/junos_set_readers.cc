// The Junos readers of the configuration in set format, over any text. Properties they promise:
// sorted, distinct lists where they say so; static routes with canonical prefixes, in order; and
// each reader gives what the one pass over the lines gives for it.
#include <algorithm>
#include <string>
#include <vector>

#include "agent/internal/drivers/junos/readers.h"
#include "agent/internal/drivers/observed.h"
#include "fuzz/fuzz_check.h"

namespace {

namespace junos = tarnwick::drivers::junos;
namespace drivers = tarnwick::drivers;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tarnwick::fuzz::Text(data, size);

  const junos::SetConfigReadings all = junos::ReadSetConfig(text);
  FUZZ_CHECK(junos::ParseJunosPolicyBindings(text) == all.policy_bindings, "bindings as the one pass reads them");
  FUZZ_CHECK(junos::ParseJunosCommunityMembers(text) == all.community_members, "members as the one pass reads them");
  FUZZ_CHECK(junos::ParseJunosVRFs(text) == all.vrfs, "VRFs as the one pass reads them");
  (void)junos::ParseJunosFirewall(text);
  (void)junos::ParseJunosAsPathMembers(text);
  (void)junos::ParseJunosMPLS(text);
  (void)junos::ParseJunosIGP(text);
  FUZZ_CHECK(tarnwick::fuzz::Distinct(junos::ParseJunosCommunityNames(text)), "community names once each");
  FUZZ_CHECK(tarnwick::fuzz::Distinct(junos::ParseJunosAsPathSetNames(text)), "as-path set names once each");
  FUZZ_CHECK(tarnwick::fuzz::SortedDistinct(junos::ParseJunosBgpNeighborsConfigured(text)), "neighbours sorted, distinct");
  FUZZ_CHECK(tarnwick::fuzz::SortedDistinct(junos::ParseJunosVRFs(text)), "VRFs sorted, distinct");
  for (const auto& [group, neighbours] : junos::ParseJunosBgpGroups(text)) {
    FUZZ_CHECK(std::is_sorted(neighbours.begin(), neighbours.end()), "group neighbours sorted");
  }
  std::vector<drivers::ObservedStaticRoute> routes = junos::ParseJunosStaticRoutes(text);
  for (const auto& r : routes) {
    FUZZ_CHECK(!r.prefix.empty() && drivers::CanonicalPrefix(r.prefix) == r.prefix, "canonical prefix");
  }
  std::vector<drivers::ObservedStaticRoute> sorted = routes;
  drivers::SortObservedStaticRoutes(sorted);
  FUZZ_CHECK(sorted == routes, "routes in order");
  return 0;
}
