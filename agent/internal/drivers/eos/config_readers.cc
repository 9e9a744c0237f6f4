// Every running-configuration reader in one pass, and where their values go in the state.
#include "agent/internal/drivers/eos/readers.h"

namespace tarnwick::drivers::eos {
namespace {

// JSON values that take over the readers' strings instead of copying them.
nlohmann::json list(std::vector<std::string>&& v) {
  nlohmann::json a = nlohmann::json::array();
  a.get_ref<nlohmann::json::array_t&>().reserve(v.size());
  for (std::string& s : v) a.emplace_back(std::move(s));
  return a;
}

nlohmann::json members(MemberMap&& m) {
  nlohmann::json o = nlohmann::json::object();
  for (auto& [name, v] : m) o.emplace(name, list(std::move(v)));
  return o;
}

}  // namespace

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
  o[kObservedCommunities] = list(std::move(communities_).Take());
  o[kObservedLargeCommunities] = list(std::move(large_communities_).Take());
  o[kObservedASPathSets] = list(std::move(as_paths_).Take());
  o[kObservedPolicyBindings] = list(std::move(bindings_).Take());
  o[kObservedBGPGroups] = members(std::move(groups_).Take());
  o[kObservedBGPNeighborsConfigured] = list(std::move(neighbors_).Take());
  o[kObservedVRFs] = list(std::move(vrfs_).Take());
  o[kObservedStaticRoutes] = std::move(static_routes_).Take();
  o[kObservedMPLS] = std::move(mpls_).Take();
  o[kObservedIGP] = std::move(igp_).Take();
  o[kObservedPrefixListEntries] = members(std::move(prefix_entries_).Take());
  o[kObservedCommunityMembers] = members(std::move(community_members_).Take());
  o[kObservedASPathMembers] = members(std::move(as_path_members_).Take());
  o[kObservedSessionKnobs] = list(std::move(knobs_).Take());
  o[kObservedPolicies] = list(std::move(policies));
  o[kObservedPrefixLists] = list(std::move(prefix_lists));
}

}  // namespace tarnwick::drivers::eos
