// The collectors of the set-format readers: each takes the lines of its domain as the one pass of
// ReadSetConfig (set_readers.cc) meets them, keeping views into the text, and hands over its value
// at the end. The words of a line are those after "set" (SetLine).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/internal/drivers/junos/readers.h"
#include "agent/internal/drivers/junos/set_lines.h"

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

// A hash of several views, for sets keyed by words of the text: words are short, so eight bytes
// at a time with a multiply-and-fold mix.
struct ViewsHash {
  static uint64_t Mix(uint64_t h) {
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    return h ^ (h >> 32);
  }
  static uint64_t One(uint64_t h, std::string_view v) {
    const char* p = v.data();
    size_t n = v.size();
    h ^= n * 0x9e3779b97f4a7c15ull;
    while (n >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      h = Mix(h ^ w);
      p += 8;
      n -= 8;
    }
    if (n > 0) {
      uint64_t w = 0;
      std::memcpy(&w, p, n);
      h = Mix(h ^ w);
    }
    return h;
  }
  template <class... V>
  static size_t Of(V... v) {
    uint64_t h = 0x243f6a8885a308d3ull;
    ((h = One(h, v)), ...);
    return static_cast<size_t>(Mix(h));
  }
};

// The distinct keys met so far, in first-seen order: an open-addressing table of indexes into
// them (no node per key, so one pass over a large configuration stays in cache).
template <class Key, class Hash>
class FirstSeen {
 public:
  // Adds `k`; its index among the distinct keys, and whether it is new.
  std::pair<uint32_t, bool> Insert(const Key& k) {
    // Junos writes the lines of one object together: the key of the line before comes again often.
    if (last_ != kEmpty && keys_[last_] == k) return {last_, false};
    if ((keys_.size() + 1) * 2 > slots_.size()) grow();
    const size_t h = Hash{}(k);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.index == kEmpty) {
        s = Slot{static_cast<uint32_t>(keys_.size()), static_cast<uint32_t>(h)};
        keys_.push_back(k);
        last_ = s.index;
        return {s.index, true};
      }
      if (s.hash == static_cast<uint32_t>(h) && keys_[s.index] == k) {
        last_ = s.index;
        return {s.index, false};
      }
    }
  }
  // The index of `k` among the keys, or kNone.
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t Find(const Key& k) const {
    if (keys_.empty()) return kNone;
    const size_t h = Hash{}(k);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.index == kEmpty) return kNone;
      if (s.hash == static_cast<uint32_t>(h) && keys_[s.index] == k) return s.index;
    }
  }
  const std::vector<Key>& keys() const { return keys_; }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint32_t index = kEmpty;
    uint32_t hash = 0;
  };
  void grow() {
    std::vector<Slot> slots(std::max<size_t>(16, slots_.size() * 2));
    mask_ = slots.size() - 1;
    for (uint32_t idx = 0; idx < keys_.size(); ++idx) {
      const size_t h = Hash{}(keys_[idx]);
      size_t i = h & mask_;
      while (slots[i].index != kEmpty) i = (i + 1) & mask_;
      slots[i] = Slot{idx, static_cast<uint32_t>(h)};
    }
    slots_ = std::move(slots);
  }
  std::vector<Slot> slots_;
  std::vector<Key> keys_;
  size_t mask_ = 0;
  uint32_t last_ = kEmpty;  // the key found or added last
};

struct ViewHash {
  size_t operator()(std::string_view v) const { return ViewsHash::Of(v); }
};
using ViewPair = std::pair<std::string_view, std::string_view>;
struct ViewPairHash {
  size_t operator()(const ViewPair& p) const { return ViewsHash::Of(p.first, p.second); }
};

// Names, each once, in first-seen order.
class NameCollector {
 public:
  void Add(std::string_view name) {
    if (!name.empty()) seen_.Insert(name);
  }
  std::vector<std::string> Take() const { return {seen_.keys().begin(), seen_.keys().end()}; }
  // The same names sorted ascending.
  std::vector<std::string> TakeSorted() const;

 private:
  FirstSeen<std::string_view, ViewHash> seen_;
};

// Name -> members, each member once per name, in first-seen order.
class MemberCollector {
 public:
  void Add(std::string_view name, std::string member);
  MemberMap Take();

 private:
  struct Entry {
    std::vector<std::string> members;
    // Made once the list is long enough that a scan of it costs more.
    std::unique_ptr<std::unordered_set<std::string>> seen;
  };
  FirstSeen<std::string_view, ViewHash> names_;
  std::vector<Entry> entries_;  // by the name's index
};

// "firewall": filters of "set firewall ..." and their bindings from "set interfaces ...".
class FirewallCollector {
 public:
  void Firewall(const SetLine& l);
  void Interfaces(const SetLine& l);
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
  void Bgp(const SetLine& l);
  std::vector<std::string> Take();

 private:
  // {group or neighbour, direction, policy}.
  struct Key {
    std::string_view who, dir, policy;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return ViewsHash::Of(k.who, k.dir, k.policy); }
  };
  FirstSeen<Key, KeyHash> neighbour_level_;        // {neighbour, direction, policy}
  std::vector<std::string_view> neighbour_groups_;  // the group of each, by index
  std::vector<Key> other_groups_;                   // {group, direction, policy} of repeats elsewhere
  FirstSeen<Key, KeyHash> group_level_;            // {group, direction, policy}
};

// "bgp_groups" and "bgp_neighbors_configured".
class BgpGroupCollector {
 public:
  void Bgp(const SetLine& l);
  MemberMap TakeGroups();
  std::vector<std::string> TakeNeighbours() const { return neighbours_.TakeSorted(); }

 private:
  FirstSeen<std::string_view, ViewHash> groups_;
  FirstSeen<ViewPair, ViewPairHash> pairs_;  // {group, neighbour}
  NameCollector neighbours_;
};

// "static_routes", from "routing-options" of the main instance and of routing instances.
class StaticRouteCollector {
 public:
  // `i` is the word after "routing-options"; `vrf` the routing instance, empty for the main one.
  void RoutingOptions(const SetLine& l, size_t i, std::string_view vrf);
  std::vector<ObservedStaticRoute> Take();

 private:
  std::unordered_set<std::string> seen_;
  std::vector<ObservedStaticRoute> routes_;
};

// "mpls": protocols and interfaces.
class MPLSCollector {
 public:
  void Protocols(const SetLine& l);
  void InterfaceUnit(const SetLine& l);  // "interfaces I unit U family mpls"
  ObservedMPLS Take();

 private:
  ObservedMPLS m_;
};

// "igp": `i` is the word after "protocols"; `instance` empty for the main instance.
class IGPCollector {
 public:
  void Protocols(const SetLine& l, size_t i, std::string_view instance);
  std::vector<ObservedIGP> Take();

 private:
  // {protocol as written, instance} -> interfaces.
  std::map<std::pair<std::string_view, std::string_view>, std::unordered_set<std::string_view>> instances_;
};

}  // namespace tarnwick::drivers::junos::detail
