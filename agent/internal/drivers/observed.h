// Observed configuration: the keys of DeviceState::observed_config, the records inside its
// values, and the normalisers every driver applies so that equal configurations on different
// platforms give equal values.
//
//   state.observed_config[drivers::kObservedIGP] = drivers::NormalizeObservedIGPs(igps);
//   drivers::SortObservedStaticRoutes(routes);
//   state.observed_config[drivers::kObservedStaticRoutes] = routes;
//   drivers::CanonicalPrefix("2001:DB8:0:0::/32");   // "2001:db8::/32"
//   drivers::CanonicalPrefix("10.1.2.3/24");         // "" (host bits set)
//   drivers::FormatUptime(3661);                     // "1h1m"
//
// A key is written only when its part of the configuration was read; a present key with an empty
// list or object means read and found nothing. The normalisers keep no state and may run in any
// number of tasks at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::drivers {

// Keys of DeviceState::observed_config.
inline constexpr const char* kObservedPolicies = "policies";
inline constexpr const char* kObservedPrefixLists = "prefix_lists";
inline constexpr const char* kObservedPrefixListEntries = "prefix_list_entries";
inline constexpr const char* kObservedCommunities = "communities";
inline constexpr const char* kObservedCommunityMembers = "community_members";
inline constexpr const char* kObservedLargeCommunities = "large_communities";
inline constexpr const char* kObservedASPathSets = "as_path_sets";
inline constexpr const char* kObservedASPathMembers = "as_path_members";
inline constexpr const char* kObservedPolicyBindings = "policy_bindings";
inline constexpr const char* kObservedVRFs = "vrfs";
inline constexpr const char* kObservedStaticRoutes = "static_routes";
inline constexpr const char* kObservedMPLS = "mpls";
inline constexpr const char* kObservedIGP = "igp";
inline constexpr const char* kObservedFirewall = "firewall";
inline constexpr const char* kObservedBGPGroups = "bgp_groups";
inline constexpr const char* kObservedBGPNeighborsConfigured = "bgp_neighbors_configured";
inline constexpr const char* kObservedSessionKnobs = "session_knobs";

// One static route. JSON keys "vrf", "prefix", "type", "next_hop", all always written.
struct ObservedStaticRoute {
  std::string vrf{};       // empty for the default instance
  std::string prefix{};    // CanonicalPrefix form
  std::string type{};      // "address", "interface", "discard" or "reject"
  std::string next_hop{};  // address or interface as written; empty for discard and reject
  bool operator==(const ObservedStaticRoute&) const = default;
};

// MPLS protocols ("mpls", "ldp", "rsvp", "segment-routing") and interfaces. Both lists are
// always written, [] when empty.
struct ObservedMPLS {
  std::vector<std::string> protocols{};
  std::vector<std::string> interfaces{};
  bool operator==(const ObservedMPLS&) const = default;
};

// One IGP instance. "interfaces" is always written.
struct ObservedIGP {
  std::string protocol{};  // lower case: "ospf", "ospfv3", "isis"
  std::string instance{};  // empty for the default instance
  std::vector<std::string> interfaces{};
  bool operator==(const ObservedIGP&) const = default;
};

// A name mapped to its members ("community_members", "bgp_groups", ...); a JSON object with
// sorted keys.
using MemberMap = std::map<std::string, std::vector<std::string>>;

// The "firewall" value: packet filters and their attachments to interfaces. Both lists are
// always written, [] when empty.
struct ObservedFilter {
  std::string name{};
  std::string family{};  // "ipv4" or "ipv6"
  bool operator==(const ObservedFilter&) const = default;
};
struct ObservedBinding {
  std::string interface{};  // logical interface as the router names it, "ge-0/0/0.0"
  std::string direction{};  // "in" or "out"
  std::string policy{};
  bool operator==(const ObservedBinding&) const = default;
};
struct ObservedFirewall {
  std::vector<ObservedFilter> policies{};
  std::vector<ObservedBinding> bindings{};
};

void to_json(nlohmann::json& j, const ObservedFilter& f);
void to_json(nlohmann::json& j, const ObservedBinding& b);
void to_json(nlohmann::json& j, const ObservedFirewall& fw);
void to_json(nlohmann::json& j, const ObservedStaticRoute& v);
void to_json(nlohmann::json& j, const ObservedMPLS& v);
void to_json(nlohmann::json& j, const ObservedIGP& v);

// The same JSON values built by taking over the records' strings instead of copying them (for
// the large values of one collection): equal to nlohmann::json(value).
[[nodiscard]] nlohmann::json MovedJSON(std::vector<std::string>&& names);
[[nodiscard]] nlohmann::json MovedJSON(MemberMap&& members);
[[nodiscard]] nlohmann::json MovedJSON(ObservedFirewall&& fw);
[[nodiscard]] nlohmann::json MovedJSON(std::vector<ObservedStaticRoute>&& routes);
[[nodiscard]] nlohmann::json MovedJSON(ObservedMPLS&& mpls);
[[nodiscard]] nlohmann::json MovedJSON(std::vector<ObservedIGP>&& igps);

// Drops records without a protocol, merges records of the same protocol and instance (the
// first one seen, with the interfaces of the later ones appended), gives each record its
// distinct non-empty interface names sorted by bytes, and sorts the records by protocol, then
// instance. With nothing left the result is an empty list.
[[nodiscard]] std::vector<ObservedIGP> NormalizeObservedIGPs(std::vector<ObservedIGP> igps);

// Each list loses empty names and duplicates and is sorted by bytes.
[[nodiscard]] ObservedMPLS NormalizeObservedMPLS(ObservedMPLS mpls);
[[nodiscard]] ObservedMPLS NormalizeObservedMPLS(std::vector<std::string> protocols,
                                                 std::vector<std::string> interfaces);

// "address/length" in canonical form (dotted IPv4; RFC 5952 IPv6, an IPv4-mapped address with a
// dotted tail), or empty text when the text is not a prefix or has bits set beyond its length.
[[nodiscard]] std::string CanonicalPrefix(std::string_view text);

// Sorts by vrf, prefix, type, next_hop, each by bytes; changes only the given list.
void SortObservedStaticRoutes(std::vector<ObservedStaticRoute>& routes);
// The routes in SortObservedStaticRoutes' order, each once (for large lists: the records move
// once, compared on their first bytes where those differ).
[[nodiscard]] std::vector<ObservedStaticRoute> SortedDistinctStaticRoutes(std::vector<ObservedStaticRoute> routes);

// "" for 0 or less, else the two largest units: "1d0h", "1h1m", "1m0s", "59s" (smaller units
// dropped, not rounded).
[[nodiscard]] std::string FormatUptime(int64_t seconds);

}  // namespace tarnwick::drivers
