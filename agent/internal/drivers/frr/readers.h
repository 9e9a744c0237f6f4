// Readers of an FRR running configuration ("show running-config" as vtysh prints it: top-level
// statements at the first column, block contents indented, blocks separated by "!" lines).
//
// Pure functions of the text: no I/O, no error, an empty (never absent) list or map when nothing
// is found; the compiled patterns are shared read-only, so any number of collections may read
// at once.
//
//   ObservedFrr obs = ReadObservedFrr(running_config);   // one pass over the lines
//   state.observed_config = obs.ToObservedConfig();
//   PulledLists pulled = ReadPulledFrr(running_config);     // pulled configuration, one pass
//
// FRR 8.4 writes community lists and AS-path lists with a sequence number ("bgp community-list
// standard CL-X seq 5 permit no-export"); every reader takes the form with and without it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "agent/internal/drivers/driver.h"

namespace tarnwick::drivers::frr {

// A name mapped to its members (JSON object; members in first-seen order unless said otherwise).
using MemberMap = std::map<std::string, std::vector<std::string>>;

// ---- the pattern table ------------------------------------------------------------------------

enum FrrPatternID {
  kPatPeerGroupDecl = 1,      // neighbor G peer-group
  kPatPeerGroupMember = 2,    // neighbor N peer-group G
  kPatNeighborRemoteAs = 3,   // neighbor <address> remote-as
  kPatCommunityMember = 4,    // bgp [large-]community-list [standard|expanded] L [seq N] permit M
  kPatAsPathMember = 5,       // bgp as-path access-list L [seq N] permit R
  kPatCommunityName = 6,      // bgp community-list [standard|expanded] L
  kPatLargeCommunityName = 7, // bgp large-community-list [standard|expanded] L
  kPatAsPathName = 8,         // bgp as-path access-list L
  kPatPolicyBinding = 9,      // neighbor N route-map M in|out
  kPatRouteMapName = 10,      // route-map M
  kPatPrefixListName = 11,    // ip|ipv6 prefix-list L
  kPatPrefixListEntry = 12,   // ip|ipv6 prefix-list L [seq N] permit|deny P [ge X] [le Y]
  kPatAddressFamily = 13,     // address-family F [unicast]
  kPatDefaultOriginate = 14,  // neighbor N default-originate
  kPatStaticRoute = 15,       // ip|ipv6 route P NH [more words]
  kPatStaticVRF = 16,         // vrf V (static-route scanner)
  kPatVRF = 17,               // vrf V (VRF list)
};
// The compiled pattern of that number (1 to 17), compiled when the package loads.
const re2::RE2& FrrPattern(FrrPatternID id);

// ---- collected state: the sixteen observed keys -------------------------------------------------

struct ObservedFrr {
  std::vector<std::string> communities;        // pattern 6 names
  std::vector<std::string> large_communities;  // pattern 7 names
  std::vector<std::string> as_path_sets;       // pattern 8 names
  std::vector<std::string> policy_bindings;    // "peer|import|map", "peer|export|map"
  MemberMap bgp_groups;                        // group -> sorted members
  std::vector<std::string> bgp_neighbors_configured;  // sorted
  std::vector<std::string> vrfs;                      // sorted
  std::vector<ObservedStaticRoute> static_routes;     // sorted
  ObservedMPLS mpls;
  std::vector<ObservedIGP> igp;
  MemberMap prefix_list_entries;  // list -> entry keys
  MemberMap community_members;    // list -> canonical communities
  MemberMap as_path_members;      // list -> expressions
  std::vector<std::string> session_knobs;  // "peer/family|default-originate"
  std::vector<std::string> policies;       // route-map names
  std::vector<std::string> prefix_lists;   // prefix-list names

