// The Junos configuration readers over any bytes, read both as set-format text and as XML: no
// reader fails, each set-format reader gives what the one pass gives for it, sorted results are
// sorted, and the pulled configuration's counts agree with its lists.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/internal/drivers/junos/pullconfig.h"
#include "agent/internal/drivers/junos/readers.h"

namespace junos = tarnwick::drivers::junos;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
bool sortedDistinct(const std::vector<T>& v) {
  return std::is_sorted(v.begin(), v.end()) && std::adjacent_find(v.begin(), v.end()) == v.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const junos::SetConfigReadings all = junos::ReadSetConfig(text);
  check(junos::ParseJunosVRFs(text) == all.vrfs);
  check(junos::ParseJunosPolicyBindings(text) == all.policy_bindings);
  check(junos::ParseJunosCommunityMembers(text) == all.community_members);
  check(sortedDistinct(all.vrfs));
  check(sortedDistinct(all.bgp_neighbors_configured));
  for (const auto& [group, neighbours] : all.bgp_groups) check(sortedDistinct(neighbours));
  for (const auto& r : all.static_routes) check(!r.prefix.empty());
  for (const auto& [name, members] : all.community_members) check(!name.empty() && !members.empty());

  (void)junos::ParseJunosPrefixEntries(text);
  (void)junos::parseJunosInterfaceConfig(text);
  (void)junos::parseJunosLAGMembers(text);
  (void)junos::parseCommunities(text);
  (void)junos::parsePrefixLists(text);
  (void)junos::parseASPaths(text);
  (void)junos::parsePolicyStatements(text);
  (void)junos::parseRoutingOptionsDefaults(text);
  for (const auto& i : junos::parseInterfaces(text)) check(!i.name.empty() && (!i.ipv4.empty() || !i.ipv6.empty()));
  const junos::BGPConfig bgp = junos::parseBGPConfig(text);
  int64_t counted = 0;
  for (const auto& g : bgp.groups) counted += g.neighbor_count;
  check(counted == static_cast<int64_t>(bgp.neighbors.size()));
  for (const auto& n : bgp.neighbors) check(!n.peer_ip.empty());
  return 0;
}
