// Every running-configuration reader in one pass, and where their values go in the state.
#include <span>

#include "agent/internal/drivers/eos/readers.h"

namespace tarnwick::drivers::eos {
namespace {

// JSON values that take over the readers' strings instead of copying them. Objects are filled in
// key order, each key placed at the end.
using nlohmann::json;

json list(std::vector<std::string>&& v) {
  json a(json::value_t::array);
  auto& arr = a.get_ref<json::array_t&>();
  arr.reserve(v.size());
  for (std::string& s : v) arr.emplace_back(std::move(s));
  return a;
}

class Object {
 public:
  Object& Put(std::string_view key, json v) {
    o_.emplace_hint(o_.end(), std::string(key), std::move(v));
    return *this;
  }
  json Take() { return json(std::move(o_)); }

 private:
  json::object_t o_;
};

json list(std::span<const std::string_view> v) {
  json a(json::value_t::array);
  auto& arr = a.get_ref<json::array_t&>();
  arr.reserve(v.size());
  for (std::string_view s : v) arr.emplace_back(s);
  return a;
}

json members(MemberMap&& m) {
  json::object_t o;
  while (!m.empty()) {
    auto node = m.extract(m.begin());
    o.emplace_hint(o.end(), std::move(node.key()), list(std::move(node.mapped())));
  }
  return json(std::move(o));
}

// Peer groups straight from the reader's views, in key order.
json groups(cli::TwoFormGroups&& r) {
  json::object_t o;
  std::move(r).Drain([&](std::string_view name, std::span<const std::string_view> m) {
    o.emplace_hint(o.end(), std::string(name), list(m));
  });
  return json(std::move(o));
}

template <class T, class Fn>
json records(std::vector<T>&& v, Fn&& one) {
  json a(json::value_t::array);
  auto& arr = a.get_ref<json::array_t&>();
  arr.reserve(v.size());
  for (T& r : v) arr.push_back(one(r));
  return a;
}

json firewall(ObservedFirewall&& fw) {
  return Object()
      .Put("bindings", records(std::move(fw.bindings),
                               [](ObservedBinding& b) {
                                 return Object()
                                     .Put("direction", std::move(b.direction))
                                     .Put("interface", std::move(b.interface))
                                     .Put("policy", std::move(b.policy))
                                     .Take();
                               }))
      .Put("policies", records(std::move(fw.policies),
                               [](ObservedFilter& f) {
                                 return Object().Put("family", std::move(f.family)).Put("name", std::move(f.name)).Take();
                               }))
      .Take();
}

json staticRoutes(std::vector<ObservedStaticRoute>&& routes) {
  return records(std::move(routes), [](ObservedStaticRoute& r) {
    return Object()
        .Put("next_hop", std::move(r.next_hop))
        .Put("prefix", std::move(r.prefix))
        .Put("type", std::move(r.type))
        .Put("vrf", std::move(r.vrf))
        .Take();
  });
}

json mpls(ObservedMPLS&& m) {
  return Object().Put("interfaces", list(std::move(m.interfaces))).Put("protocols", list(std::move(m.protocols))).Take();
}

json igp(std::vector<ObservedIGP>&& v) {
  return records(std::move(v), [](ObservedIGP& r) {
    return Object()
        .Put("instance", std::move(r.instance))
        .Put("interfaces", list(std::move(r.interfaces)))
        .Put("protocol", std::move(r.protocol))
        .Take();
  });
}

}  // namespace

ConfigReaders::ConfigReaders()
    : policies_(Pattern(14)),
      prefix_lists_(Pattern(13)),
      communities_(Pattern(9), cli::kStripQuotes),
      large_communities_(Pattern(10), cli::kStripQuotes),
      as_paths_(Pattern(11), cli::kStripQuotes),
      neighbors_(Pattern(3), cli::kSorted),
      vrfs_(Pattern(20), cli::kSorted),
      groups_(Pattern(1), Pattern(2)),
      bindings_(Pattern(12)),
      knobs_(Pattern(17), Pattern(18)),
      community_members_(Pattern(7), canonicalCommunity),
      as_path_members_(Pattern(8), cli::Unchanged),
      firewall_(Pattern(4), Pattern(5), Pattern(6)) {}

// Every neighbour pattern reads "neighbor", a word, one blank and then its keyword: the
// keyword's first letter tells which readers can match ("peer group", "remote-as" and
// "route-map", "default-originate").
void ConfigReaders::neighborLine(const cli::Line& l) {
  const std::string_view b = l.body;
  if (!b.starts_with("neighbor ")) return;
  size_t i = 9;
  while (i < b.size() && !cli::Scan::Space(b[i])) ++i;
  if (i == 9 || i + 1 >= b.size() || b[i] != ' ') return;
  switch (b[i + 1]) {
    case 'p':
      groups_.Line(l);
      break;
    case 'r':
      neighbors_.Line(l);
      bindings_.Line(l);
      break;
    case 'd':
      knobs_.Line(l);
      break;
    default:
      break;
  }
}

void ConfigReaders::Read(std::string_view text) {
  // Each reader sees the lines it can match or whose block it tracks: by the first character of
  // the line after the blanks the patterns skip ("^\s*"), and every top-level line (which ends
  // an interface or prefix-list block). The MPLS and IGP readers test the trimmed line, which
  // differs from that one only by a leading "\v". No reader does anything with a blank line.
  cli::ForEachLine(text, [&](const cli::Line& l) {
    if (l.blank()) return;
    const bool top = !l.indented;
    const char b = l.body.empty() ? '\0' : l.body[0];
    const char t = l.trimmed[0];
    switch (b) {
      case 'n':
        neighborLine(l);
        break;
      case 'i':
        prefix_lists_.Line(l);
        communities_.Line(l);
        large_communities_.Line(l);
        as_paths_.Line(l);
        community_members_.Line(l);
        as_path_members_.Line(l);
        static_routes_.Line(l);
        break;
      case 'r':
        policies_.Line(l);
        break;
      case 'a':
        knobs_.Line(l);
        break;
      case 'v':
        vrfs_.Line(l);
        break;
      default:
        break;
    }
    if (top || b == 's') prefix_entries_.Line(l);
    if (top || b == 'i') firewall_.Line(l);
    if (top || t == 's' || t == 'm') mpls_.Line(l);
    if (top || t == 'i' || t == 'o') igp_.Line(l);
  });
}

void ConfigReaders::Store(DeviceState& state) && {
  // Each reader's values are freed as soon as they are stored; the values that grow most when
  // made JSON go first, while little else has been built.
  auto& o = state.observed_config;
  o[kObservedBGPGroups] = groups(std::move(groups_));
  o[kObservedStaticRoutes] = staticRoutes(std::move(static_routes_).Take());
  o[kObservedFirewall] = firewall(std::move(firewall_).Take());
  o[kObservedPrefixListEntries] = members(std::move(prefix_entries_).Take());
  o[kObservedCommunityMembers] = members(std::move(community_members_).Take());
  o[kObservedASPathMembers] = members(std::move(as_path_members_).Take());
  o[kObservedMPLS] = mpls(std::move(mpls_).Take());
  o[kObservedIGP] = igp(std::move(igp_).Take());
  o[kObservedCommunities] = list(std::move(communities_).Take());
  o[kObservedLargeCommunities] = list(std::move(large_communities_).Take());
  o[kObservedASPathSets] = list(std::move(as_paths_).Take());
  o[kObservedPolicyBindings] = list(std::move(bindings_).Take());
  o[kObservedBGPNeighborsConfigured] = list(std::move(neighbors_).Take());
  o[kObservedVRFs] = list(std::move(vrfs_).Take());
  o[kObservedSessionKnobs] = list(std::move(knobs_).Take());
  std::vector<std::string> policies = std::move(policies_).Take();
  state.policy_names = policies;
  o[kObservedPolicies] = list(std::move(policies));
  std::vector<std::string> prefix_lists = std::move(prefix_lists_).Take();
  state.prefix_lists = prefix_lists;
  o[kObservedPrefixLists] = list(std::move(prefix_lists));
}

}  // namespace tarnwick::drivers::eos
