// The observed-configuration readers of collected state: one pass over the lines, each line
// handed to the readers its first character concerns, read by the hand-written matchers of the
// pattern table.
#include <algorithm>
#include <utility>

#include "agent/internal/base/text.h"
#include "agent/internal/bgpcanon/bgpcanon.h"
#include "agent/internal/drivers/frr/internal.h"
#include "agent/internal/drivers/frr/readers.h"
#include "agent/internal/drivers/textread/textread.h"
#include "agent/internal/prefixcanon/prefixcanon.h"

namespace tarnwick::drivers::frr {
namespace {

using detail::Groups;
using detail::WordInt;
using detail::IsBlank;

// Distinct texts made by the reader (not views of the configuration), in first-seen order: kept
// in the list they are taken as, the slots holding their indexes.
class ComposedFirstSeen {
 public:
  // The text of the pieces joined, kept when it is new.
  template <class... Pieces>
  void Add(const Pieces&... pieces) {
    std::string s;
    s.reserve((std::string_view(pieces).size() + ...));
    (s.append(pieces), ...);
    if (s.empty()) return;
    slots_.Reserve(list_.size());
    const auto h = static_cast<uint32_t>(textread::HashViews::Of(std::string_view(s)));
    textread::IndexSlots::Slot& slot = slots_.Probe(h, [&](uint32_t i) { return textread::SameView(list_[i], s); });
    if (slot.index != textread::IndexSlots::kNone) return;
    slot = {static_cast<uint32_t>(list_.size()), h};
    list_.push_back(std::move(s));
  }
  std::vector<std::string> Take() {
    slots_ = {};
    return std::move(list_);
  }

 private:
  textread::IndexSlots slots_;
  std::vector<std::string> list_;
};

// Names taken sorted and distinct at the end.
class SortedNames {
 public:
  void Add(std::string_view name) {
    if (!name.empty()) names_.push_back(name);
  }
  static std::vector<std::string> SortedUnique(const std::vector<std::string_view>& v) {
    std::vector<std::string> out;
    for (uint32_t i : textread::ByteOrder(v)) {
      if (out.empty() || !textread::SameView(out.back(), v[i])) out.emplace_back(v[i]);
    }
    return out;
  }
  std::vector<std::string> Take() { return SortedUnique(names_); }

 private:
  std::vector<std::string_view> names_;
};

// The names of one kind of list (first seen first) and the members read for each (taken sorted by
// name), under one index: a line that names a list usually gives its member under the same name.
class ListsAndMembers {
 public:
  static constexpr uint32_t kNone = textread::Distinct<std::string_view>::kNone;

  // Adds a list name (not empty): its index.
  uint32_t Name(std::string_view name) {
    const uint32_t i = key(name);
    if (!entries_[i].named) {
      entries_[i].named = true;
      names_in_order_.push_back(i);
    }
    return i;
  }
  // Adds a member of list `name` (both not empty), distinct per list; `at` is the index that
  // Name gave for this line or kNone.
  void Member(uint32_t at, std::string_view name, std::string member) {
    entries_[at != kNone && textread::SameView(keys_.keys()[at], name) ? at : key(name)].members.Add(std::move(member));
  }

  // The names and the members; the lists are left empty.
  void Take(std::vector<std::string>& names, MemberMap& members) {
    names.reserve(names_in_order_.size());
    for (uint32_t i : names_in_order_) names.emplace_back(keys_.keys()[i]);
    std::vector<std::string_view> keys;
    std::vector<uint32_t> at;
    keys.reserve(entries_.size());
    at.reserve(entries_.size());
    for (uint32_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].members.empty()) continue;
      keys.push_back(keys_.keys()[i]);
      at.push_back(i);
    }
    for (uint32_t k : textread::ByteOrder(keys)) {
      members.emplace_hint(members.end(), std::string(keys[k]), entries_[at[k]].members.Take());
    }
    *this = {};
  }

