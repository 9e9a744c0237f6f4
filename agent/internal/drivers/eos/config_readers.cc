// Every running-configuration reader in one pass, and where their values go in the state.
#include <span>

#include "agent/internal/drivers/eos/readers.h"
#include "agent/internal/drivers/observed.h"

namespace tarnwick::drivers::eos {
namespace {

using nlohmann::json;

json list(std::span<const std::string_view> v) {
  json a(json::value_t::array);
  auto& arr = a.get_ref<json::array_t&>();
  arr.reserve(v.size());
  for (std::string_view s : v) arr.emplace_back(s);
  return a;
}

// Peer groups straight from the reader's views, in key order.
json groups(cli::TwoFormGroups&& r) {
  json::object_t o;
  std::move(r).Drain([&](std::string_view name, std::span<const std::string_view> m) {
    o.emplace_hint(o.end(), std::string(name), list(m));
  });
  return json(std::move(o));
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
  o[kObservedStaticRoutes] = MovedJSON(std::move(static_routes_).Take());
  o[kObservedFirewall] = MovedJSON(std::move(firewall_).Take());
  o[kObservedPrefixListEntries] = MovedJSON(std::move(prefix_entries_).Take());
  o[kObservedCommunityMembers] = MovedJSON(std::move(community_members_).Take());
  o[kObservedASPathMembers] = MovedJSON(std::move(as_path_members_).Take());
  o[kObservedMPLS] = MovedJSON(std::move(mpls_).Take());
  o[kObservedIGP] = MovedJSON(std::move(igp_).Take());
  o[kObservedCommunities] = MovedJSON(std::move(communities_).Take());
  o[kObservedLargeCommunities] = MovedJSON(std::move(large_communities_).Take());
  o[kObservedASPathSets] = MovedJSON(std::move(as_paths_).Take());
  o[kObservedPolicyBindings] = MovedJSON(std::move(bindings_).Take());
  o[kObservedBGPNeighborsConfigured] = MovedJSON(std::move(neighbors_).Take());
  o[kObservedVRFs] = MovedJSON(std::move(vrfs_).Take());
  o[kObservedSessionKnobs] = MovedJSON(std::move(knobs_).Take());
  std::vector<std::string> policies = std::move(policies_).Take();
  state.policy_names = policies;
  o[kObservedPolicies] = MovedJSON(std::move(policies));
  std::vector<std::string> prefix_lists = std::move(prefix_lists_).Take();
  state.prefix_lists = prefix_lists;
  o[kObservedPrefixLists] = MovedJSON(std::move(prefix_lists));
}

}  // namespace tarnwick::drivers::eos
