// The collectors of the set-format readers: each takes the lines of its domain as the one pass of
// ReadSetConfig (set_readers.cc) meets them, keeping views into the text, and hands over its value
// at the end. The words of a line are those after "set".
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/internal/drivers/junos/readers.h"
#include "agent/internal/drivers/textread/textread.h"

namespace tarnwick::drivers::junos::detail {

// Which values one pass reads (the others stay empty).
enum Want : unsigned {
  kWantFirewall = 1u << 0,
  kWantCommunityMembers = 1u << 1,
  kWantAsPathMembers = 1u << 2,
  kWantCommunities = 1u << 3,
  kWantAsPathSets = 1u << 4,
  kWantPolicyBindings = 1u << 5,
  kWantBgpGroups = 1u << 6,
  kWantBgpNeighbours = 1u << 7,
  kWantVRFs = 1u << 8,
  kWantStaticRoutes = 1u << 9,
  kWantMPLS = 1u << 10,
  kWantIGP = 1u << 11,
  kWantAll = (1u << 12) - 1,
};
SetConfigReadings ReadSetConfigFor(std::string_view set_text, unsigned want);

using textread::Fields;
using ViewPair = std::pair<std::string_view, std::string_view>;

// Calls fn(item) for each item of the value at word `i` of a set line: a bracketed list
// ("[ a b ]") or a single word. False (calling nothing) when there is no such word, or when a list
// is not closed on the line and `need_close` is set.
template <class Fn>
bool forEachListed(const Fields& l, size_t i, Fn&& fn, bool need_close = false) {
  std::string_view v = l.Value(i);
  if (v.empty()) return false;
  if (v.front() == '[' && v.back() != ']') {
    if (need_close) return false;
    for (std::string_view w : textread::Words(v.substr(1))) fn(w);
    return true;
  }
  textread::ForEachListed(v, fn);
  return true;
}

// "firewall": filters of "set firewall ..." and their bindings from "set interfaces ...".
class FirewallCollector {
 public:
  void Firewall(const Fields& l);
  void Interfaces(const Fields& l);
  ObservedFirewall Take();

 private:
  std::set<std::pair<bool, std::string_view>> seen_;  // {ipv6, name}
  ObservedFirewall fw_;
  std::vector<ObservedBinding> list_bindings_;  // after the single ones
};

// "policy_bindings": neighbour-level bindings first, then the group-level ones no neighbour of
// the group repeats.
class PolicyBindingCollector {
 public:
  void Bgp(const Fields& l);
  std::vector<std::string> Take();

 private:
  void addNeighbourBinding(std::string_view who, std::string_view group, std::string_view dir,
                           std::string_view policy);
  // {group or neighbour, direction, policy}.
  struct Key {
    std::string_view who, dir, policy;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return textread::HashViews::Of(k.who, k.dir, k.policy); }
  };
  // A neighbour's bindings (their order is neighbour_level_'s), scanned while they are few;
  // a neighbour's lines come together, so its index is the table's last key.
  struct Binding {
    std::string_view group, dir, policy;
  };
  textread::Distinct<std::string_view> neighbours_;
  std::vector<std::vector<Binding>> by_neighbour_;
  textread::Distinct<Key, KeyHash> many_;  // {neighbour, direction, policy} of neighbours with many
  std::vector<std::string_view> many_groups_;  // the group of each of many_
  std::vector<Key> neighbour_level_;       // {neighbour, direction, policy}, first-seen order
  std::vector<std::string_view> neighbour_groups_;  // the group of each
  std::vector<Key> other_groups_;  // {group, direction, policy} of a neighbour repeated in another group
  textread::Distinct<Key, KeyHash> group_level_;  // {group, direction, policy}
};

// "bgp_groups" and "bgp_neighbors_configured".
class BgpGroupCollector {
 public:
  void Bgp(const Fields& l);
  MemberMap TakeGroups();
  std::vector<std::string> TakeNeighbours() { return neighbours_.Take(); }

 private:
  textread::Distinct<std::string_view> groups_;
  textread::Distinct<ViewPair> pairs_;  // {group, neighbour}
  textread::DistinctSorted neighbours_;
};

// "static_routes", from "routing-options" of the main instance and of routing instances.
class StaticRouteCollector {
 public:
  // `i` is the word after "routing-options"; `vrf` the routing instance, empty for the main one.
  void RoutingOptions(const Fields& l, size_t i, std::string_view vrf);
  std::vector<ObservedStaticRoute> Take();

 private:
  std::unordered_set<std::string> seen_;
  std::vector<ObservedStaticRoute> routes_;
};

// "mpls": protocols and interfaces.
class MPLSCollector {
 public:
  void Protocols(const Fields& l);
  void InterfaceUnit(const Fields& l);  // "interfaces I unit U family mpls"
  ObservedMPLS Take();

 private:
  ObservedMPLS m_;
};

// "igp": `i` is the word after "protocols"; `instance` empty for the main instance.
class IGPCollector {
 public:
  void Protocols(const Fields& l, size_t i, std::string_view instance);
  std::vector<ObservedIGP> Take();

 private:
  textread::Distinct<ViewPair> instances_;                       // {protocol as written, instance}
  std::vector<textread::Distinct<std::string_view>> interfaces_;  // of each instance
};

}  // namespace tarnwick::drivers::junos::detail
