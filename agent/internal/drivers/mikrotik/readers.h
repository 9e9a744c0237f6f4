// Readers of RouterOS print rows: pure functions from the rows of one or more menus to the values
// the driver reports (collected state, observed configuration, pulled configuration). They never
// fail: an absent or malformed attribute reads as an empty text, a zero or a skipped row.
//
//   rosapi::Rows rows = ...;                         // /routing/filter/rule/print
//   drivers::MemberMap entries = mikrotik::ParseMikrotikPrefixEntries(rows.rows);
//   // {"tarn-in": ["10.0.0.0/8|8|24"]}
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/drivers/driver.h"
#include "agent/internal/rosapi/wire.h"

namespace tarnwick::drivers::mikrotik {

using Rows = std::span<const rosapi::Row>;

// The attribute that marks a template row among connection rows, and its value.
inline constexpr std::string_view kKindAttr = "_tarn_kind";
inline constexpr std::string_view kKindTemplate = "template";

// ---- Texts ---------------------------------------------------------------------------------

// A trimmed decimal whole number with an optional sign; 0 when it is not one; beyond 64 bits the
// nearest limit.
int64_t atoiOrZero(std::string_view text);
// Seconds of a RouterOS duration ("1w2d3h4m5s", "3m500ms"); digits without a unit count nothing.
int64_t mtParseDurationSeconds(std::string_view text);
// "yes" or "true", trimmed, in any letter case.
bool mtBool(std::string_view text);
// Parts between "," trimmed, empty parts dropped; an empty text or "none" gives none.
StringList splitCommaList(std::string_view text);
// Attributes a print carries that an add refuses (".id", ".about", "dynamic", "invalid" ...).
bool readOnlyAttr(std::string_view name);
// Double quotes at both ends removed, then white space.
std::string_view stripValue(std::string_view text);

// ---- Collected state -----------------------------------------------------------------------

// Distinct chains of the rules commented "tarnwick..." or "tarn:...", in first-seen order.
StringList ParseMikrotikPolicyNames(Rows rules);
std::string mtInterfaceKind(std::string_view type, std::string_view name);
std::vector<DiscoveredInterface> buildDiscoveredInterfaces(Rows interfaces, Rows bondings, Rows vlans, Rows ipv4,
                                                           Rows ipv6);

// ---- Observed configuration ----------------------------------------------------------------

// Rows: BGP connection rows, then template rows marked with kKindAttr.
bool isBuiltinRow(const rosapi::Row& row, std::string_view name);
MemberMap ParseMikrotikBgpGroups(Rows rows);
StringList ParseMikrotikBgpNeighborsConfigured(Rows rows);
StringList ParseMikrotikPolicyBindings(Rows rows);
// Firewall filter chains commented "tarn:..." and their jumps from the built-in chains.
ObservedFirewall ParseMikrotikFilters(std::string_view family, Rows rows);
MemberMap ParseMikrotikPrefixEntries(Rows rules);
MemberMap ParseMikrotikCommunityMembers(Rows rules);
StringList mikrotikVrfNames(Rows rows);
std::vector<ObservedStaticRoute> mikrotikStaticRoutes(Rows ipv4, Rows ipv6);
ObservedMPLS mikrotikMPLS(Rows interfaces, Rows ldp);
std::vector<ObservedIGP> mikrotikIGP(Rows ospf_instances, Rows ospf_areas, Rows ospf_templates, Rows isis_instances,
                                     Rows isis_templates);

// ---- Pulled configuration ------------------------------------------------------------------

std::vector<DiscoveredNeighbor> parseMikrotikNeighbors(Rows connections);
// neighbor_count: the neighbours whose group is the template.
std::vector<DiscoveredPeerGroup> parseMikrotikTemplates(Rows templates, std::span<const DiscoveredNeighbor> neighbors);
std::vector<DiscoveredCommunity> parseMikrotikCommunities(Rows rows);
std::vector<DiscoveredPrefixList> parseMikrotikPrefixLists(Rows rows);
std::vector<DiscoveredPrefixList> parseMikrotikFWAddressLists(Rows rows);
std::vector<DiscoveredPolicy> parseMikrotikFilterRules(Rows rules);
std::vector<DiscoveredASPathFilter> parseMikrotikASPathFilters(Rows rules);
std::vector<DiscoveredInterface> parseMikrotikInterfaces(Rows interfaces, Rows ipv4, Rows ipv6);

// ---- BGP -----------------------------------------------------------------------------------

// The first non-empty of "remote.address", "remote-address", "address".
std::string_view remoteAddress(const rosapi::Row& row);
// "prefix limit" or "missing or disabled template" when the lower-cased note holds it, else "".
std::string_view needsRecreate(std::string_view note);

}  // namespace tarnwick::drivers::mikrotik
