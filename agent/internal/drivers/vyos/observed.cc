// The observed-configuration readers of collected state: one pass over the dump's lines, each
// line handed only to the expressions its leading words concern.
#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <tuple>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "agent/internal/base/text.h"
#include "agent/internal/bgpcanon/bgpcanon.h"
#include "agent/internal/drivers/re2_groups.h"
#include "agent/internal/drivers/textread/textread.h"
#include "agent/internal/drivers/vyos/readers.h"
#include "agent/internal/prefixcanon/prefixcanon.h"

namespace tarnwick::drivers::vyos {
namespace {

// [0] the whole match, [1..] the groups ("" when not taking part); views into the line.
using Groups = std::array<std::string_view, 6>;

bool matchLine(const re2::RE2& re, std::string_view line, Groups& g) { return MatchGroups(re, line, g); }

bool has(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// RE2's "\s".
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The group of "(\S+)" at the start of `rest`: the run of non-blanks ("" when none).
std::string_view word(std::string_view rest) {
  size_t i = 0;
  while (i < rest.size() && !isSpace(rest[i])) ++i;
  return rest.substr(0, i);
}

// The group of "'?([^'\s]+)'?" at the start of `rest` when nothing has to follow it: one
// optional quote, then the run of characters that are neither quotes nor blanks.
std::string_view quotedWord(std::string_view rest) {
  if (!rest.empty() && rest.front() == '\'') rest.remove_prefix(1);
  size_t i = 0;
  while (i < rest.size() && rest[i] != '\'' && !isSpace(rest[i])) ++i;
  return rest.substr(0, i);
}

std::string_view trimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\f' || s[i] == '\v')) ++i;
  return s.substr(i);
}

std::string_view stripSingleQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  return s;
}

// Distinct texts the reader composed, in first-seen order.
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

// Names from the fourth word of a set line or after `kind` on a brace-form header line.
class NameExtractor {
 public:
  NameExtractor(std::string_view set_prefix, std::string_view set_prefix6, std::string_view word,
                std::string_view word6)
      : set_(set_prefix), set6_(set_prefix6), word_(word), word6_(word6) {}

  void Line(std::string_view trimmed) {
    if (trimmed.starts_with(set_) || (!set6_.empty() && trimmed.starts_with(set6_))) {
      names_.Add(unquoteVyOS(nthWord(trimmed, 3)));
      return;
    }
    if (!has(trimmed, "{")) return;
    if (!hasKindWord(trimmed)) return;
    std::string_view prev;
    for (std::string_view w : splitFields(trimmed)) {
      if (prev == word_ || (!word6_.empty() && prev == word6_)) {
        std::string_view name = w;
        if (name.ends_with('{')) name.remove_suffix(1);
        names_.Add(base::TrimSpace(name));
      }
      prev = w;
    }
  }
  std::optional<std::vector<std::string>> Take() {
    std::vector<std::string> v = names_.Take();
    if (v.empty()) return std::nullopt;
    return v;
  }

 private:
  bool hasKindWord(std::string_view line) const {
    return has(line, std::string(word_) + " ") || (!word6_.empty() && has(line, std::string(word6_) + " "));
  }
  // The word at index `n` (from 0) of a line split at runs of white space; "" when it has fewer.
  static std::string_view nthWord(std::string_view line, size_t n) {
    size_t i = 0;
    for (size_t k = 0;; ++k) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i == line.size()) return {};
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (k == n) return line.substr(i, j - i);
      i = j;
    }
  }
  std::string_view set_, set6_, word_, word6_;
  textread::FirstSeen names_;
};

struct PrefixRuleKey {
  std::string_view name;
  std::string_view rule;
  bool operator==(const PrefixRuleKey&) const = default;
};
struct PrefixRuleKeyHash {
  size_t operator()(const PrefixRuleKey& k) const {
    return std::hash<std::string_view>()(k.name) * 31 + std::hash<std::string_view>()(k.rule);
  }
};
struct PrefixRule {
  std::string_view prefix, ge, le;
};

struct Jump {
  std::string_view target, iface, direction;
};

class Scanner {
 public:
  Scanner()
      : route_maps_("set policy route-map ", "", "route-map", ""),
        prefix_lists_("set policy prefix-list ", "set policy prefix-list6 ", "prefix-list", "prefix-list6") {}

