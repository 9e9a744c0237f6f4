// The observed-configuration readers of collected state: one pass over the dump's lines, each
// line handed only to the expressions its leading words concern.
#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <climits>
#include <tuple>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "agent/internal/base/text.h"
#include "agent/internal/bgpcanon/bgpcanon.h"
#include "agent/internal/drivers/expr_cursor.h"
#include "agent/internal/drivers/textread/textread.h"
#include "agent/internal/drivers/vyos/internal.h"
#include "agent/internal/drivers/vyos/readers.h"
#include "agent/internal/prefixcanon/prefixcanon.h"

namespace tarnwick::drivers::vyos {
namespace {

using detail::Groups;

bool matchLine(VyOSPatternID id, std::string_view line, Groups& g) { return detail::MatchPattern(id, line, g); }

bool has(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// The bytes isspace takes (the C locale).
bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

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

// The word at index `n` (from 0) of a line split at runs of white space; "" when it has fewer.
std::string_view nthWord(std::string_view line, size_t n) {
  size_t i = 0;
  for (size_t k = 0;; ++k) {
    while (i < line.size() && isCSpace(line[i])) ++i;
    if (i == line.size()) return {};
    size_t j = i;
    while (j < line.size() && !isCSpace(line[j])) ++j;
    if (k == n) return line.substr(i, j - i);
    i = j;
  }
}

// The collectors below keep what a pass meets in line order and sort it once at the end, instead
// of looking every name up in a table as it comes: on a large configuration such tables outgrow
// the cache and each new name costs a miss, while the sort reads its arrays in order.

// Views in line order with the heads of their bytes, taken while those bytes are in the cache,
// so that sorting and grouping read the text again only where heads are equal.
struct ViewLog {
  std::vector<std::string_view> views;
  std::vector<uint64_t> heads;

  void push_back(std::string_view v) {
    views.push_back(v);
    heads.push_back(textread::ByteHead(v));
  }
  bool Last(std::string_view v) const { return !views.empty() && textread::SameView(views.back(), v); }
  size_t size() const { return views.size(); }
  std::vector<uint32_t> Order() const { return textread::ByteOrder(views, heads); }
  bool Same(uint32_t a, uint32_t b) const { return heads[a] == heads[b] && textread::SameView(views[a], views[b]); }
  // fn(first, last) for each run of equal views in `order` (positions in `order`).
  template <class Fn>
  void ForEachGroup(const std::vector<uint32_t>& order, Fn&& fn) const {
    for (size_t i = 0; i < order.size();) {
      size_t j = i + 1;
      while (j < order.size() && Same(order[j], order[i])) ++j;
      fn(i, j);
      i = j;
    }
  }
};

// Distinct non-empty names in first-seen order (as textread::FirstSeen gives them). Views must
// stay valid until Take; names made by the caller are kept here. Each name's hash is taken as it
// comes and the duplicates are dropped at the end through one table, which then has the cache to
// itself.
class NameLog {
 public:
  void Add(std::string_view name) {
    if (name.empty() || last(name)) return;
    names_.push_back(name);
    hashes_.push_back(static_cast<uint32_t>(textread::HashViews::Of(name)));
  }
  // A name the caller made; a log of such names only gives them up by moving them.
  void AddOwned(std::string name) {
    if (name.empty() || last(name)) return;
    Add(owned_.emplace_back(std::move(name)));
  }
  std::vector<std::string> Take() {
    textread::IndexSlots slots;
    slots.Reserve(names_.size());
    std::vector<uint32_t> firsts;
    for (uint32_t i = 0; i < names_.size(); ++i) {
      textread::IndexSlots::Slot& s =
          slots.Probe(hashes_[i], [&](uint32_t j) { return textread::SameView(names_[j], names_[i]); });
      if (s.index != textread::IndexSlots::kNone) continue;
      s = {i, hashes_[i]};
      firsts.push_back(i);
    }
    std::vector<std::string> out;
    out.reserve(firsts.size());
    const bool all_owned = owned_.size() == names_.size();
    for (uint32_t i : firsts) {
      if (all_owned) {
        out.push_back(std::move(owned_[i]));
      } else {
        out.emplace_back(names_[i]);
      }
    }
    return out;
  }

 private:
  bool last(std::string_view name) const { return !names_.empty() && textread::SameView(names_.back(), name); }
  std::vector<std::string_view> names_;
  std::vector<uint32_t> hashes_;
  std::deque<std::string> owned_;  // views into it stay valid as it grows
};

// Name -> members (as textread::Members gives them): names in byte order, members distinct per
// name in first-seen order, empty names and members skipped.
class MemberLog {
 public:
  void Add(std::string_view name, std::string_view member) {
    if (name.empty() || member.empty()) return;
    names_.push_back(name);
    members_.push_back({member, kNotOwned});
  }
  void AddOwned(std::string_view name, std::string member) {
    if (name.empty() || member.empty()) return;
    names_.push_back(name);
    members_.push_back({owned_.emplace_back(std::move(member)), static_cast<uint32_t>(owned_.size() - 1)});
  }
  // Makes `name` a key even when no member follows.
  void Open(std::string_view name) {
    if (name.empty() || (names_.Last(name) && members_.back().view.empty())) return;
    names_.push_back(name);
    members_.push_back({{}, kNotOwned});
  }
  MemberMap Take() {
    MemberMap out;
    const std::vector<uint32_t> order = names_.Order();
    std::vector<std::string_view> kept;  // the group's distinct members (views of the log's bytes)
    std::vector<uint32_t> from;          // ...and where each is in members_
    std::unordered_set<std::string_view> seen;
    names_.ForEachGroup(order, [&](size_t i, size_t j) {
      kept.clear();
      from.clear();
      seen.clear();
      for (size_t k = i; k < j; ++k) {
        const std::string_view m = members_[order[k]].view;
        if (m.empty()) continue;
        // Short lists are searched in place, longer ones through a set.
        if (kept.size() < kIndexFrom) {
          if (std::find(kept.begin(), kept.end(), m) != kept.end()) continue;
        } else {
          if (seen.empty()) seen.insert(kept.begin(), kept.end());
          if (!seen.insert(m).second) continue;
        }
        kept.push_back(m);
        from.push_back(order[k]);
      }
      std::vector<std::string> list;
      list.reserve(kept.size());
      for (uint32_t f : from) {
        const Member& m = members_[f];
        if (m.owned == kNotOwned) {
          list.emplace_back(m.view);
        } else {
          list.push_back(std::move(owned_[m.owned]));
        }
      }
      out.emplace_hint(out.end(), std::string(names_.views[order[i]]), std::move(list));
    });
    return out;
  }

 private:
  static constexpr size_t kIndexFrom = 16;
  static constexpr uint32_t kNotOwned = UINT32_MAX;
  struct Member {
    std::string_view view;  // "" for a name opened without one
    uint32_t owned;         // its place in owned_, when the caller made it
  };
  ViewLog names_;
  std::vector<Member> members_;
  std::deque<std::string> owned_;
};

// Names from the fourth word of a set line or after `kind` on a brace-form header line.
class NameExtractor {
 public:
  NameExtractor(std::string_view set_prefix, std::string_view set_prefix6, std::string_view word,
                std::string_view word6)
      : set_(set_prefix), set6_(set_prefix6), word_(word), word6_(word6) {}

  // `trimmed` is the line without white space at either end; `braced` whether it holds a "{".
  void Line(std::string_view trimmed, bool braced) {
    if (trimmed.starts_with(set_) || (!set6_.empty() && trimmed.starts_with(set6_))) {
      names_.Add(unquoteVyOS(nthWord(trimmed, 3)));
      return;
    }
    if (!braced || !hasKindWord(trimmed)) return;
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
  void Line(std::string_view trimmed) { Line(trimmed, has(trimmed, "{")); }
  // A line known to start with one of the set prefixes, `after` the rest of it past the prefix.
  void SetLine(std::string_view after) { names_.Add(unquoteVyOS(nthWord(after, 0))); }
  std::optional<std::vector<std::string>> Take() {
    std::vector<std::string> v = names_.Take();
    if (v.empty()) return std::nullopt;
    return v;
  }

 private:
  bool hasKindWord(std::string_view line) const {
    return has(line, std::string(word_) + " ") || (!word6_.empty() && has(line, std::string(word6_) + " "));
  }
  std::string_view set_, set6_, word_, word6_;
  NameLog names_;
};

template <size_t N>
struct ViewKey {
  std::array<std::string_view, N> v;
  bool operator==(const ViewKey& o) const {
    for (size_t i = 0; i < N; ++i) {
      if (!textread::SameView(v[i], o.v[i])) return false;
    }
    return true;
  }
};
struct HashKey {
  size_t operator()(const ViewKey<2>& k) const { return textread::HashViews::Of(k.v[0], k.v[1]); }
  size_t operator()(const ViewKey<3>& k) const { return textread::HashViews::Of(k.v[0], k.v[1], k.v[2]); }
};

struct PrefixRule {
  std::string_view name, prefix, ge, le;
};

struct Jump {
  std::string_view target, iface, direction;
};

// Distinct views taken sorted by bytes.
std::vector<std::string> sortedDistinct(const ViewLog& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  const std::vector<uint32_t> order = v.Order();
  v.ForEachGroup(order, [&](size_t i, size_t) { out.emplace_back(v.views[order[i]]); });
  return out;
}

class Scanner {
 public:
  Scanner()
      : route_maps_("set policy route-map ", "", "route-map", ""),
        prefix_lists_("set policy prefix-list ", "set policy prefix-list6 ", "prefix-list", "prefix-list6") {}

  void Line(std::string_view raw) {
    ascii_ = IsASCII(raw);
    if (StartsWith(raw, "set ")) {
      // The usual line: no blank before it; trailing blanks are rare.
      std::string_view trimmed = raw;
      while (!trimmed.empty() && isCSpace(trimmed.back())) trimmed.remove_suffix(1);
      setLine(raw, trimmed);
      return;
    }
    std::string_view left = trimLeft(raw);
    std::string_view trimmed = base::TrimSpace(raw);
    const bool braced = has(trimmed, "{");
    route_maps_.Line(trimmed, braced);
    prefix_lists_.Line(trimmed, braced);
    if (StartsWith(left, "set firewall ")) firewallLine(left);
  }

  ObservedVyOS Take() {
    ObservedVyOS o;
    o.firewall.policies.reserve(policies_.keys().size());
    for (const ViewKey<2>& k : policies_.keys()) o.firewall.policies.push_back({std::string(k.v[1]), std::string(k.v[0])});
    // A binding is one "interface/direction/target": names without a "/" compare as their three
    // words (no such text can equal one made with a "/" inside a name, which has more of them).
    textread::Distinct<ViewKey<3>, HashKey> plain_bindings;
    textread::FirstSeen slashed_bindings;
    for (const Jump& j : jumps_) {
      if (j.target.empty() || j.iface.empty()) continue;
      const bool plain = j.iface.find('/') == std::string_view::npos && j.target.find('/') == std::string_view::npos;
      if (plain && !plain_bindings.Insert({{j.iface, j.direction, j.target}}).second) continue;
      if (!plain) {
        std::string id;
        id.append(j.iface).append("/").append(j.direction).append("/").append(j.target);
        if (!slashed_bindings.AddOwned(std::move(id))) continue;
      }
      o.firewall.bindings.push_back({std::string(j.iface), std::string(j.direction), std::string(j.target)});
    }
    o.communities = communities_.Take();
    o.large_communities = large_communities_.Take();
    o.as_path_sets = as_path_sets_.Take();
    o.policy_bindings = bindings_.Take();
    for (uint32_t i : textread::ByteOrder(groups_.keys())) {
      o.bgp_groups.emplace_hint(o.bgp_groups.end(), std::string(groups_.keys()[i]), sortedDistinct(members_[i]));
    }
    o.bgp_neighbors_configured = sortedDistinct(neighbors_);
    o.vrfs = sortedDistinct(vrfs_);
    o.static_routes = SortedDistinctStaticRoutes(std::move(static_routes_));
    o.mpls = NormalizeObservedMPLS(std::move(mpls_protocols_), std::move(mpls_interfaces_));
    o.igp = NormalizeObservedIGPs(std::move(igps_));
    for (const PrefixRule& r : prefix_rules_) {
      if (r.prefix.empty()) continue;
      std::string key = prefixcanon::Key(r.prefix, atoiVyOS(r.ge), atoiVyOS(r.le));
      if (!key.empty()) prefix_entries_.AddOwned(r.name, std::move(key));
    }
    o.prefix_list_entries = prefix_entries_.Take();
    o.community_members = community_members_.Take();
    o.as_path_members = as_path_members_.Take();
    o.session_knobs = knobs_.Take();
    o.policies = route_maps_.Take();
    o.prefix_lists = prefix_lists_.Take();
    return o;
  }

 private:
  // A line that starts with "set ": the name extractors read only their own prefixes (a "{" in
  // it sends it the brace way too), the readers their leading words.
  [[gnu::always_inline]] void setLine(std::string_view raw, std::string_view trimmed) {
    std::string_view rest = raw.substr(4);
    if (HasByte(raw, '{')) {
      route_maps_.Line(trimmed, true);
      prefix_lists_.Line(trimmed, true);
    } else if (StartsWith(rest, "policy ")) {
      // The name is the next word: the same in the line with or without its closing blanks.
      const std::string_view kind = rest.substr(7);
      if (StartsWith(kind, "route-map ")) {
        route_maps_.SetLine(kind.substr(10));
      } else if (StartsWith(kind, "prefix-list ")) {
        prefix_lists_.SetLine(kind.substr(12));
      } else if (StartsWith(kind, "prefix-list6 ")) {
        prefix_lists_.SetLine(kind.substr(13));
      }
    }
    switch (rest.empty() ? '\0' : rest.front()) {
      case 'f':
        if (StartsWith(rest, "firewall ")) firewallLine(raw);
        break;
      case 'p':
        if (StartsWith(rest, "protocols ")) {
          std::string_view p = rest.substr(10);
          if (StartsWith(p, "bgp ")) bgpLine(raw);
          if (StartsWith(p, "ospf") || StartsWith(p, "isis")) igpLine(raw);
          if (StartsWith(p, "static ")) staticLine(raw);
          if (StartsWith(p, "mpls") || StartsWith(p, "segment-routing")) mplsLine(raw);
        } else if (StartsWith(rest, "policy ")) {
          policyLine(raw);
        }
        break;
      case 'v':
        if (StartsWith(rest, "vrf name ")) {
          if (match(kVyosVRFTable, raw)) vrfs_.push_back(g_[1]);
          igpLine(raw);
          staticLine(raw);
        }
        break;
      default:
        break;
    }
  }

  void firewallLine(std::string_view line) {
    std::string_view fam = line.substr(std::string_view("set firewall ").size());
    if (StartsWith(fam, "ipv4 name ") || StartsWith(fam, "ipv6 name ")) {
      // A named filter's line: the hook expressions want forward, input or output here.
      if (match(kVyosFirewallName, line)) policies_.Insert({{g_[1], g_[2]}});
      return;
    }
    const int id = ascii_                            ? detail::MatchFirewallRule(line, g_)
                   : match(kVyosFirewallJump, line)      ? kVyosFirewallJump
                   : match(kVyosFirewallInterface, line) ? kVyosFirewallInterface
                                                         : 0;
    if (id == kVyosFirewallJump) {
      rule(g_[1], g_[2], g_[3]).target = g_[4];
    } else if (id == kVyosFirewallInterface) {
      Jump& j = rule(g_[1], g_[2], g_[3]);
      j.iface = g_[5];
      j.direction = g_[4] == "outbound" ? "out" : "in";
    }
  }
  Jump& rule(std::string_view family, std::string_view hook, std::string_view number) {
    auto [index, fresh] = rules_.Insert({{family, hook, number}});
    if (fresh) jumps_.emplace_back();
    return jumps_[index];
  }

  void bgpLine(std::string_view line) {
    std::string_view after = line.substr(std::string_view("set protocols bgp ").size());
    // What follows the peer or group word: every expression here needs a blank and a given word
    // right after that word's run of non-blanks.
    std::string_view next;
    if (StartsWith(after, "peer-group ")) {
      std::string_view name = word(after.substr(11));
      if (!name.empty()) group(stripSingleQuotes(name));
      next = after.substr(11 + name.size());
    } else if (StartsWith(after, "neighbor ")) {
      std::string_view peer = word(after.substr(9));
      next = after.substr(9 + peer.size());
      if ((!ascii_ || StartsWith(next, " peer-group ")) && match(kVyosNeighborPeerGroup, line)) {
        members_[group(g_[2])].push_back(g_[1]);
      }
      if (!peer.empty() && !textread::SameView(last_neighbor_, peer)) {
        neighbors_.push_back(peer);
        last_neighbor_ = peer;
      }
    } else {
      return;
    }
    if (ascii_) {
      if (!StartsWith(next, " address-family ")) return;
      const int id = detail::MatchAddressFamily(line, g_);
      if (id == kVyosPolicyBinding) binding();
      if (id == kVyosDefaultOriginate) knob();
      return;
    }
    if (match(kVyosPolicyBinding, line)) binding();
    if (match(kVyosDefaultOriginate, line)) knob();
  }
  void binding() {
    std::string subject = g_[1] == "peer-group" ? "group:" + std::string(g_[2]) : std::string(g_[2]);
    bindings_.AddOwned(bindingKeyVyOS(subject, g_[3], g_[4], g_[5]));
  }
  void knob() {
    if (g_[1].empty()) return;
    knobs_.AddOwned(std::string(g_[1]) + "/" + std::string(familyVyOS(g_[2])) + "|default-originate");
  }
  uint32_t group(std::string_view name) {
    auto [index, fresh] = groups_.Insert(name);
    if (fresh) members_.emplace_back();
    return index;
  }

  void igpLine(std::string_view line) {
    if (!match(kVyosIGP, line)) return;
    ObservedIGP igp{std::string(g_[2]), std::string(g_[1]), {}};
    if (!g_[3].empty()) igp.interfaces.emplace_back(g_[3]);
    igps_.push_back(std::move(igp));
  }

  void mplsLine(std::string_view line) {
    if (!match(kVyosMPLS, line)) return;
    if (g_[1] == "mpls ldp") {
      mpls_protocols_.emplace_back("ldp");
    } else {
      mpls_protocols_.emplace_back(g_[1]);
    }
    if (!g_[2].empty()) mpls_interfaces_.emplace_back(g_[2]);
  }

  void staticLine(std::string_view line) {
    if (!match(kVyosStaticRoute, line)) return;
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
    static_routes_.push_back(std::move(r));
  }

  void policyLine(std::string_view line) {
    std::string_view after = line.substr(std::string_view("set policy ").size());
    if (StartsWith(after, "community-list ")) {
      communities_.Add(unquoteVyOS(quotedWord(after.substr(15))));
      communityMember(line);
    } else if (StartsWith(after, "large-community-list ")) {
      large_communities_.Add(unquoteVyOS(quotedWord(after.substr(21))));
      communityMember(line);
    } else if (StartsWith(after, "as-path-list ")) {
      as_path_sets_.Add(unquoteVyOS(quotedWord(after.substr(13))));
      if (match(kVyosAsPathMember, line)) {
        as_path_members_.Add(g_[1], base::TrimSpace(g_[2]));
      }
    } else if (StartsWith(after, "prefix-list")) {
      if (!match(kVyosPrefixEntry, line)) return;
      auto [index, fresh] = prefix_rule_index_.Insert({{g_[1], g_[2]}});
      if (fresh) prefix_rules_.push_back({g_[1], {}, {}, {}});
      PrefixRule& r = prefix_rules_[index];
      if (g_[3] == "prefix") {
        r.prefix = g_[4];
      } else if (g_[3] == "ge") {
        r.ge = g_[4];
      } else {
        r.le = g_[4];
      }
      prefix_entries_.Open(g_[1]);
    }
  }
  void communityMember(std::string_view line) {
    if (!match(kVyosCommunityMember, line)) return;
    std::string_view member = base::TrimSpace(g_[2]);
    if (g_[1].empty() || member.empty()) return;
    std::string canon = canonicalCommunity(member);
    if (!canon.empty()) community_members_.AddOwned(g_[1], std::move(canon));
  }

  // The match of pattern `id` on `line` (the current line or a part of it) into g_.
  bool match(VyOSPatternID id, std::string_view line) {
    return ascii_ ? detail::MatchInto(id, line, g_) : detail::MatchExpression(VyosPattern(id), line, g_);
  }

  Groups g_{};
  bool ascii_ = true;  // the current line is ASCII
  std::string_view last_neighbor_;
  NameExtractor route_maps_, prefix_lists_;
  textread::Distinct<ViewKey<2>, HashKey> policies_;  // (family, name)
  textread::Distinct<ViewKey<3>, HashKey> rules_;     // (family, hook, number)
  std::vector<Jump> jumps_;                           // by rule index
  NameLog communities_, large_communities_, as_path_sets_;
  NameLog bindings_, knobs_;
  textread::Distinct<std::string_view> groups_;
  std::vector<ViewLog> members_;  // by group index
  ViewLog neighbors_, vrfs_;
  std::vector<ObservedStaticRoute> static_routes_;
  std::vector<std::string> mpls_protocols_, mpls_interfaces_;
  std::vector<ObservedIGP> igps_;
  textread::Distinct<ViewKey<2>, HashKey> prefix_rule_index_;  // (list, rule)
  std::vector<PrefixRule> prefix_rules_;                        // by rule index
  MemberLog prefix_entries_;
  MemberLog community_members_, as_path_members_;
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
  ForEachLineBlocks(dump, [&](std::string_view line) { s.Line(line); });
  return s.Take();
}

namespace {

nlohmann::json movedStrings(std::vector<std::string>&& v) {
  nlohmann::json j = nlohmann::json::array();
  auto& a = j.get_ref<nlohmann::json::array_t&>();
  a.reserve(v.size());
  for (std::string& s : v) a.emplace_back(std::move(s));
  return j;
}

nlohmann::json movedMembers(MemberMap&& m) {
  nlohmann::json j = nlohmann::json::object();
  auto& o = j.get_ref<nlohmann::json::object_t&>();
  for (auto& [k, v] : m) o.emplace_hint(o.end(), k, movedStrings(std::move(v)));
  return j;
}

nlohmann::json movedNames(std::optional<std::vector<std::string>>&& v) {
  return v ? movedStrings(std::move(*v)) : nlohmann::json(nullptr);
}

}  // namespace

std::map<std::string, nlohmann::json> ObservedVyOS::ToObservedConfig() && {
  std::map<std::string, nlohmann::json> m;
  m[kObservedFirewall] = firewall;
  m[kObservedCommunities] = movedStrings(std::move(communities));
  m[kObservedLargeCommunities] = movedStrings(std::move(large_communities));
  m[kObservedASPathSets] = movedStrings(std::move(as_path_sets));
  m[kObservedPolicyBindings] = movedStrings(std::move(policy_bindings));
  m[kObservedBGPGroups] = movedMembers(std::move(bgp_groups));
  m[kObservedBGPNeighborsConfigured] = movedStrings(std::move(bgp_neighbors_configured));
  m[kObservedVRFs] = movedStrings(std::move(vrfs));
  m[kObservedStaticRoutes] = static_routes;
  m[kObservedMPLS] = mpls;
  m[kObservedIGP] = igp;
  m[kObservedPrefixListEntries] = movedMembers(std::move(prefix_list_entries));
  m[kObservedCommunityMembers] = movedMembers(std::move(community_members));
  m[kObservedASPathMembers] = movedMembers(std::move(as_path_members));
  m[kObservedSessionKnobs] = movedStrings(std::move(session_knobs));
  m[kObservedPolicies] = movedNames(std::move(policies));
  m[kObservedPrefixLists] = movedNames(std::move(prefix_lists));
  return m;
}

std::map<std::string, nlohmann::json> ObservedVyOS::ToObservedConfig() const& {
  return ObservedVyOS(*this).ToObservedConfig();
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
    if (detail::MatchExpression(re, line, g)) names.Add(unquoteVyOS(g[1]));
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
    if (!StartsWith(t, "set policy ") || !matchLine(kVyosDeclaredName, t, g)) continue;
    std::string_view name = unquoteVyOS(g[2]);
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.emplace_back(name);
    if (names.size() == kMaxNames) break;
  }
  return names;
}

}  // namespace tarnwick::drivers::vyos