  // The sixteen keys of DeviceState::observed_config, each always present.
  std::map<std::string, nlohmann::json> ToObservedConfig() const;
};

// Every observed reader in one pass over the lines.
ObservedFrr ReadObservedFrr(std::string_view config);

// The readers one at a time (each a full pass; for callers that need one value).
std::vector<std::string> uniqueObjectNamesFrr(const re2::RE2& re, std::string_view config);
std::vector<std::string> uniqueCfgNamesFrr(const re2::RE2& re, std::string_view config);
std::vector<std::string> ParseFrrPolicyBindings(std::string_view config);
MemberMap ParseFrrBgpGroups(std::string_view config);
std::vector<std::string> ParseFrrBgpNeighborsConfigured(std::string_view config);
std::vector<std::string> ParseFrrVRFs(std::string_view config);
std::vector<ObservedStaticRoute> ParseFrrStaticRoutes(std::string_view config);
ObservedMPLS ParseFrrMPLS(std::string_view config);
std::vector<ObservedIGP> ParseFrrIGP(std::string_view config);
MemberMap ParseFrrPrefixEntries(std::string_view config);
MemberMap ParseFrrAsPathMembers(std::string_view config);
std::vector<std::string> ParseFrrSessionKnobs(std::string_view config);
using MemberFn = std::string (*)(std::string_view);
MemberMap collectFrr(const re2::RE2& re, std::string_view config, MemberFn member);
std::string canonicalCommunity(std::string_view text);

// The first line of "show version" that begins with "FRRouting", trimmed; empty when none.
std::string versionLine(std::string_view show_version);

// ---- pulled configuration ---------------------------------------------------------------------

// Whether a neighbour name is an address (holds "." or ":") rather than a peer-group name.
bool isIP(std::string_view name);

// Every scanner below in one pass over the lines (after a count of the lines that start records,
// which sizes the lists).
PulledLists ReadPulledFrr(std::string_view config);

// The scanners one at a time (each a full pass).
std::pair<std::vector<DiscoveredNeighbor>, std::vector<DiscoveredPeerGroup>> parseBGP(std::string_view config);
std::vector<DiscoveredCommunity> parseCommunityLists(std::string_view config);
std::vector<DiscoveredPrefixList> parsePrefixLists(std::string_view config);
std::vector<DiscoveredASPathFilter> parseASPathLists(std::string_view config);
std::vector<DiscoveredPolicy> parseRouteMaps(std::string_view config);
std::vector<DiscoveredInterface> parseInterfaces(std::string_view config);

// ---- agent-managed objects (purged before each apply) ------------------------------------------

struct ManagedObjects {
  std::vector<std::string> route_maps;
  std::vector<std::string> ipv4_prefix_lists;
  std::vector<std::string> ipv6_prefix_lists;
  std::vector<std::string> standard_community_lists;
  std::vector<std::string> expanded_community_lists;
  std::vector<std::string> large_community_lists;
  std::vector<std::string> as_path_lists;
  bool operator==(const ManagedObjects&) const = default;
};

// Route maps named "tarn-", "RM-", "TARN-", "PEER-"... or "...-IMPORT", "...-EXPORT".
bool isManagedRouteMap(std::string_view name);
// The managed objects of a running configuration, each name once, in first-seen order.
ManagedObjects enumerateManagedObjects(std::string_view config);
// The "no ..." lines that remove them, joined by line breaks; empty when there are none.
std::string buildManagedPurgeLines(std::string_view config);
// Names of managed objects that `artifact_config` defines and `running_config` lacks.
std::vector<std::string> missingManagedObjects(std::string_view artifact_config, std::string_view running_config);

// Required daemons absent from "show daemons" output, in the given order.
std::vector<std::string> missingDaemons(std::string_view output, const std::vector<std::string>& names);

// Secret values (password, authentication-key, message-digest-key, key-string, ...) in
// configuration text or vtysh's echo of it, replaced by "<redacted>".
std::string RedactSecrets(std::string_view text);

}  // namespace tarnwick::drivers::frr
