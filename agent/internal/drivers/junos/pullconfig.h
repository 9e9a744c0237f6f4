// Parsers of the Junos configuration XML into the vendor-neutral discovery record that
// PullConfig returns. Each takes the reply of one get-config (policy-options, protocols bgp,
// interfaces, routing-options) and reads it by text search; nothing here fails: what cannot be
// read is left out.
//
//   auto communities = parseCommunities(policy_options_reply);
//   auto [groups, neighbours] = parseBGPConfig(bgp_reply);
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/drivers/driver.h"

namespace tarnwick::drivers::junos {

// policy-options reply.
std::vector<DiscoveredCommunity> parseCommunities(std::string_view xml);
std::vector<DiscoveredPrefixList> parsePrefixLists(std::string_view xml);
std::vector<DiscoveredASPathFilter> parseASPaths(std::string_view xml);
std::vector<DiscoveredPolicy> parsePolicyStatements(std::string_view xml);

// protocols bgp reply: the peer groups and the neighbours of all groups, group by group.
struct BGPConfig {
  std::vector<DiscoveredPeerGroup> groups;
  std::vector<DiscoveredNeighbor> neighbors;
};
BGPConfig parseBGPConfig(std::string_view xml);

// interfaces reply: logical units with addresses (management and internal interfaces skipped).
std::vector<DiscoveredInterface> parseInterfaces(std::string_view xml);

// routing-options reply: generated, aggregate and discard default routes.
std::vector<DiscoveredOriginatedDefault> parseRoutingOptionsDefaults(std::string_view xml);

// Building blocks.
std::string classifyCommunityType(const std::vector<std::string>& members);
DiscoveredPolicyTerm parseJunosTerm(std::string_view term_block);
struct ThenResult {
  std::string action;
  std::map<std::string, nlohmann::json> set;
};
ThenResult parseThen(std::string_view block);
struct GroupContext {
  std::string name;
  std::string type;
  std::vector<std::string> import_policies;
  std::vector<std::string> export_policies;
  int64_t local_as = 0;
  int64_t peer_as = 0;  // the group's own peer-as, 0 when it has none
};
DiscoveredNeighbor parseJunosNeighbor(std::string_view neighbor_block, const GroupContext& group);
std::vector<std::string> extractAllValues(std::string_view s, std::string_view tag);
std::string_view extractFirstBlock(std::string_view s, std::string_view tag);
std::string_view extractInnerText(std::string_view s, std::string_view tag);
std::vector<std::string> detectAddressFamilies(std::string_view s);

}  // namespace tarnwick::drivers::junos
