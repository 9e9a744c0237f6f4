// The SR Linux driver's reply records and mappers, shared by its files, tests and benchmark.
// Every reader takes the reply as received (module prefixes are ignored while reading) and
// decodes strictly: nullopt when the reply is not JSON or a member has the wrong type.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/drivers/observed.h"
#include "agent/internal/drivers/records.h"
#include "agent/internal/drivers/srlinux/json_read.h"

namespace tarnwick::drivers::srlinux {

inline constexpr std::string_view kPlatform = "srlinux";
inline constexpr std::string_view kNotParsed = "response could not be parsed";
inline constexpr std::string_view kNoPayload = "no JSON payload in the gNMI response";

struct SrlAfiSafi {
  std::string name, admin_state, v4_max, v6_max;
  bool has_v4_max = false, has_v6_max = false;
};
struct SrlBGPGroup {
  std::string group_name, admin_state, peer_as, local_as;
  bool has_local_as = false;
  std::vector<std::string> import_policy, export_policy;
  std::vector<SrlAfiSafi> afi_safi;
};
struct SrlBGPNeighbor {
  std::string peer_address, peer_as, peer_group, description, admin_state, local_as, local_address, keychain;
  bool has_local_as = false, has_auth = false;
  std::vector<std::string> import_policy, export_policy;
  std::vector<SrlAfiSafi> afi_safi;
};
struct SrlBGPConfig {
  std::string autonomous_system, router_id;
  std::vector<SrlBGPGroup> group;
  std::vector<SrlBGPNeighbor> neighbor;
  std::vector<std::string> import_policy, export_policy;
};

struct SrlPrefix {
  std::string ip_prefix, mask_length_range;
};
struct SrlPrefixSet {
  std::string name;
  std::vector<SrlPrefix> prefix;
};
struct SrlNamedMembers {
  std::string name;
  std::vector<std::string> member;
};
struct SrlASPathSet {
  std::string name, expression;
};
struct SrlAction {
  std::string policy_result;
  bool has_bgp = false;
  std::string local_pref, med, prepend_as, prepend_repeat, community_add, community_remove;
  bool has_prepend = false;
};
struct SrlStatement {
  std::string name, seq;
  bool has_match = false;
  std::string match_prefix_set, match_community_set, match_as_path_set;
  std::optional<SrlAction> action;
};
struct SrlPolicy {
  std::string name;
  std::vector<SrlStatement> statement;
  std::optional<SrlAction> default_action;
};
struct SrlRoutingPolicy {
  std::vector<SrlPrefixSet> prefix_set;
  std::vector<SrlNamedMembers> community_set;
  std::vector<SrlASPathSet> as_path_set;
  std::vector<SrlPolicy> policy;
};

struct SrlNetworkInstance {
  std::string name;
  std::optional<SrlBGPConfig> bgp;
};
struct SrlConfigRoot {
  std::vector<DiscoveredInterface> interface;  // entries, each followed by its subinterfaces
  std::vector<SrlNetworkInstance> network_instance;
  std::optional<SrlRoutingPolicy> routing_policy;
};

// Decoders reading one value at the reader's position.
// An interface entry and then its subinterfaces, appended to `out`.
void readInterface(Reader& r, std::vector<DiscoveredInterface>& out);
SrlBGPConfig readBGPConfig(Reader& r);
SrlRoutingPolicy readRoutingPolicy(Reader& r);
// One member of a BGP container, group, neighbor or address family: false for a member it does
// not read (the caller skips it). The BGP container's own group and neighbor lists are not
// members here.
bool readBGPMember(Reader& r, SrlBGPConfig& out, std::string_view name);
bool readBGPGroupMember(Reader& r, SrlBGPGroup& g, std::string_view name);
bool readBGPNeighborMember(Reader& r, SrlBGPNeighbor& n, std::string_view name);
bool readAfiSafiMember(Reader& r, SrlAfiSafi& a, std::string_view name);

// The reply's root object, member by member with fn(r, name) (false: not read, then skipped);
// false when it is not JSON or a fault was met.
template <class Fn>
bool readRoot(std::string_view reply, Fn&& fn) {
  Reader r(reply);
  members(r, "reply", [&](std::string_view k) { return fn(r, k); });
  return r.finish();
}
// The "interface" list of a reply object.
std::optional<std::vector<DiscoveredInterface>> decodeInterfaces(std::string_view reply);

// ---- state collection ----
std::string srlIfaceKind(std::string_view name);
int64_t srlCount(std::string_view text);
std::pair<int64_t, std::string> srlUptime(std::string_view text);
std::string normalizeSRLSessionState(std::string_view text);
StringList ParseSRLPolicyBindings(const std::optional<SrlBGPConfig>& bgp);
StringList sortedUnique(StringList v);
// A whole number with surrounding white space allowed.
std::optional<int64_t> wholeNumber(std::string_view s);

// What the state collection takes from the BGP reply, read once; each nullopt when the reply
// does not decode for it (a member of the wrong type fails only the results that read it).
struct SrlBGPState {
  std::optional<std::vector<BGPNeighborState>> sessions;
  std::optional<std::map<std::string, StringList>> groups;  // group: its neighbors' addresses
  std::optional<StringList> configured;                     // neighbor addresses
  std::optional<StringList> bindings;                       // "scope|direction|policy"
};
SrlBGPState mapSRLBGPState(std::string_view reply);

// What the state collection takes from the network-instance reply, read once, failing apart
// like SrlBGPState.
struct SrlNetworkState {
  std::optional<StringList> vrfs;
  std::optional<std::vector<ObservedStaticRoute>> static_routes;
  std::optional<ObservedMPLS> mpls;
  std::optional<std::vector<ObservedIGP>> igp;
};
SrlNetworkState mapSRLNetworkInstances(std::string_view reply);

struct SrlObserved {
  StringList policies, prefix_lists;
  std::map<std::string, StringList> prefix_list_entries;
  StringList communities;
  std::map<std::string, StringList> community_members;
  StringList as_path_sets;
  std::map<std::string, StringList> as_path_members;
};
SrlObserved mapSRLObserved(const SrlRoutingPolicy& rp);
std::string srlPrefixKey(std::string_view prefix, std::string_view range);

// The state from the six replies (nullopt: the read gave no payload; an error text: it failed).
struct StateReplies {
  struct Reply {
    std::string error;                 // the read failed
    std::optional<std::string> json;   // nullopt or empty: no payload
  };
  Reply chassis, system, interfaces, network_instance, bgp, routing_policy;
};
void fillState(DeviceState& st, const StateReplies& r);

// ---- pulled configuration ----
std::optional<std::vector<DiscoveredPeerGroup>> mapSRLPeerGroups(const SrlBGPConfig* bgp);
std::optional<std::vector<DiscoveredNeighbor>> mapSRLDiscoveredNeighbors(const SrlBGPConfig* bgp);
StringList enabledFamilies(const std::vector<SrlAfiSafi>& afs);
std::pair<int64_t, int64_t> prefixLimits(const std::vector<SrlAfiSafi>& afs);
std::string identityValue(std::string_view text);
int64_t numOrZero(std::string_view text);
std::pair<int64_t, int64_t> parseMaskLengthRange(std::string_view text);
// Maps a whole-configuration reply (as received) into `out`; an error text when it does not
// decode ("" on success).
std::string fillPulledConfig(DiscoveredConfig& out, std::string_view reply);

// RFC 3339 local time with whole seconds and the zone offset ("Z" for UTC).
std::string nowRFC3339();

}  // namespace tarnwick::drivers::srlinux
