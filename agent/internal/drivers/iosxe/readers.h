// Readers of what an IOS XE router says: the running configuration as command-line text ("show
// running-config") and as native-YANG XML (a get-config of the running datastore), the show
// commands of the BGP neighbours and interfaces, and the operational-model replies. Each reader
// is a pure function of its text: no I/O, no error, an empty (never absent) list or map when it
// finds nothing, except the native readers, whose result is absent for a text that is not a
// NETCONF reply. They share only compiled patterns and may run in any number of tasks at once.
//
//   std::string text = ...;                                  // "show running-config"
//   ObservedFirewall fw = ParseIosXeFirewall(text);
//   std::optional<NativeObserved> nat = ParseIosXeNativeConfig(reply);
//   auto rows = parseIOSXEBGPSummary(summary_output, "");    // BGP neighbours of one table
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/drivers/driver.h"
#include "agent/internal/drivers/observed.h"

namespace tarnwick::drivers::iosxe {

// --- running configuration as command-line text -----------------------------------------

std::vector<std::string> ParseIosXePolicyNames(std::string_view text);      // route-map names
std::vector<std::string> ParseIosXePrefixListNames(std::string_view text);  // ip/ipv6 prefix-list names
MemberMap ParseIosXePrefixEntries(std::string_view text);                   // name -> entry keys
std::vector<std::string> ParseIosXeCommunityNames(std::string_view text);
MemberMap ParseIosXeCommunityMembers(std::string_view text);
std::vector<std::string> ParseIosXeAsPathNames(std::string_view text);
MemberMap ParseIosXeAsPathMembers(std::string_view text);
std::vector<std::string> ParseIosXePolicyBindings(std::string_view text);  // "N|import|RM"
MemberMap ParseIosXeBgpGroups(std::string_view text);                      // peer-group -> sorted members
std::vector<std::string> ParseIosXeBgpNeighborsConfigured(std::string_view text);
std::vector<std::string> ParseIosXeSessionKnobs(std::string_view text);  // "N/ipv4|default-originate"
std::vector<std::string> ParseIosXeVRFs(std::string_view text);
std::vector<ObservedStaticRoute> ParseIosXeStaticRoutes(std::string_view text);
ObservedMPLS ParseIosXeMPLS(std::string_view text);
std::vector<ObservedIGP> ParseIosXeIGP(std::string_view text);
ObservedFirewall ParseIosXeFirewall(std::string_view text);

// Prefix length of a dotted IPv4 mask; -1 for anything else or a mask that is not contiguous.
int xeMaskToLen(std::string_view mask);
// A static route's next hop: {"discard", ""} for Null0, {"interface", hop} for a name,
// {"address", hop} for an address.
std::pair<std::string, std::string> xeClassify(std::string_view hop);

// --- running configuration as native-YANG XML ---------------------------------------------

struct NativeObserved {
  std::vector<std::string> PolicyNames;
  std::vector<std::string> PrefixLists;
  MemberMap PrefixListEntries;
  std::vector<std::string> Communities;
  MemberMap CommunityMembers;
  std::vector<std::string> AsPathSets;
  MemberMap AsPathMembers;
  std::vector<std::string> PolicyBindings;
  std::vector<std::string> Vrfs;
  bool operator==(const NativeObserved&) const = default;
};

// True when the trimmed text begins "<?xml" or "<rpc-reply".
bool looksLikeNetconfXML(std::string_view text);

std::optional<NativeObserved> ParseIosXeNativeConfig(std::string_view reply);
std::optional<std::vector<ObservedStaticRoute>> ParseIosXeNativeStaticRoutes(std::string_view reply);
std::optional<ObservedMPLS> ParseIosXeNativeMPLS(std::string_view reply);
std::optional<std::vector<ObservedIGP>> ParseIosXeNativeIGP(std::string_view reply);

// --- BGP show output and operational replies ----------------------------------------------

// Rows of one "show ... summary" table; `vrf` is stored in each.
std::vector<BGPNeighborState> parseIOSXEBGPSummary(std::string_view text, std::string_view vrf);
// "01:02:03" -> 3723, "1y2w" -> 32745600, "3d04h" -> 273600; 0 for "never" and what does not read.
int64_t parseIOSXEUptimeSeconds(std::string_view text);
// VRF names of "show vrf brief", through `run` (one command, its output and error).
using RunFn = std::function<base::Result<std::string>(std::string_view)>;
std::vector<std::string> listIOSXEVRFs(const RunFn& run);
// Peer (lower case) -> (received, advertised) summed over its sections.
std::map<std::string, std::pair<int64_t, int64_t>> parseIOSXEAllNeighborsPrefixes(std::string_view text);
// Neighbours of the bgp-state-data reply (IPv4 and IPv6 unicast).
std::vector<BGPNeighborState> parseXEBGPOper(std::string_view reply);
// Operational session-state name -> BGP state name; unknown values pass unchanged.
std::string xeSessionState(std::string_view state);

// Prefixes of a "... routes" or "... advertised-routes" output, first-seen order.
std::vector<std::string> ParseIOSXEAdvertisedRoutes(std::string_view text);
// The neighbour detail of "show ip bgp neighbors P"; an unsupported error when the output names
// no neighbour or another one.
base::Result<BGPNeighborDetail> ParseIOSXENeighborDetail(std::string_view text, std::string_view peer,
                                                         BGPNeighborDetail* partial = nullptr);
std::string iosxeAFToFamily(std::string_view label);
std::string iosxeCapabilityName(std::string_view label);

// --- interfaces ---------------------------------------------------------------------------

std::vector<DiscoveredInterface> parseIOSXEInterfaces(std::string_view brief, std::string_view descriptions,
                                                       std::string_view etherchannel);
std::string iosxeIfKind(std::string_view name);
std::optional<std::map<std::string, std::string>> parseIOSXEDescriptions(std::string_view text);
std::string normalizeIOSXEIfName(std::string_view name);
std::optional<MemberMap> parseIOSXEEtherChannel(std::string_view text);
std::string_view stripIOSXEFlag(std::string_view field);
// Entries of the interfaces-oper reply, and whether it held the interfaces container.
std::pair<std::vector<DiscoveredInterface>, bool> parseXEIfOper(std::string_view reply);
int maskToPrefixLen(std::string_view mask);
void enrichXEInterfacesFromNativeConfig(std::vector<DiscoveredInterface>& interfaces, std::string_view config);

}  // namespace tarnwick::drivers::iosxe
