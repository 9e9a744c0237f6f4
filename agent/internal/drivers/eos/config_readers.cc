// Every running-configuration reader in one pass, and where their values go in the state.
#include "agent/internal/drivers/eos/readers.h"

namespace tarnwick::drivers::eos {

ConfigReaders::ConfigReaders()
    : policies_(Pattern(14)),
      prefix_lists_(Pattern(13)),
      communities_(Pattern(9), cli::kStripQuotes),
      large_communities_(Pattern(10), cli::kStripQuotes),
      as_paths_(Pattern(11), cli::kStripQuotes),
      neighbors_(Pattern(3), cli::kSorted),
      vrfs_(Pattern(20), cli::kSorted),
      groups_(Pattern(1), Pattern(2)),
      bindings_(Pattern(12)),
      knobs_(Pattern(17), Pattern(18)),
      community_members_(Pattern(7), canonicalCommunity),
      as_path_members_(Pattern(8), cli::Unchanged),
      firewall_(Pattern(4), Pattern(5), Pattern(6)) {}

void ConfigReaders::Read(std::string_view text) {
  cli::Walk(text, policies_, prefix_lists_, communities_, large_communities_, as_paths_, neighbors_, vrfs_, groups_,
            bindings_, knobs_, prefix_entries_, community_members_, as_path_members_, static_routes_, firewall_, mpls_,
            igp_);
}

void ConfigReaders::Store(DeviceState& state) && {
  std::vector<std::string> policies = std::move(policies_).Take();
  std::vector<std::string> prefix_lists = std::move(prefix_lists_).Take();
  state.policy_names = policies;
  state.prefix_lists = prefix_lists;
  auto& o = state.observed_config;
  o[kObservedFirewall] = std::move(firewall_).Take();
  o[kObservedCommunities] = std::move(communities_).Take();
  o[kObservedLargeCommunities] = std::move(large_communities_).Take();
  o[kObservedASPathSets] = std::move(as_paths_).Take();
  o[kObservedPolicyBindings] = std::move(bindings_).Take();
  o[kObservedBGPGroups] = std::move(groups_).Take();
  o[kObservedBGPNeighborsConfigured] = std::move(neighbors_).Take();
  o[kObservedVRFs] = std::move(vrfs_).Take();
  o[kObservedStaticRoutes] = std::move(static_routes_).Take();
  o[kObservedMPLS] = std::move(mpls_).Take();
  o[kObservedIGP] = std::move(igp_).Take();
  o[kObservedPrefixListEntries] = std::move(prefix_entries_).Take();
  o[kObservedCommunityMembers] = std::move(community_members_).Take();
  o[kObservedASPathMembers] = std::move(as_path_members_).Take();
  o[kObservedSessionKnobs] = std::move(knobs_).Take();
  o[kObservedPolicies] = std::move(policies);
  o[kObservedPrefixLists] = std::move(prefix_lists);
}

}  // namespace tarnwick::drivers::eos
