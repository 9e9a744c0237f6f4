// Readers of IOS XR NETCONF replies: configuration models into observed-configuration values,
// policy and prefix-set names and interface records; the BGP operational model into sessions.
// Every reader is a pure function that does no I/O and leaves out what it cannot read; an
// absent result (nullopt) means the reply lacks the model's root.
//
//   std::string rpl = xrRoutingPolicyToCLI(reply);          // the RPL text inside the reply
//   std::vector<std::string> names = uniqueNamesIosXr(RPLKeyword::kRoutePolicy, rpl);
//   auto routes = ParseIosXrStaticRoutesXML(static_reply);  // nullopt without "router-static"
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/drivers/observed.h"
#include "agent/internal/drivers/records.h"

namespace tarnwick::drivers::iosxr {

// ---- routing policy (RPL text) ----

// The RPL texts of a policy-repository reply, decoded, each followed by a line feed; the reply
// unchanged when it holds none.
std::string xrRoutingPolicyToCLI(std::string_view reply);

// Keywords that open an RPL block at the start of a (possibly indented) line.
enum class RPLKeyword { kRoutePolicy, kPrefixSet, kCommunitySet, kLargeCommunitySet, kASPathSet };
// Names after the keyword, each once, in first-seen order.
std::vector<std::string> uniqueNamesIosXr(RPLKeyword kw, std::string_view rpl);
// As uniqueNamesIosXr, quotes stripped from both ends of each name.
std::vector<std::string> uniqueObjectNamesIosXr(RPLKeyword kw, std::string_view rpl);
// Members of community and large-community sets (kCommunitySet) or as-path sets (kASPathSet).
MemberMap blockMembersIosXr(RPLKeyword kw, std::string_view rpl);
// Prefix-set name -> canonical entry keys.
MemberMap ParseIosXrPrefixEntries(std::string_view rpl);

// ---- BGP configuration model ----

std::optional<MemberMap> ParseIosXrBgpCfgGroups(std::string_view reply);
std::optional<std::vector<std::string>> ParseIosXrBgpCfgNeighborsConfigured(std::string_view reply);
std::optional<std::vector<std::string>> ParseIosXrBgpCfgPolicyBindings(std::string_view reply);
std::optional<std::vector<std::string>> ParseIosXrBgpCfgSessionKnobs(std::string_view reply);

// ---- filters, VRFs, static routes, MPLS, IGP ----

std::optional<std::vector<std::string>> ParseIosXrAclNames(std::string_view reply, std::string_view name_element);
std::optional<std::vector<ObservedBinding>> ParseIosXrAclBindings(std::string_view reply);
std::optional<std::vector<std::string>> ParseIosXrVrfDefinitions(std::string_view reply);
std::optional<std::vector<ObservedStaticRoute>> ParseIosXrStaticRoutesXML(std::string_view reply);
ObservedMPLS ParseIosXrMPLS(std::string_view ldp, std::string_view rsvp);
std::vector<ObservedIGP> ParseIosXrIGP(std::string_view ospf, std::string_view ospfv3, std::string_view isis);

// ---- interfaces ----

std::optional<std::vector<DiscoveredInterface>> parseXRInterfaceInventory(std::string_view reply);
std::string classifyXRInterface(std::string_view name);
// Dotted mask -> prefix length (one bits of the four parts); 0 unless there are four parts.
int64_t maskToCIDR(std::string_view mask);

// ---- token-stream helpers ----

// Texts (trimmed, decoded, non-empty) of every element with local name `name`.
std::vector<std::string> xrCollectElementText(std::string_view reply, std::string_view name);
// Texts of every "name" element directly inside an "interface" element.
std::vector<std::string> xrCollectInterfaceNames(std::string_view reply);

// ---- BGP operational model ----

std::vector<BGPNeighborState> parseIOSXRBGPNeighbors(std::string_view reply);
std::string normalizeXRBGPState(std::string_view state);

}  // namespace tarnwick::drivers::iosxr
