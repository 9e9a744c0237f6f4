// Readers of a VyOS configuration: the dump of set commands ("set protocols bgp neighbor
// 192.0.2.1 remote-as '65001'", one command per line, leaf values in single quotes), the brace
// form of /config/config.boot for the two name extractors, and the JSON of "ip -j addr show".
//
// Pure functions of their text: no I/O, no error; text that does not match contributes nothing.
// Each reader is one pass over the lines; the lines are read by matchers written to find exactly
// what the table's expressions find (the expressions themselves read lines with bytes outside
// ASCII). The expressions are compiled once and shared read-only, so any number of collections
// may read at once.
//
//   ObservedVyOS obs = ReadObservedVyOS(dump);            // one pass over the lines
//   state.observed_config = std::move(obs).ToObservedConfig();  // the seventeen keys
//   PulledLists pulled = ReadPulledVyOS(dump);             // the pulled-configuration records
//   std::vector<std::string> words = splitSetLine("policy prefix-list PL-A description 'a b'");
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "agent/internal/drivers/driver.h"
#include "agent/internal/drivers/observed.h"

namespace tarnwick::drivers::vyos {

// ---- the expression table ---------------------------------------------------------------------

enum VyOSPatternID {
  kVyosPeerGroup = 1,           // set protocols bgp peer-group G
  kVyosNeighborPeerGroup,       // set protocols bgp neighbor N peer-group G
  kVyosNeighbor,                // set protocols bgp neighbor N
  kVyosDeclaredName,            // set policy <kind> NAME (one trimmed line, no multi-line flag)
  kVyosFirewallName,            // set firewall ipv4|ipv6 name NAME
  kVyosFirewallJump,            // set firewall F HOOK filter rule N jump-target T
  kVyosFirewallInterface,       // set firewall F HOOK filter rule N inbound|outbound-interface name I
  kVyosIGP,                     // set [vrf name V] protocols ospfv3|ospf|isis [interface I]
  kVyosCommunityMember,         // set policy [large-]community-list L rule N regex M
  kVyosAsPathMember,            // set policy as-path-list L rule N regex M
  kVyosMPLS,                    // set protocols mpls ldp|mpls|segment-routing [interface I]
  kVyosCommunityList,           // set policy community-list L
  kVyosLargeCommunityList,      // set policy large-community-list L
  kVyosAsPathList,              // set policy as-path-list L
  kVyosPolicyBinding,           // set protocols bgp peer-group|neighbor S address-family F route-map D M
  kVyosPrefixEntry,             // set policy prefix-list[6] L rule N prefix|ge|le V
  kVyosDefaultOriginate,        // set protocols bgp peer-group|neighbor S address-family F default-originate
  kVyosStaticRoute,             // set [vrf name V] protocols static route[6] P kind [word]
  kVyosVRFTable,                // set vrf name V table
};
const re2::RE2& VyosPattern(VyOSPatternID id);

// ---- collected state: the observed keys ---------------------------------------------------------

struct ObservedVyOS {
  ObservedFirewall firewall;
  std::vector<std::string> communities;
  std::vector<std::string> large_communities;
  std::vector<std::string> as_path_sets;
  std::vector<std::string> policy_bindings;           // "peer/af|import|map", "group:G/af|export|map"
  MemberMap bgp_groups;                               // group -> sorted peers
  std::vector<std::string> bgp_neighbors_configured;  // sorted
  std::vector<std::string> vrfs;                      // sorted
  std::vector<ObservedStaticRoute> static_routes;     // sorted
  ObservedMPLS mpls;
  std::vector<ObservedIGP> igp;
  MemberMap prefix_list_entries;  // list -> prefixcanon keys
  MemberMap community_members;    // list -> canonical communities
  MemberMap as_path_members;      // list -> expressions
  std::vector<std::string> session_knobs;  // "peer/ipv4|default-originate"
  std::optional<std::vector<std::string>> policies;      // route-map names; absent when none
  std::optional<std::vector<std::string>> prefix_lists;  // prefix-list names; absent when none