  void Line(std::string_view raw) {
    std::string_view left = trimLeft(raw);
    std::string_view trimmed = base::TrimSpace(raw);
    route_maps_.Line(trimmed);
    prefix_lists_.Line(trimmed);
    if (left.starts_with("set firewall ")) firewallLine(left);
    if (!raw.starts_with("set ")) return;
    std::string_view rest = raw.substr(4);
    if (rest.starts_with("protocols ")) {
      std::string_view p = rest.substr(10);
      if (p.starts_with("bgp ")) bgpLine(raw);
      if (p.starts_with("ospf") || p.starts_with("isis")) igpLine(raw);
      if (p.starts_with("static ")) staticLine(raw);
      if (p.starts_with("mpls") || p.starts_with("segment-routing")) mplsLine(raw);
    } else if (rest.starts_with("vrf name ")) {
      if (has(rest, " table ") && matchLine(VyosPattern(kVyosVRFTable), raw, g_)) vrfs_.insert(std::string(g_[1]));
      if (has(rest, " protocols ospf") || has(rest, " protocols isis")) igpLine(raw);
      if (has(rest, " protocols static ")) staticLine(raw);
    } else if (rest.starts_with("policy ")) {
      policyLine(raw);
    }
  }

  ObservedVyOS Take() {
    ObservedVyOS o;
    o.firewall.policies = std::move(policies_);
    std::set<std::string> seen_bindings;
    for (const std::string& key : rule_order_) {
      const Jump& j = rules_[key];
      if (j.target.empty() || j.iface.empty()) continue;
      std::string id = std::string(j.iface) + "/" + std::string(j.direction) + "/" + std::string(j.target);
      if (!seen_bindings.insert(id).second) continue;
      o.firewall.bindings.push_back({std::string(j.iface), std::string(j.direction), std::string(j.target)});
    }
    o.communities = communities_.Take();
    o.large_communities = large_communities_.Take();
    o.as_path_sets = as_path_sets_.Take();
    o.policy_bindings = bindings_.Take();
    for (auto& [name, members] : groups_) {
      std::vector<std::string>& list = o.bgp_groups[name];
      list.assign(members.begin(), members.end());
    }
    o.bgp_neighbors_configured.assign(neighbors_.begin(), neighbors_.end());
    o.vrfs.assign(vrfs_.begin(), vrfs_.end());
    o.static_routes.assign(static_routes_.begin(), static_routes_.end());
    SortObservedStaticRoutes(o.static_routes);
    o.mpls = NormalizeObservedMPLS(std::move(mpls_protocols_), std::move(mpls_interfaces_));
    o.igp = NormalizeObservedIGPs(std::move(igps_));
    for (const PrefixRuleKey& k : prefix_rule_order_) {
      const PrefixRule& r = prefix_rules_[k];
      if (r.prefix.empty()) continue;
      std::string key = prefixcanon::Key(r.prefix, atoiVyOS(r.ge), atoiVyOS(r.le));
      if (key.empty()) continue;
      std::vector<std::string>& list = prefix_entries_[std::string(k.name)];
      if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(std::move(key));
    }
    o.prefix_list_entries = std::move(prefix_entries_);
    o.community_members = community_members_.Take();
    o.as_path_members = as_path_members_.Take();
    o.session_knobs = knobs_.Take();
    o.policies = route_maps_.Take();
    o.prefix_lists = prefix_lists_.Take();
    return o;
  }

 private:
  void firewallLine(std::string_view line) {
    std::string_view fam = line.substr(std::string_view("set firewall ").size());
    if ((fam.starts_with("ipv4 name ") || fam.starts_with("ipv6 name ")) &&
        matchLine(VyosPattern(kVyosFirewallName), line, g_)) {
      std::string id = std::string(g_[1]) + "/" + std::string(g_[2]);
      if (firewall_seen_.insert(id).second) policies_.push_back({std::string(g_[2]), std::string(g_[1])});
    }
    if (!has(line, " filter rule ")) return;
    if (has(line, " jump-target ") && matchLine(VyosPattern(kVyosFirewallJump), line, g_)) {
      rule(g_[1], g_[2], g_[3]).target = g_[4];
    } else if (has(line, "bound-interface name ") && matchLine(VyosPattern(kVyosFirewallInterface), line, g_)) {
      Jump& j = rule(g_[1], g_[2], g_[3]);
      j.iface = g_[5];
      j.direction = g_[4] == "outbound" ? "out" : "in";
    }
  }
  Jump& rule(std::string_view family, std::string_view hook, std::string_view number) {
    std::string key = std::string(family) + "/" + std::string(hook) + "/" + std::string(number);
    auto [it, fresh] = rules_.try_emplace(key);
    if (fresh) rule_order_.push_back(key);
    return it->second;
  }