 private:
  struct Entry {
    bool named = false;
    textread::MemberList members;
  };
  uint32_t key(std::string_view k) {
    auto [i, made] = keys_.Insert(k);
    if (made) entries_.emplace_back();
    return i;
  }
  textread::Distinct<std::string_view> keys_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> names_in_order_;
};

std::string_view stripQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// `s` from `i` (at most its size) on, without the bounds check of substr.
std::string_view after(std::string_view s, size_t i) { return std::string_view(s.data() + i, s.size() - i); }

// base::TrimSpace, with no call for a text that ends in printable ASCII on both sides (none of it
// white space).
std::string_view trimSpace(std::string_view s) {
  auto printable = [](char c) { return c > ' ' && c < 0x7f; };
  if (!s.empty() && printable(s.front()) && printable(s.back())) return s;
  return base::TrimSpace(s);
}

bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

bool asciiText(std::string_view s) {
  unsigned char high = 0;
  for (char c : s) high |= static_cast<unsigned char>(c);
  return high < 0x80;
}

// The state of one pass. Every reader keeps its own state: which of them sees a line is chosen
// by the line's first character, and each then reads it as it would alone.
class Scanner {
 public:
  explicit Scanner(std::string_view config) : ascii_(asciiText(config)) {}

  void Line(std::string_view raw) {
    const std::string_view trimmed = detail::TrimBlanks(raw);
    if (trimmed.empty()) return;
    const bool indented = detail::Indented(raw);
    // A statement at the first column ends an interface block and the LDP block.
    if (!indented && !Is(trimmed, "!")) {
      if (raw.front() != 'i' || !StartsWith(raw, "interface ")) iface_ = {};
      if (in_ldp_ && !Is(raw, "mpls ldp") && !StartsWith(raw, "segment-routing") && !StartsWith(raw, "mpls label bind")) {
        in_ldp_ = false;
      }
    }
    switch (trimmed.front()) {
      case 'i':
        if (StartsWith(raw, "interface ")) iface_ = detail::TrimBlanks(after(raw, 10));
        if (in_ldp_ && StartsWith(trimmed, "interface ")) mpls_interfaces_.push_back(detail::TrimBlanks(after(trimmed, 10)));
        if (indented && !iface_.empty()) interfaceIGP(trimmed);
        if (StartsWith(trimmed, "ip route ") || StartsWith(trimmed, "ipv6 route ")) staticRoute(raw);
        if (StartsWith(raw, "ip prefix-list") || StartsWith(raw, "ipv6 prefix-list")) prefixListLine(raw);
        break;
      case 'r':
        if (StartsWith(raw, "router ospf") || StartsWith(raw, "router isis")) routerIGP(raw, trimmed);
        if (StartsWith(raw, "route-map")) cfgName(kPatRouteMapName, raw, policies_);
        break;
      case 'm':
        if (Is(raw, "mpls ldp")) {
          mpls_protocols_.emplace_back("ldp");
          in_ldp_ = true;
        } else if (StartsWith(raw, "mpls label bind")) {
          mpls_protocols_.emplace_back("mpls");
        }
        break;
      case 's':
        if (StartsWith(raw, "segment-routing")) mpls_protocols_.emplace_back("segment-routing");
        break;
      case 'v':
        if (StartsWith(raw, "vrf ")) {
          Groups g;
          if (match(kPatStaticVRF, withoutTrailingBlanks(raw), g)) vrf_ = g[1];
          if (match(kPatVRF, raw, g)) vrfs_.Add(g[1]);
        }
        break;
      case 'e':
        if (Is(trimmed, "exit-vrf")) vrf_ = {};
        break;
      case 'n':
        if (std::string_view keyword = neighborKeyword(raw); !keyword.empty()) neighborLine(raw, keyword);
        break;
      case 'a':
        if (Is(detail::FirstWord(trimmed), "address-family")) addressFamily(raw);
        break;
      case 'b':
        if (Is(detail::FirstWord(trimmed), "bgp")) bgpListLine(raw, trimmed);
        break;
      default:
        break;
    }
  }

