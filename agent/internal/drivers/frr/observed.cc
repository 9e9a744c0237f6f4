// The observed-configuration readers of collected state: one pass over the lines, each line
// handed to the readers its first word concerns.
#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>
#include <utility>

#include "agent/internal/base/text.h"
#include "agent/internal/bgpcanon/bgpcanon.h"
#include "agent/internal/drivers/frr/internal.h"
#include "agent/internal/drivers/frr/readers.h"
#include "agent/internal/drivers/textread/textread.h"
#include "agent/internal/prefixcanon/prefixcanon.h"

namespace tarnwick::drivers::frr {
namespace {

using detail::Indented;
using detail::IntOrZero;

// Groups of one match on one line: [0] the whole match, [1..] the groups ("" when not taking
// part). Views into the line.
using Groups = std::array<std::string_view, 5>;

bool matchLine(const re2::RE2& re, std::string_view line, Groups& g) {
  constexpr int kMax = static_cast<int>(std::tuple_size_v<Groups>);
  re2::StringPiece sub[kMax];
  const int n = std::min(kMax, re.NumberOfCapturingGroups() + 1);
  if (!re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), re2::RE2::ANCHOR_START, sub, n)) {
    return false;
  }
  g = {};
  for (int i = 0; i < n; ++i) {
    if (sub[i].data() != nullptr) g[i] = std::string_view(sub[i].data(), sub[i].size());
  }
  return true;
}