  void bgpLine(std::string_view line) {
    std::string_view after = line.substr(std::string_view("set protocols bgp ").size());
    if (after.starts_with("peer-group ")) {
      std::string_view name = word(after.substr(11));
      if (!name.empty()) groups_[std::string(stripSingleQuotes(name))];
    } else if (after.starts_with("neighbor ")) {
      if (has(after, " peer-group") && matchLine(VyosPattern(kVyosNeighborPeerGroup), line, g_)) {
        groups_[std::string(g_[2])].insert(std::string(g_[1]));
      }
      std::string_view peer = word(after.substr(9));
      if (!peer.empty() && (last_neighbor_ != peer)) {
        neighbors_.emplace(peer);
        last_neighbor_ = peer;
      }
    } else {
      return;
    }
    if (!has(line, " address-family ")) return;
    if (has(line, " route-map ") && matchLine(VyosPattern(kVyosPolicyBinding), line, g_)) {
      std::string subject = g_[1] == "peer-group" ? "group:" + std::string(g_[2]) : std::string(g_[2]);
      bindings_.Add(bindingKeyVyOS(subject, g_[3], g_[4], g_[5]));
    }
    if (has(line, " default-originate") && matchLine(VyosPattern(kVyosDefaultOriginate), line, g_) && !g_[1].empty()) {
      knobs_.Add(std::string(g_[1]) + "/" + std::string(familyVyOS(g_[2])) + "|default-originate");
    }
  }

  void igpLine(std::string_view line) {
    if (!matchLine(VyosPattern(kVyosIGP), line, g_)) return;
    ObservedIGP igp{std::string(g_[2]), std::string(g_[1]), {}};
    if (!g_[3].empty()) igp.interfaces.emplace_back(g_[3]);
    igps_.push_back(std::move(igp));
  }

  void mplsLine(std::string_view line) {
    if (!matchLine(VyosPattern(kVyosMPLS), line, g_)) return;
    if (g_[1] == "mpls ldp") {
      mpls_protocols_.emplace_back("ldp");
    } else {
      mpls_protocols_.emplace_back(g_[1]);
    }
    if (!g_[2].empty()) mpls_interfaces_.emplace_back(g_[2]);
  }

  void staticLine(std::string_view line) {
    if (!matchLine(VyosPattern(kVyosStaticRoute), line, g_)) return;
    std::string prefix = CanonicalPrefix(g_[2]);
    if (prefix.empty()) return;
    ObservedStaticRoute r{std::string(g_[1]), std::move(prefix), "", ""};
    std::string_view kind = g_[3], word = g_[4];
    if (kind == "reject") {
      r.type = "reject";
    } else if (kind == "blackhole") {
      r.type = "discard";
    } else if (kind == "interface" && !word.empty()) {
      r.type = "interface";
      r.next_hop = word;
    } else if (!word.empty() && base::ParseIP(word)) {
      r.type = "address";
      r.next_hop = word;
    } else {
      return;
    }
    static_routes_.insert(std::move(r));
  }