  ObservedFrr Finish() {
    ObservedFrr o;
    communities_.Take(o.communities, o.community_members);
    o.large_communities = large_communities_.Take();
    as_paths_.Take(o.as_path_sets, o.as_path_members);
    o.policy_bindings = bindings_.Take();
    for (uint32_t i : textread::ByteOrder(group_names_.keys())) {
      o.bgp_groups.emplace_hint(o.bgp_groups.end(), group_names_.keys()[i], SortedNames::SortedUnique(group_members_[i]));
    }
    o.bgp_neighbors_configured = neighbors_.Take();
    o.vrfs = vrfs_.Take();
    o.static_routes = SortedDistinctStaticRoutes(std::move(routes_));
    o.mpls = NormalizeObservedMPLS(std::vector<std::string>(mpls_protocols_.begin(), mpls_protocols_.end()),
                                   std::vector<std::string>(mpls_interfaces_.begin(), mpls_interfaces_.end()));
    const std::vector<std::string_view> none;
    for (ObservedIGP& igp : igps_) {
      const std::vector<std::string_view>* from = &ospf6_ifaces_;
      if (igp.protocol == "isis") {
        const uint32_t k = isis_names_.Find(igp.instance);
        from = k == isis_names_.kNone ? &none : &isis_ifaces_[k];
      } else if (igp.protocol == "ospf") {
        from = &ospf_ifaces_;
      }
      igp.interfaces.assign(from->begin(), from->end());
    }
    o.igp = NormalizeObservedIGPs(std::move(igps_));
    prefix_lists_.Take(o.prefix_lists, o.prefix_list_entries);
    o.session_knobs = knobs_.Take();
    o.policies = policies_.Take();
    return o;
  }

 private:
  // Every caller hands in groups that are all empty (a fresh Groups, or one that only a match of
  // the same groups has filled).
  bool match(FrrPatternID id, std::string_view line, Groups& g) const {
    return ascii_ ? detail::MatchASCIIFresh(id, line, g) : detail::MatchPattern(id, line, g);
  }

  static std::string_view withoutTrailingBlanks(std::string_view raw) {
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\r')) raw.remove_suffix(1);
    return raw;
  }

  void cfgName(FrrPatternID id, std::string_view line, textread::FirstSeen& into, bool strip = false) {
    if (Groups g; match(id, line, g)) into.Add(strip ? stripQuotes(g[1]) : g[1]);
  }

  // The text after "neighbor NAME " when `raw` begins so (blanks first as "\s" takes them), where
  // the neighbour patterns all continue with their keyword; "" otherwise.
  static std::string_view neighborKeyword(std::string_view raw) {
    size_t i = 0;
    while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\f' || raw[i] == '\r')) ++i;
    if (!StartsWith(after(raw, i), "neighbor ")) return {};
    const size_t j = RunEnd(raw, i + 9, ' ');
    if (j == i + 9 || j >= raw.size() || raw[j] != ' ') return {};
    return after(raw, j + 1);
  }

  void neighborLine(std::string_view raw, std::string_view keyword) {
    Groups g;
    // Most neighbour lines carry other keywords: the first byte tells which of these it may be.
    const char first = keyword.front();
    if (first == 'p' && StartsWith(keyword, "peer-group")) {
      // A line is a member or a declaration, never both; members are the many.
      if (match(kPatPeerGroupMember, raw, g)) {
        group_members_[group(g[2])].push_back(g[1]);
      } else if (match(kPatPeerGroupDecl, raw, g)) {
        group(g[1]);
      }
    } else if (first != 'r' && first != 'd') {
      return;
    } else if (StartsWith(keyword, "remote-as")) {
      if (match(kPatNeighborRemoteAs, raw, g)) neighbors_.Add(g[1]);
    } else if (StartsWith(keyword, "route-map ")) {
      if (match(kPatPolicyBinding, raw, g)) {
        bindings_.Add(g[1], std::string_view(Is(g[3], "in") ? "|import|" : "|export|"), g[2]);
      }
    } else if (StartsWith(keyword, "default-originate") && !family_.empty()) {
      if (match(kPatDefaultOriginate, raw, g)) {
        knobs_.Add(g[1], std::string_view("/"), family_, std::string_view("|default-originate"));
      }
    }
  }