// Distinct texts made by the reader (not views of the configuration), in first-seen order.
class ComposedFirstSeen {
 public:
  void Add(std::string s) {
    if (!s.empty() && seen_.insert(s).second) list_.push_back(std::move(s));
  }
  std::vector<std::string> Take() { return std::move(list_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> list_;
};

std::vector<std::string> sortedUnique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

std::string_view stripQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

std::string sameText(std::string_view s) { return std::string(s); }

bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// The state of one pass.
class Scanner {
 public:
  void Line(std::string_view raw) {
    std::string_view trimmed = base::TrimSpace(raw);
    std::string_view first = detail::FirstWord(trimmed);
    igpLine(raw, trimmed);
    mplsLine(raw, trimmed);
    staticLine(raw);
    if (first == "neighbor") neighborLine(raw, trimmed);
    if (first == "address-family" || first == "neighbor") knobLine(raw, trimmed);
    if (first == "bgp") bgpListLine(raw, trimmed);
    if (raw.starts_with("route-map")) cfgName(kPatRouteMapName, raw, policies_);
    if (raw.starts_with("ip prefix-list") || raw.starts_with("ipv6 prefix-list")) prefixListLine(raw);
    if (raw.starts_with("vrf ")) {
      if (Groups g; matchLine(FrrPattern(kPatVRF), raw, g)) vrfs_.Add(g[1]);
    }
  }

  ObservedFrr Finish() {
    ObservedFrr o;
    o.communities = communities_.Take();
    o.large_communities = large_communities_.Take();
    o.as_path_sets = as_path_sets_.Take();
    o.policy_bindings = bindings_.Take();
    for (auto& [group, members] : groups_) members = sortedUnique(std::move(members));
    o.bgp_groups = std::move(groups_);
    o.bgp_neighbors_configured = neighbors_.Take();
    o.vrfs = vrfs_.Take();
    SortObservedStaticRoutes(routes_);
    o.static_routes = std::move(routes_);
    o.mpls = NormalizeObservedMPLS(std::move(mpls_protocols_), std::move(mpls_interfaces_));
    for (ObservedIGP& igp : igps_) {
      if (igp.protocol == "isis") igp.interfaces = isis_ifaces_[igp.instance];
      else if (igp.protocol == "ospf") igp.interfaces = ospf_ifaces_;
      else igp.interfaces = ospf6_ifaces_;
    }
    o.igp = NormalizeObservedIGPs(std::move(igps_));
    o.prefix_list_entries = prefix_entries_.Take();
    o.community_members = community_members_.Take();
    o.as_path_members = as_path_members_.Take();
    o.session_knobs = knobs_.Take();
    o.policies = policies_.Take();
    o.prefix_lists = prefix_lists_.Take();
    return o;
  }

 private:
  void cfgName(FrrPatternID id, std::string_view line, textread::FirstSeen& into, bool strip = false) {
    if (Groups g; matchLine(FrrPattern(id), line, g)) into.Add(strip ? stripQuotes(g[1]) : g[1]);
  }

  void neighborLine(std::string_view raw, std::string_view trimmed) {
    Groups g;
    if (contains(trimmed, " peer-group")) {
      if (matchLine(FrrPattern(kPatPeerGroupDecl), raw, g)) {
        groups_[std::string(g[1])];
      } else if (matchLine(FrrPattern(kPatPeerGroupMember), raw, g)) {
        groups_[std::string(g[2])].emplace_back(g[1]);
      }
    }
    if (contains(trimmed, " remote-as") && matchLine(FrrPattern(kPatNeighborRemoteAs), raw, g)) {
      neighbors_.Add(g[1]);
    }
    if (contains(trimmed, " route-map ") && matchLine(FrrPattern(kPatPolicyBinding), raw, g)) {
      bindings_.Add(std::string(g[1]) + "|" + (g[3] == "in" ? "import" : "export") + "|" + std::string(g[2]));
    }
  }

  void knobLine(std::string_view raw, std::string_view trimmed) {
    Groups g;
    if (trimmed.starts_with("address-family") && matchLine(FrrPattern(kPatAddressFamily), raw, g)) {
      family_ = contains(g[1], "6") ? "ipv6" : "ipv4";
      return;
    }
    if (!family_.empty() && contains(trimmed, " default-originate") &&
        matchLine(FrrPattern(kPatDefaultOriginate), raw, g)) {
      knobs_.Add(std::string(g[1]) + "/" + family_ + "|default-originate");
    }
  }

  void bgpListLine(std::string_view raw, std::string_view trimmed) {
    Groups g;
    if (trimmed.starts_with("bgp community-list")) {
      cfgName(kPatCommunityName, raw, communities_, true);
    } else if (trimmed.starts_with("bgp large-community-list")) {
      cfgName(kPatLargeCommunityName, raw, large_communities_, true);
    } else if (trimmed.starts_with("bgp as-path access-list")) {
      cfgName(kPatAsPathName, raw, as_path_sets_, true);
      if (raw.starts_with("bgp ") && matchLine(FrrPattern(kPatAsPathMember), raw, g)) {
        as_path_members_.Add(g[1], base::TrimSpace(g[2]));
      }
      return;
    } else {
      return;
    }
    if (raw.starts_with("bgp ") && matchLine(FrrPattern(kPatCommunityMember), raw, g)) {
      community_members_.AddOwned(g[1], canonicalCommunity(base::TrimSpace(g[2])));
    }
  }

  void prefixListLine(std::string_view raw) {
    cfgName(kPatPrefixListName, raw, prefix_lists_);
    Groups g;
    if (!matchLine(FrrPattern(kPatPrefixListEntry), raw, g)) return;
    prefix_entries_.AddOwned(g[1], prefixcanon::Key(g[2], IntOrZero(g[3]), IntOrZero(g[4])));
  }

  void staticLine(std::string_view raw) {
    std::string_view line = raw;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    Groups g;
    if (line.starts_with("vrf ") && matchLine(FrrPattern(kPatStaticVRF), line, g)) {
      vrf_ = std::string(g[1]);
      return;
    }
    std::string_view trimmed = base::TrimSpace(line);
    if (trimmed == "exit-vrf") {
      vrf_.clear();
      return;
    }
    if (!(trimmed.starts_with("ip route ") || trimmed.starts_with("ipv6 route "))) return;
    if (!matchLine(FrrPattern(kPatStaticRoute), line, g)) return;
    ObservedStaticRoute r{.vrf = vrf_};
    std::vector<std::string_view> rest = detail::Words(g[4]);
    for (size_t i = 0; i + 1 < rest.size(); ++i) {
      if (rest[i] == "vrf") r.vrf = std::string(rest[i + 1]);
    }
    r.prefix = CanonicalPrefix(g[2]);
    if (r.prefix.empty()) return;
    std::string_view hop = g[3];
    if (hop == "blackhole" || base::EqualFold(hop, "Null0")) {
      r.type = "discard";
    } else if (hop == "reject") {
      r.type = "reject";
    } else {
      r.next_hop = std::string(hop);
      r.type = base::ParseIP(hop) ? "address" : "interface";
    }
    if (route_keys_.insert(r.vrf + '\0' + r.prefix + '\0' + r.type + '\0' + r.next_hop).second) {
      routes_.push_back(std::move(r));
    }
  }

  void mplsLine(std::string_view raw, std::string_view trimmed) {
    if (raw == "mpls ldp") {
      mpls_protocols_.emplace_back("ldp");
      in_ldp_ = true;
    } else if (raw.starts_with("segment-routing")) {
      mpls_protocols_.emplace_back("segment-routing");
    } else if (raw.starts_with("mpls label bind")) {
      mpls_protocols_.emplace_back("mpls");
    } else if (!Indented(raw) && !trimmed.empty() && trimmed != "!") {
      in_ldp_ = false;
    } else if (in_ldp_ && trimmed.starts_with("interface ")) {
      mpls_interfaces_.emplace_back(base::TrimSpace(trimmed.substr(10)));
    }
  }

  void igpLine(std::string_view raw, std::string_view trimmed) {
    if (raw.starts_with("interface ")) {
      iface_ = std::string(base::TrimSpace(raw.substr(10)));
      return;
    }
    if (!Indented(raw) && !trimmed.empty() && trimmed != "!") iface_.clear();
    if (raw.starts_with("router ospf") || raw.starts_with("router isis")) {
      std::vector<std::string_view> w = detail::Words(trimmed);
      if (raw.starts_with("router ospf6")) {
        igps_.push_back({"ospfv3", w.size() >= 4 && w[2] == "vrf" ? std::string(w[3]) : "", {}});
      } else if (raw.starts_with("router ospf")) {
        igps_.push_back({"ospf", w.size() >= 4 && w[2] == "vrf" ? std::string(w[3]) : "", {}});
      } else {
        igps_.push_back({"isis", w.size() >= 3 ? std::string(w[2]) : "", {}});
      }
    }
    if (!Indented(raw) || iface_.empty()) return;
    if (trimmed.starts_with("ip ospf ")) {
      ospf_ifaces_.push_back(iface_);
    } else if (trimmed.starts_with("ipv6 ospf6 ")) {
      ospf6_ifaces_.push_back(iface_);
    } else if (trimmed.starts_with("ip router isis")) {
      std::vector<std::string_view> w = detail::Words(trimmed);
      isis_ifaces_[w.size() >= 4 ? std::string(w[3]) : ""].push_back(iface_);
    }
  }

  textread::FirstSeen communities_, large_communities_, as_path_sets_, policies_, prefix_lists_;
  ComposedFirstSeen bindings_, knobs_;
  MemberMap groups_;  // also groups without members
  textread::Members prefix_entries_, community_members_, as_path_members_;
  textread::DistinctSorted neighbors_, vrfs_;
  std::string family_;
  std::string vrf_;
  std::vector<ObservedStaticRoute> routes_;
  std::unordered_set<std::string> route_keys_;
  bool in_ldp_ = false;
  std::vector<std::string> mpls_protocols_, mpls_interfaces_;
  std::string iface_;
  std::vector<ObservedIGP> igps_;
  std::vector<std::string> ospf_ifaces_, ospf6_ifaces_;
  std::map<std::string, std::vector<std::string>> isis_ifaces_;
};

}  // namespace

std::string canonicalCommunity(std::string_view text) { return bgpcanon::Community(text); }

ObservedFrr ReadObservedFrr(std::string_view config) {
  Scanner s;
  if (base::TrimSpace(config).empty()) return s.Finish();
  for (std::string_view line : textread::Lines(config)) s.Line(line);
  return s.Finish();
}

std::map<std::string, nlohmann::json> ObservedFrr::ToObservedConfig() const {
  auto members = [](const MemberMap& m) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : m) j[k] = v;
    return j;
  };
  auto list = [](const auto& v) {
    nlohmann::json j = nlohmann::json::array();
    for (const auto& e : v) j.push_back(e);
    return j;
  };
  return {
      {kObservedCommunities, list(communities)},
      {kObservedLargeCommunities, list(large_communities)},
      {kObservedASPathSets, list(as_path_sets)},
      {kObservedPolicyBindings, list(policy_bindings)},
      {kObservedBGPGroups, members(bgp_groups)},
      {kObservedBGPNeighborsConfigured, list(bgp_neighbors_configured)},
      {kObservedVRFs, list(vrfs)},
      {kObservedStaticRoutes, list(static_routes)},
      {kObservedMPLS, nlohmann::json(mpls)},
      {kObservedIGP, list(igp)},
      {kObservedPrefixListEntries, members(prefix_list_entries)},
      {kObservedCommunityMembers, members(community_members)},
      {kObservedASPathMembers, members(as_path_members)},
      {kObservedSessionKnobs, list(session_knobs)},
      {kObservedPolicies, list(policies)},
      {kObservedPrefixLists, list(prefix_lists)},
  };
}