  void policyLine(std::string_view line) {
    std::string_view after = line.substr(std::string_view("set policy ").size());
    if (after.starts_with("community-list ")) {
      communities_.Add(unquoteVyOS(quotedWord(after.substr(15))));
      communityMember(line);
    } else if (after.starts_with("large-community-list ")) {
      large_communities_.Add(unquoteVyOS(quotedWord(after.substr(21))));
      communityMember(line);
    } else if (after.starts_with("as-path-list ")) {
      as_path_sets_.Add(unquoteVyOS(quotedWord(after.substr(13))));
      if (has(line, " regex ") && matchLine(VyosPattern(kVyosAsPathMember), line, g_)) {
        as_path_members_.Add(g_[1], base::TrimSpace(g_[2]));
      }
    } else if (after.starts_with("prefix-list")) {
      if (!has(after, " rule ") || !matchLine(VyosPattern(kVyosPrefixEntry), line, g_)) return;
      PrefixRuleKey key{g_[1], g_[2]};
      auto [it, fresh] = prefix_rules_.try_emplace(key);
      if (fresh) prefix_rule_order_.push_back(key);
      if (g_[3] == "prefix") {
        it->second.prefix = g_[4];
      } else if (g_[3] == "ge") {
        it->second.ge = g_[4];
      } else {
        it->second.le = g_[4];
      }
      if (!key.name.empty()) prefix_entries_.try_emplace(std::string(key.name));
    }
  }
  void communityMember(std::string_view line) {
    if (!has(line, " regex ") || !matchLine(VyosPattern(kVyosCommunityMember), line, g_)) return;
    std::string_view member = base::TrimSpace(g_[2]);
    if (g_[1].empty() || member.empty()) return;
    std::string canon = canonicalCommunity(member);
    if (!canon.empty()) community_members_.AddOwned(g_[1], std::move(canon));
  }

  Groups g_{};
  std::string_view last_neighbor_;
  NameExtractor route_maps_, prefix_lists_;
  std::vector<ObservedFilter> policies_;
  std::unordered_set<std::string> firewall_seen_;
  std::unordered_map<std::string, Jump> rules_;
  std::vector<std::string> rule_order_;
  textread::FirstSeen communities_, large_communities_, as_path_sets_;
  ComposedFirstSeen bindings_, knobs_;
  std::map<std::string, std::set<std::string>> groups_;
  std::set<std::string> neighbors_, vrfs_;
  std::set<ObservedStaticRoute, decltype([](const ObservedStaticRoute& a, const ObservedStaticRoute& b) {
             return std::tie(a.vrf, a.prefix, a.type, a.next_hop) < std::tie(b.vrf, b.prefix, b.type, b.next_hop);
           })>
      static_routes_;
  std::vector<std::string> mpls_protocols_, mpls_interfaces_;
  std::vector<ObservedIGP> igps_;
  std::unordered_map<PrefixRuleKey, PrefixRule, PrefixRuleKeyHash> prefix_rules_;
  std::vector<PrefixRuleKey> prefix_rule_order_;
  MemberMap prefix_entries_;
  textread::Members community_members_, as_path_members_;
};

}  // namespace