  // The index of a peer group, made when new.
  uint32_t group(std::string_view name) {
    auto [index, made] = group_names_.Insert(name);
    if (made) group_members_.emplace_back();
    return index;
  }

  void addressFamily(std::string_view raw) {
    if (Groups g; match(kPatAddressFamily, raw, g)) family_ = contains(g[1], "6") ? "ipv6" : "ipv4";
  }

  // The index of the name pattern `id` finds, added to `into`; kNone when it finds none.
  uint32_t listName(FrrPatternID id, std::string_view line, ListsAndMembers& into, bool strip) {
    Groups g;
    if (!match(id, line, g)) return ListsAndMembers::kNone;
    return named(into, strip ? stripQuotes(g[1]) : g[1]);
  }
  // The index of list `name` in `into`, kNone for no name.
  static uint32_t named(ListsAndMembers& into, std::string_view name) {
    return name.empty() ? ListsAndMembers::kNone : into.Name(name);
  }

  void bgpListLine(std::string_view raw, std::string_view trimmed) {
    Groups g;
    uint32_t at = ListsAndMembers::kNone;
    if (StartsWith(trimmed, "bgp community-list")) {
      at = listName(kPatCommunityName, raw, communities_, true);
    } else if (StartsWith(trimmed, "bgp large-community-list")) {
      cfgName(kPatLargeCommunityName, raw, large_communities_, true);
    } else if (StartsWith(trimmed, "bgp as-path access-list")) {
      // A member line names its list as pattern 8 does: the same run after the same words.
      if (!StartsWith(raw, "bgp ") || !match(kPatAsPathMember, raw, g)) {
        listName(kPatAsPathName, raw, as_paths_, true);
        return;
      }
      at = named(as_paths_, stripQuotes(g[1]));
      const std::string_view member = trimSpace(g[2]);
      if (!g[1].empty() && !member.empty()) as_paths_.Member(at, g[1], std::string(member));
      return;
    } else {
      return;
    }
    if (StartsWith(raw, "bgp ") && match(kPatCommunityMember, raw, g)) {
      std::string member = canonicalCommunity(trimSpace(g[2]));
      if (!g[1].empty() && !member.empty()) communities_.Member(at, g[1], std::move(member));
    }
  }

  void prefixListLine(std::string_view raw) {
    // An entry line names its list as pattern 11 does: the same run after the same words.
    Groups g;
    if (!match(kPatPrefixListEntry, raw, g)) {
      listName(kPatPrefixListName, raw, prefix_lists_, false);
      return;
    }
    const uint32_t at = named(prefix_lists_, g[1]);
    // "ge" and "le" are often absent: no bound to read.
    std::string key = prefixcanon::Key(g[2], g[3].empty() ? 0 : WordInt(g[3]), g[4].empty() ? 0 : WordInt(g[4]));
    if (!g[1].empty() && !key.empty()) prefix_lists_.Member(at, g[1], std::move(key));
  }

  void staticRoute(std::string_view raw) {
    const std::string_view line = withoutTrailingBlanks(raw);
    Groups g;
    if (!match(kPatStaticRoute, line, g)) return;
    std::string prefix = CanonicalPrefix(g[2]);
    if (prefix.empty()) return;
    // "vrf V" among the words after the next hop names the route's VRF (the last one does).
    std::string_view vrf = vrf_, before;
    for (std::string_view rest = g[4]; !rest.empty();) {
      size_t i = 0;
      while (i < rest.size() && IsBlank(rest[i])) ++i;
      size_t j = i;
      while (j < rest.size() && !IsBlank(rest[j])) ++j;
      if (j == i) break;
      const std::string_view word = rest.substr(i, j - i);
      if (Is(before, "vrf")) vrf = word;
      before = word;
      rest.remove_prefix(j);
    }
    ObservedStaticRoute& r = routes_.emplace_back();
    r.vrf = vrf;
    r.prefix = std::move(prefix);
    const std::string_view hop = g[3];
    if (Is(hop, "blackhole") || base::EqualFold(hop, "Null0")) {
      r.type = "discard";
    } else if (Is(hop, "reject")) {
      r.type = "reject";
    } else {
      r.next_hop = std::string(hop);
      r.type = base::ParseIP(hop) ? "address" : "interface";
    }
  }

