// Readers of a Junos configuration: the whole configuration in set format ("set ..." lines, as
// <get-configuration format="set"/> returns it) and the XML of the policy-options and interfaces
// subtrees. Each reader is a pure function of its text: no I/O, no error, an empty (never absent)
// list or map when it finds nothing. They share only the compiled patterns and may run in any
// number of collection tasks at once.
//
//   std::string set_text = ...;                         // reply of GetConfigurationSet
//   ObservedFirewall fw = ParseJunosFirewall(set_text);
//   auto routes = ParseJunosStaticRoutes(set_text);     // sorted, canonical prefixes
//
// Junos writes several values of one statement on one line in brackets ("import [ A B ]",
// "members [ 65000:1 no-export ]", "next-hop [ 192.0.2.1 192.0.2.2 ]"); the readers expand such
// lists into one value each. The set-format readers are one pass over the lines with a dispatch
// on the first words (ReadSetConfig); each Parse function is that pass for its own value.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/drivers/driver.h"

namespace tarnwick::drivers::junos {

// Extras of one interface or logical unit from the interfaces XML.
struct junosIfConfig {
  std::string Description;
  int64_t VLAN = 0;
  bool operator==(const junosIfConfig&) const = default;
};

// --- set-format readers ---------------------------------------------------------------------

// Filters (one per family/name) and their attachments to logical interfaces.
ObservedFirewall ParseJunosFirewall(std::string_view set_text);
// Community name -> members through Community() ("community_members").
MemberMap ParseJunosCommunityMembers(std::string_view set_text);
// as-path-group (or standalone as-path) name -> AS-path expressions as written ("as_path_members").
MemberMap ParseJunosAsPathMembers(std::string_view set_text);
// Names of communities ("communities") and of as-path groups and as-paths ("as_path_sets"),
// first-seen order; quotes around a name are not part of it.
std::vector<std::string> ParseJunosCommunityNames(std::string_view set_text);
std::vector<std::string> ParseJunosAsPathSetNames(std::string_view set_text);
// "neighbour|import|policy" and "group:G|export|policy" texts ("policy_bindings").
std::vector<std::string> ParseJunosPolicyBindings(std::string_view set_text);
// Group name -> sorted neighbour addresses ("bgp_groups"); main instance only.
MemberMap ParseJunosBgpGroups(std::string_view set_text);
// Sorted distinct neighbour addresses ("bgp_neighbors_configured"); main instance only.
std::vector<std::string> ParseJunosBgpNeighborsConfigured(std::string_view set_text);
// Sorted distinct names of routing instances of type vrf ("vrfs").
std::vector<std::string> ParseJunosVRFs(std::string_view set_text);
// Static routes, canonical prefixes, sorted by SortObservedStaticRoutes ("static_routes").
std::vector<ObservedStaticRoute> ParseJunosStaticRoutes(std::string_view set_text);
// MPLS protocols and interfaces, normalised ("mpls").
ObservedMPLS ParseJunosMPLS(std::string_view set_text);
// OSPF, OSPFv3 and IS-IS instances, normalised ("igp").
std::vector<ObservedIGP> ParseJunosIGP(std::string_view set_text);

// --- XML readers ----------------------------------------------------------------------------

// Prefix-list and route-filter-list name -> canonical entry keys ("prefix_list_entries").
MemberMap ParseJunosPrefixEntries(std::string_view policy_options_xml);
// Interface or "interface.unit" -> description and VLAN id.
std::map<std::string, junosIfConfig> parseJunosInterfaceConfig(std::string_view interfaces_xml);
// Aggregated interface -> member interfaces, in document order.
MemberMap parseJunosLAGMembers(std::string_view interfaces_xml);

// --- all set-format readers in one pass -----------------------------------------------------

// What the twelve set-format readers make of one configuration, read in one pass over its lines.
struct SetConfigReadings {
  ObservedFirewall firewall;
  MemberMap community_members;
  MemberMap as_path_members;
  std::vector<std::string> communities;
  std::vector<std::string> as_path_sets;
  std::vector<std::string> policy_bindings;
  MemberMap bgp_groups;
  std::vector<std::string> bgp_neighbors_configured;
  std::vector<std::string> vrfs;
  std::vector<ObservedStaticRoute> static_routes;
  ObservedMPLS mpls;
  std::vector<ObservedIGP> igp;
};
SetConfigReadings ReadSetConfig(std::string_view set_text);

// --- building blocks ------------------------------------------------------------------------

std::string canonicalCommunity(std::string_view member);
// "/24" -> 24; 0 when the text holds no length.
int64_t junosLen(std::string_view text);

// --- assembly into collected state ----------------------------------------------------------

// From the policy-options XML: policy and prefix-list names and the "policies", "prefix_lists"
// and "prefix_list_entries" observed keys.
void storePolicyState(DeviceState& state, std::string_view policy_options_xml);

}  // namespace tarnwick::drivers::junos