std::string_view unquoteVyOS(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

std::string canonicalCommunity(std::string_view text) { return bgpcanon::Community(text); }

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view familyVyOS(std::string_view af) { return has(af, "6") ? "ipv6" : "ipv4"; }

int64_t atoiVyOS(std::string_view text) {
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    if (v > (INT64_MAX - 9) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string bindingKeyVyOS(std::string_view subject, std::string_view af, std::string_view direction,
                           std::string_view route_map) {
  std::string out;
  out.reserve(subject.size() + af.size() + direction.size() + route_map.size() + 3);
  out.append(subject).append("/").append(af).append("|").append(direction).append("|").append(route_map);
  return out;
}

ObservedVyOS ReadObservedVyOS(std::string_view dump) {
  Scanner s;
  if (base::TrimSpace(dump).empty()) return s.Take();
  for (std::string_view line : textread::Lines(dump)) s.Line(line);
  return s.Take();
}

std::map<std::string, nlohmann::json> ObservedVyOS::ToObservedConfig() const {
  std::map<std::string, nlohmann::json> m;
  m[kObservedFirewall] = firewall;
  m[kObservedCommunities] = communities;
  m[kObservedLargeCommunities] = large_communities;
  m[kObservedASPathSets] = as_path_sets;
  m[kObservedPolicyBindings] = policy_bindings;
  m[kObservedBGPGroups] = nlohmann::json::object();
  for (const auto& [k, v] : bgp_groups) m[kObservedBGPGroups][k] = v;
  m[kObservedBGPNeighborsConfigured] = bgp_neighbors_configured;
  m[kObservedVRFs] = vrfs;
  m[kObservedStaticRoutes] = static_routes;
  m[kObservedMPLS] = mpls;
  m[kObservedIGP] = igp;
  auto members = [](const MemberMap& mm) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : mm) j[k] = v;
    return j;
  };
  m[kObservedPrefixListEntries] = members(prefix_list_entries);
  m[kObservedCommunityMembers] = members(community_members);
  m[kObservedASPathMembers] = members(as_path_members);
  m[kObservedSessionKnobs] = session_knobs;
  m[kObservedPolicies] = policies ? nlohmann::json(*policies) : nlohmann::json(nullptr);
  m[kObservedPrefixLists] = prefix_lists ? nlohmann::json(*prefix_lists) : nlohmann::json(nullptr);
  return m;
}

std::pair<std::vector<ObservedFilter>, std::vector<ObservedBinding>> ParseVyOSFirewall(std::string_view text) {
  ObservedVyOS o = ReadObservedVyOS(text);
  return {std::move(o.firewall.policies), std::move(o.firewall.bindings)};
}

std::vector<std::string> uniqueObjectNamesVyOS(const re2::RE2& re, std::string_view text) {
  textread::FirstSeen names;
  if (base::TrimSpace(text).empty()) return {};
  Groups g;
  for (std::string_view line : textread::Lines(text)) {
    if (matchLine(re, line, g)) names.Add(unquoteVyOS(g[1]));
  }
  return names.Take();
}

std::vector<std::string> ParseVyOSCommunityNames(std::string_view text) {
  return uniqueObjectNamesVyOS(VyosPattern(kVyosCommunityList), text);
}
std::vector<std::string> ParseVyOSLargeCommunityNames(std::string_view text) {
  return uniqueObjectNamesVyOS(VyosPattern(kVyosLargeCommunityList), text);
}
std::vector<std::string> ParseVyOSAsPathNames(std::string_view text) {
  return uniqueObjectNamesVyOS(VyosPattern(kVyosAsPathList), text);
}
std::vector<std::string> ParseVyOSPolicyBindings(std::string_view text) { return ReadObservedVyOS(text).policy_bindings; }
MemberMap ParseVyOSBgpGroups(std::string_view text) { return ReadObservedVyOS(text).bgp_groups; }
std::vector<std::string> ParseVyOSBgpNeighborsConfigured(std::string_view text) {
  return ReadObservedVyOS(text).bgp_neighbors_configured;
}
std::vector<std::string> ParseVyOSVRFs(std::string_view text) { return ReadObservedVyOS(text).vrfs; }
std::vector<ObservedStaticRoute> ParseVyOSStaticRoutes(std::string_view text) {
  return ReadObservedVyOS(text).static_routes;
}
ObservedMPLS ParseVyOSMPLS(std::string_view text) { return ReadObservedVyOS(text).mpls; }
std::vector<ObservedIGP> ParseVyOSIGP(std::string_view text) { return ReadObservedVyOS(text).igp; }
MemberMap ParseVyOSPrefixEntries(std::string_view text) { return ReadObservedVyOS(text).prefix_list_entries; }
MemberMap ParseVyOSCommunityMembers(std::string_view text) { return ReadObservedVyOS(text).community_members; }
MemberMap ParseVyOSAsPathMembers(std::string_view text) { return ReadObservedVyOS(text).as_path_members; }
std::vector<std::string> ParseVyOSSessionKnobs(std::string_view text) { return ReadObservedVyOS(text).session_knobs; }

std::optional<std::vector<std::string>> extractRouteMapNames(std::string_view text) {
  NameExtractor x("set policy route-map ", "", "route-map", "");
  for (std::string_view line : textread::Lines(text)) x.Line(base::TrimSpace(line));
  return x.Take();
}

std::optional<std::vector<std::string>> extractPrefixListNames(std::string_view text) {
  NameExtractor x("set policy prefix-list ", "set policy prefix-list6 ", "prefix-list", "prefix-list6");
  for (std::string_view line : textread::Lines(text)) x.Line(base::TrimSpace(line));
  return x.Take();
}

std::vector<std::string> ParseVyOSDeclaredNames(std::string_view config) {
  constexpr size_t kMaxNames = 5;
  std::vector<std::string> names;
  Groups g;
  for (std::string_view line : textread::Lines(config)) {
    std::string_view t = base::TrimSpace(line);
    if (!t.starts_with("set policy ") || !matchLine(VyosPattern(kVyosDeclaredName), t, g)) continue;
    std::string_view name = unquoteVyOS(g[2]);
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.emplace_back(name);
    if (names.size() == kMaxNames) break;
  }
  return names;
}

}  // namespace tarnwick::drivers::vyos