  void routerIGP(std::string_view raw, std::string_view trimmed) {
    // The second and third words after "router".
    std::string_view w[4];
    size_t n = 0;
    for (std::string_view rest = trimmed; n < 4;) {
      size_t i = 0;
      while (i < rest.size() && IsBlank(rest[i])) ++i;
      size_t j = i;
      while (j < rest.size() && !IsBlank(rest[j])) ++j;
      if (j == i) break;
      w[n++] = rest.substr(i, j - i);
      rest.remove_prefix(j);
    }
    if (StartsWith(raw, "router ospf6")) {
      igps_.push_back({"ospfv3", n >= 4 && Is(w[2], "vrf") ? std::string(w[3]) : "", {}});
    } else if (StartsWith(raw, "router ospf")) {
      igps_.push_back({"ospf", n >= 4 && Is(w[2], "vrf") ? std::string(w[3]) : "", {}});
    } else {
      igps_.push_back({"isis", n >= 3 ? std::string(w[2]) : "", {}});
    }
  }

  void interfaceIGP(std::string_view trimmed) {
    if (StartsWith(trimmed, "ip ospf ")) {
      ospf_ifaces_.push_back(iface_);
    } else if (StartsWith(trimmed, "ipv6 ospf6 ")) {
      ospf6_ifaces_.push_back(iface_);
    } else if (StartsWith(trimmed, "ip router isis")) {
      std::vector<std::string_view> w = detail::Words(trimmed);
      auto [index, made] = isis_names_.Insert(w.size() >= 4 ? w[3] : std::string_view());
      if (made) isis_ifaces_.emplace_back();
      isis_ifaces_[index].push_back(iface_);
    }
  }

  const bool ascii_;
  textread::FirstSeen large_communities_, policies_;
  ListsAndMembers communities_, as_paths_, prefix_lists_;  // community members include large lists
  ComposedFirstSeen bindings_, knobs_;
  textread::Distinct<std::string_view> group_names_;  // also groups without members
  std::vector<std::vector<std::string_view>> group_members_;
  SortedNames neighbors_, vrfs_;
  std::string_view family_;
  std::string_view vrf_;
  std::vector<ObservedStaticRoute> routes_;
  bool in_ldp_ = false;
  std::vector<std::string_view> mpls_protocols_, mpls_interfaces_;
  std::string_view iface_;
  std::vector<ObservedIGP> igps_;
  std::vector<std::string_view> ospf_ifaces_, ospf6_ifaces_;
  textread::Distinct<std::string_view> isis_names_;
  std::vector<std::vector<std::string_view>> isis_ifaces_;
};

}  // namespace

std::string canonicalCommunity(std::string_view text) { return bgpcanon::Community(text); }

ObservedFrr ReadObservedFrr(std::string_view config) {
  Scanner s(config);
  ForEachLineBlocks(config, [&](std::string_view line) { s.Line(line); });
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

namespace {

// One expression at the start of one line.
bool matchLine(const re2::RE2& re, std::string_view line, Groups& g) { return detail::MatchExpression(re, line, g); }

std::string sameText(std::string_view s) { return std::string(s); }

}  // namespace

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
    if (StartsWith(line, "FRRouting")) return std::string(base::TrimSpace(line));
  }
  return "";
}

}  // namespace tarnwick::drivers::frr