  // The seventeen keys, in their order, each present. From a temporary the names and lists are
  // moved into the values rather than copied.
  std::map<std::string, nlohmann::json> ToObservedConfig() const&;
  std::map<std::string, nlohmann::json> ToObservedConfig() &&;
};

// Every observed reader over one dump.
ObservedVyOS ReadObservedVyOS(std::string_view dump);

// The readers one at a time.
std::pair<std::vector<ObservedFilter>, std::vector<ObservedBinding>> ParseVyOSFirewall(std::string_view text);
std::vector<std::string> uniqueObjectNamesVyOS(const re2::RE2& re, std::string_view text);
std::vector<std::string> ParseVyOSCommunityNames(std::string_view text);
std::vector<std::string> ParseVyOSLargeCommunityNames(std::string_view text);
std::vector<std::string> ParseVyOSAsPathNames(std::string_view text);
std::vector<std::string> ParseVyOSPolicyBindings(std::string_view text);
std::string bindingKeyVyOS(std::string_view subject, std::string_view af, std::string_view direction,
                           std::string_view route_map);
MemberMap ParseVyOSBgpGroups(std::string_view text);
std::vector<std::string> ParseVyOSBgpNeighborsConfigured(std::string_view text);
std::vector<std::string> ParseVyOSVRFs(std::string_view text);
std::vector<ObservedStaticRoute> ParseVyOSStaticRoutes(std::string_view text);
ObservedMPLS ParseVyOSMPLS(std::string_view text);
std::vector<ObservedIGP> ParseVyOSIGP(std::string_view text);
MemberMap ParseVyOSPrefixEntries(std::string_view text);
MemberMap ParseVyOSCommunityMembers(std::string_view text);
MemberMap ParseVyOSAsPathMembers(std::string_view text);
std::vector<std::string> ParseVyOSSessionKnobs(std::string_view text);
std::string canonicalCommunity(std::string_view text);
std::string_view familyVyOS(std::string_view af);
int64_t atoiVyOS(std::string_view text);

// Route-map and prefix-list names of set lines or of the brace form; absent when there are none.
std::optional<std::vector<std::string>> extractRouteMapNames(std::string_view text);
std::optional<std::vector<std::string>> extractPrefixListNames(std::string_view text);
// Without every leading and trailing single and double quote.
std::string_view unquoteVyOS(std::string_view text);
// The fields of a line at runs of white space, as the router prints them (quotes kept).
std::vector<std::string_view> splitFields(std::string_view line);

// Up to five names of route maps, prefix lists, community lists and as-path lists that a
// configuration text sets, in order of first appearance.
std::vector<std::string> ParseVyOSDeclaredNames(std::string_view config);

// ---- interfaces of "ip -j addr show" --------------------------------------------------------------

std::vector<DiscoveredInterface> parseIPJSONInterfaces(std::string_view text);
std::string interfaceKind(std::string_view name);
std::pair<std::string, int64_t> parentAndVLAN(std::string_view name);

// ---- pulled configuration -------------------------------------------------------------------------

// The words of a set line: a single quote toggles quoting and is dropped, a blank outside quotes
// ends a word, empty words are never emitted.
std::vector<std::string> splitSetLine(std::string_view text);
void splitInto(std::string_view text, std::vector<std::string>& out);
bool isIP(std::string_view text);


// All six parsers in one pass over the lines; each list sorted by name (address) so that the
// same configuration gives the same record.
PulledLists ReadPulledVyOS(std::string_view config);

// ---- configuration operations and managed deletes ---------------------------------------------

// One configuration operation: "set" or "delete" and the path words (value last).
struct apiRequest {
  std::string op;
  std::vector<std::string> path;
  bool operator==(const apiRequest&) const = default;
};

// The set and delete lines of an artifact, in line order; comments, empty lines and every
// other line (commit, save) skipped.
std::vector<apiRequest> parseSetCommands(std::string_view text);
// The words of one command after "set " or "delete " (the splitSetLine rules).
std::vector<std::string> parsePathFromSetCommand(std::string_view rest);

// The six kinds of managed routing-policy objects, in delete order.
inline constexpr std::string_view kManagedKinds[] = {"route-map",      "prefix-list",          "prefix-list6",
                                                     "community-list", "large-community-list", "as-path-list"};
bool isManagedRouteMap(std::string_view name);
bool isManagedName(std::string_view kind, std::string_view name);
// Managed names per kind (kManagedKinds order) of a running configuration in set form or as
// the API's JSON tree.
std::vector<std::vector<std::string>> enumerateManagedObjects(std::string_view running);
std::vector<std::string> referencedRouteMaps(std::string_view running);
std::vector<apiRequest> buildManagedDeleteOps(std::string_view running);
std::vector<apiRequest> filterDeletesAlsoBeingSet(std::vector<apiRequest> deletes,
                                                  const std::vector<apiRequest>& ops);
// Each operation as one command line for the router's shell, every word single-quoted
// ("set 'policy' 'prefix-list' 'PL-A' ..."), so no word is special to the shell.
std::string renderCommandLine(const apiRequest& op);

// Route-map and prefix-list names of the API's JSON configuration tree (object keys under
// "policy"), in key order; empty for any other text.
std::vector<std::string> jsonPolicyNames(std::string_view tree, std::string_view kind);

// Secret leaves (passwords, keys, secrets) replaced by "<redacted>" in set lines, the brace form
// and the JSON tree.
std::string RedactSecrets(std::string_view text);

}  // namespace tarnwick::drivers::vyos
