// The Junos readers of the configuration in set format, over any text. Properties they promise:
// sorted, distinct lists where they say so; static routes with canonical prefixes, in order.
#include <algorithm>
#include <string>
#include <vector>

#include "agent/internal/drivers/junos/readers.h"
#include "agent/internal/drivers/observed.h"
#include "fuzz/fuzz_check.h"

namespace {

namespace junos = tarnwick::drivers::junos;
namespace drivers = tarnwick::drivers;

bool sortedDistinct(const std::vector<std::string>& v) { return std::adjacent_find(v.begin(), v.end(), std::greater_equal<>()) == v.end(); }

bool distinct(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return std::adjacent_find(v.begin(), v.end()) == v.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tarnwick::fuzz::Text(data, size);

  (void)junos::ParseJunosFirewall(text);
  (void)junos::ParseJunosCommunityMembers(text);
  (void)junos::ParseJunosAsPathMembers(text);
  (void)junos::ParseJunosPolicyBindings(text);
  (void)junos::ParseJunosMPLS(text);
  (void)junos::ParseJunosIGP(text);
  FUZZ_CHECK(distinct(junos::ParseJunosCommunityNames(text)), "community names once each");
  FUZZ_CHECK(distinct(junos::ParseJunosAsPathSetNames(text)), "as-path set names once each");
  FUZZ_CHECK(sortedDistinct(junos::ParseJunosBgpNeighborsConfigured(text)), "neighbours sorted, distinct");
  FUZZ_CHECK(sortedDistinct(junos::ParseJunosVRFs(text)), "VRFs sorted, distinct");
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