std::vector<std::string> uniqueObjectNamesFrr(const re2::RE2& re, std::string_view config) {
  textread::FirstSeen names;
  for (std::string_view line : textread::Lines(config)) {
    if (Groups g; matchLine(re, line, g)) names.Add(stripQuotes(g[1]));
  }
  return names.Take();
}

std::vector<std::string> uniqueCfgNamesFrr(const re2::RE2& re, std::string_view config) {
  textread::FirstSeen names;
  for (std::string_view line : textread::Lines(config)) {
    if (Groups g; matchLine(re, line, g)) names.Add(g[1]);
  }
  return names.Take();
}

MemberMap collectFrr(const re2::RE2& re, std::string_view config, MemberFn member) {
  textread::Members out;
  for (std::string_view line : textread::Lines(config)) {
    if (Groups g; matchLine(re, line, g)) out.AddOwned(g[1], member(base::TrimSpace(g[2])));
  }
  return out.Take();
}

std::vector<std::string> ParseFrrPolicyBindings(std::string_view c) { return ReadObservedFrr(c).policy_bindings; }
MemberMap ParseFrrBgpGroups(std::string_view c) { return ReadObservedFrr(c).bgp_groups; }
std::vector<std::string> ParseFrrBgpNeighborsConfigured(std::string_view c) {
  return ReadObservedFrr(c).bgp_neighbors_configured;
}
std::vector<std::string> ParseFrrVRFs(std::string_view c) { return ReadObservedFrr(c).vrfs; }
std::vector<ObservedStaticRoute> ParseFrrStaticRoutes(std::string_view c) { return ReadObservedFrr(c).static_routes; }
ObservedMPLS ParseFrrMPLS(std::string_view c) { return ReadObservedFrr(c).mpls; }
std::vector<ObservedIGP> ParseFrrIGP(std::string_view c) { return ReadObservedFrr(c).igp; }
MemberMap ParseFrrPrefixEntries(std::string_view c) { return ReadObservedFrr(c).prefix_list_entries; }
MemberMap ParseFrrAsPathMembers(std::string_view c) { return collectFrr(FrrPattern(kPatAsPathMember), c, sameText); }
std::vector<std::string> ParseFrrSessionKnobs(std::string_view c) { return ReadObservedFrr(c).session_knobs; }

std::string versionLine(std::string_view show_version) {
  for (std::string_view line : textread::Lines(show_version)) {
    if (line.starts_with("FRRouting")) return std::string(base::TrimSpace(line));
  }
  return "";
}

}  // namespace tarnwick::drivers::frr
