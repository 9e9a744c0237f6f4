// The pattern table: each expression compiled once, and a matcher per expression written by hand
// that the one-pass readers use instead (an expression run per line costs most of a pass).
#include <algorithm>
#include <memory>

#include "agent/internal/drivers/expr_cursor.h"
#include "agent/internal/drivers/re2_groups.h"
#include "agent/internal/drivers/vyos/internal.h"

namespace tarnwick::drivers::vyos {
namespace {

constexpr const char* kSources[] = {
    "",
    R"((?m)^set protocols bgp peer-group (\S+))",
    R"((?m)^set protocols bgp neighbor (\S+) peer-group '?([^'\s]+)'?)",
    R"((?m)^set protocols bgp neighbor (\S+))",
    R"(^set policy (route-map|prefix-list6?|community-list|as-path-list) '?([^'\s]+)'?)",
    R"((?m)^\s*set firewall (ipv4|ipv6) name '?([^'\s]+)'?)",
    R"((?m)^\s*set firewall (ipv4|ipv6) (forward|input|output) filter rule (\d+) jump-target '?([^'\s]+)'?)",
    R"((?m)^\s*set firewall (ipv4|ipv6) (forward|input|output) filter rule (\d+) (inbound|outbound)-interface name '?([^'\s]+)'?)",
    R"((?m)^set (?:vrf name (\S+) )?protocols (ospfv3|ospf|isis)(?: interface '?([^'\s]+)'?)?)",
    R"((?m)^set policy (?:large-)?community-list '?([^'\s]+)'? rule '?\d+'? regex '?([^']+?)'?\s*$)",
    R"((?m)^set policy as-path-list '?([^'\s]+)'? rule '?\d+'? regex '?([^']+?)'?\s*$)",
    R"((?m)^set protocols (mpls ldp|mpls|segment-routing)(?: interface '?([^'\s]+)'?)?)",
    R"((?m)^set policy community-list '?([^'\s]+)'?)",
    R"((?m)^set policy large-community-list '?([^'\s]+)'?)",
    R"((?m)^set policy as-path-list '?([^'\s]+)'?)",
    R"((?m)^set protocols bgp (peer-group|neighbor) '?([^'\s]+)'? address-family '?([^'\s]+)'? route-map (import|export) '?([^'\s]+)'?)",
    R"((?m)^set policy prefix-list6? '?([^'\s]+)'? rule '?(\d+)'? (prefix|ge|le) '?([^'\s]+)'?)",
    R"((?m)^set protocols bgp (?:peer-group|neighbor) '?([^'\s]+)'? address-family '?([^'\s]+)'? default-originate)",
    R"((?m)^set (?:vrf name (\S+) )?protocols static route6? (\S+) (blackhole|reject|next-hop|interface)(?: (\S+))?)",
    R"((?m)^set vrf name (\S+) table )",
};
constexpr size_t kCount = sizeof(kSources) / sizeof(kSources[0]);
static_assert(kCount == kVyosVRFTable + 1);

struct Compiled {
  std::unique_ptr<re2::RE2> re[kCount];
  Compiled() {
    for (size_t i = 1; i < kCount; ++i) re[i] = std::make_unique<re2::RE2>(kSources[i]);
  }
};

const Compiled& compiled() {
  static const Compiled c;
  return c;
}

[[maybe_unused]] const bool kWarm = (compiled(), true);

// ---- the hand-written matchers ---------------------------------------------------------------
//
// Each writes the groups of its expression only when the line matches, all at once at the end.
//
// Every "\S+", "\d+" and "[^'\s]+" of these expressions is followed by a blank, a quote or the
// end, so it takes the whole run; each "'?" either takes the quote that stands there or the match
// fails, and each alternation's words differ at their first byte (or one is the other plus a
// character that the next literal cannot start with). So a match is read in one walk, with no
// choice to undo.

using detail::Groups;
using At = ExprCursor;

// "'?([^'\s]+)'?"
[[gnu::always_inline]] inline bool quotedWord(At& a, std::string_view& out) {
  a.Opt('\'');
  if (!a.RunBefore('\'', out)) return false;
  a.Opt('\'');
  return true;
}

// "'?\d+'?"
[[gnu::always_inline]] inline bool quotedDigits(At& a, std::string_view& out) {
  a.Opt('\'');
  if (!a.Digits(out)) return false;
  a.Opt('\'');
  return true;
}

[[gnu::always_inline]] inline bool startsAt(const At& a, std::string_view w) {
  if (a.s.size() - a.p < w.size()) return false;
  const char* p = a.s.data() + a.p;
  for (size_t i = 0; i < w.size(); ++i) {
    if (p[i] != w[i]) return false;
  }
  return true;
}

// The first of `words` that the text continues with, taken.
template <size_t N>
[[gnu::always_inline]] inline bool oneOf(At& a, const std::string_view (&words)[N], std::string_view& out) {
  for (std::string_view w : words) {
    if (startsAt(a, w)) {
      out = a.s.substr(a.p, w.size());
      a.p += w.size();
      return true;
    }
  }
  return false;
}

// "(?:vrf name (\S+) )?" after "set ": the group is taken when the words stand there (without it
// the next literal, "protocols", could not match "vrf").
bool optionalVRF(At& a, std::string_view& vrf) {
  vrf = {};
  if (!a.Peek("vrf name ")) return true;
  a.p += 9;
  return a.Run(vrf) && a.Lit(" ");
}

// "(?: interface '?([^'\s]+)'?)?"
void optionalInterface(At& a, std::string_view& iface) {
  At t = a;
  iface = {};
  if (t.Lit(" interface ") && quotedWord(t, iface)) a = t;
  else iface = {};
}

// "rule '?\d+'? regex '?([^']+?)'?\s*$" after the list name: the lazy group is the shortest run
// without quotes (one byte at least) that leaves only an optional quote and blanks.
bool regexMember(At& a, std::string_view name, Groups& g) {
  std::string_view d;
  if (!a.Lit(" rule ") || !quotedDigits(a, d) || !a.Lit(" regex ")) return false;
  std::string_view rest = a.s.substr(a.p);
  if (!rest.empty() && rest.front() == '\'') rest.remove_prefix(1);
  size_t e = rest.size();
  while (e > 0 && IsExprSpace(rest[e - 1])) --e;
  const size_t k = e >= 2 && rest[e - 1] == '\'' ? e - 1 : std::max<size_t>(e, 1);
  if (k > rest.size() || rest.substr(0, k).find('\'') != std::string_view::npos) return false;
  g[0] = a.s, g[1] = name, g[2] = rest.substr(0, k);
  return true;
}

constexpr std::string_view kFamilies[] = {"ipv4", "ipv6"};
constexpr std::string_view kHooks[] = {"forward", "input", "output"};
constexpr std::string_view kSubjects[] = {"peer-group", "neighbor"};

// The two firewall rule expressions share everything up to the rule number; after it their words
// differ at the first byte (" j" and " i" or " o"), so one walk serves both: the pattern of
// `want` that matches (kVyosFirewallJump, kVyosFirewallInterface, or either), else 0.
int firewallRule(std::string_view line, int want, Groups& g) {
  At a{line};
  std::string_view x, y, z, u, v;
  a.SkipS();
  if (!a.Lit("set firewall ") || !oneOf(a, kFamilies, x) || !a.Lit(" ") || !oneOf(a, kHooks, y) ||
      !a.Lit(" filter rule ") || !a.Digits(z)) {
    return 0;
  }
  if (want != kVyosFirewallInterface && a.Peek(" jump-target ")) {
    a.p += 13;
    if (!quotedWord(a, u)) return 0;
    g[0] = a.Upto(), g[1] = x, g[2] = y, g[3] = z, g[4] = u;
    return kVyosFirewallJump;
  }
  if (want == kVyosFirewallJump) return 0;
  static constexpr std::string_view dirs[] = {"inbound", "outbound"};
  if (!a.Lit(" ") || !oneOf(a, dirs, u) || !a.Lit("-interface name ") || !quotedWord(a, v)) return 0;
  g[0] = a.Upto(), g[1] = x, g[2] = y, g[3] = z, g[4] = u, g[5] = v;
  return kVyosFirewallInterface;
}

// The same for the two address-family expressions of BGP peers and groups: a route map
// (kVyosPolicyBinding) or default-originate (kVyosDefaultOriginate) after the family.
int addressFamily(std::string_view line, int want, Groups& g) {
  At a{line};
  std::string_view x, y, z, u, v;
  if (!a.Lit("set protocols bgp ") || !oneOf(a, kSubjects, x) || !a.Lit(" ") || !quotedWord(a, y) ||
      !a.Lit(" address-family ") || !quotedWord(a, z)) {
    return 0;
  }
  if (want != kVyosDefaultOriginate && a.Peek(" route-map ")) {
    a.p += 11;
    static constexpr std::string_view dirs[] = {"import", "export"};
    if (!oneOf(a, dirs, u) || !a.Lit(" ") || !quotedWord(a, v)) return 0;
    g[0] = a.Upto(), g[1] = x, g[2] = y, g[3] = z, g[4] = u, g[5] = v;
    return kVyosPolicyBinding;
  }
  if (want == kVyosPolicyBinding || !a.Lit(" default-originate")) return 0;
  g[0] = a.Upto(), g[1] = y, g[2] = z;
  return kVyosDefaultOriginate;
}

bool handMatch(VyOSPatternID id, std::string_view line, Groups& g) {
  At a{line};
  std::string_view x, y, z, u, v;
  switch (id) {
    case kVyosPeerGroup:
      if (!a.Lit("set protocols bgp peer-group ") || !a.Run(x)) return false;
      g[0] = a.Upto(), g[1] = x;
      return true;
    case kVyosNeighborPeerGroup:
      if (!a.Lit("set protocols bgp neighbor ") || !a.Run(x) || !a.Lit(" peer-group ") || !quotedWord(a, y)) {
        return false;
      }
      g[0] = a.Upto(), g[1] = x, g[2] = y;
      return true;
    case kVyosNeighbor:
      if (!a.Lit("set protocols bgp neighbor ") || !a.Run(x)) return false;
      g[0] = a.Upto(), g[1] = x;
      return true;
    case kVyosDeclaredName: {
      static constexpr std::string_view kinds[] = {"route-map ", "prefix-list6 ", "prefix-list ", "community-list ",
                                                   "as-path-list "};
      if (!a.Lit("set policy ") || !oneOf(a, kinds, x) || !quotedWord(a, y)) return false;
      x.remove_suffix(1);
      g[0] = a.Upto(), g[1] = x, g[2] = y;
      return true;
    }
    case kVyosFirewallName:
      a.SkipS();
      if (!a.Lit("set firewall ") || !oneOf(a, kFamilies, x) || !a.Lit(" name ") || !quotedWord(a, y)) return false;
      g[0] = a.Upto(), g[1] = x, g[2] = y;
      return true;
    case kVyosFirewallJump:
    case kVyosFirewallInterface:
      return firewallRule(line, id, g) != 0;
    case kVyosIGP: {
      static constexpr std::string_view protocols[] = {"ospfv3", "ospf", "isis"};
      if (!a.Lit("set ") || !optionalVRF(a, x) || !a.Lit("protocols ") || !oneOf(a, protocols, y)) return false;
      optionalInterface(a, z);
      g[0] = a.Upto(), g[1] = x, g[2] = y, g[3] = z;
      return true;
    }
    case kVyosCommunityMember:
      if (!a.Lit("set policy ")) return false;
      a.Lit("large-");
      return a.Lit("community-list ") && quotedWord(a, x) && regexMember(a, x, g);
    case kVyosAsPathMember:
      return a.Lit("set policy as-path-list ") && quotedWord(a, x) && regexMember(a, x, g);
    case kVyosMPLS: {
      static constexpr std::string_view protocols[] = {"mpls ldp", "mpls", "segment-routing"};
      if (!a.Lit("set protocols ") || !oneOf(a, protocols, x)) return false;
      optionalInterface(a, y);
      g[0] = a.Upto(), g[1] = x, g[2] = y;
      return true;
    }
    case kVyosCommunityList:
    case kVyosLargeCommunityList:
    case kVyosAsPathList: {
      const bool lit = id == kVyosCommunityList        ? a.Lit("set policy community-list ")
                       : id == kVyosLargeCommunityList ? a.Lit("set policy large-community-list ")
                                                       : a.Lit("set policy as-path-list ");
      if (!lit || !quotedWord(a, x)) return false;
      g[0] = a.Upto(), g[1] = x;
      return true;
    }
    case kVyosPolicyBinding:
      return addressFamily(line, id, g) != 0;
    case kVyosPrefixEntry: {
      static constexpr std::string_view leaves[] = {"prefix", "ge", "le"};
      if (!a.Lit("set policy prefix-list")) return false;
      if (a.Peek("6 ")) ++a.p;
      if (!a.Lit(" ") || !quotedWord(a, x) || !a.Lit(" rule ") || !quotedDigits(a, y) || !a.Lit(" ") ||
          !oneOf(a, leaves, z) || !a.Lit(" ") || !quotedWord(a, u)) {
        return false;
      }
      g[0] = a.Upto(), g[1] = x, g[2] = y, g[3] = z, g[4] = u;
      return true;
    }
    case kVyosDefaultOriginate:
      return addressFamily(line, id, g) != 0;
    case kVyosStaticRoute: {
      static constexpr std::string_view kinds[] = {"blackhole", "reject", "next-hop", "interface"};
      if (!a.Lit("set ") || !optionalVRF(a, x) || !a.Lit("protocols static route")) return false;
      if (a.Peek("6 ")) ++a.p;
      if (!a.Lit(" ") || !a.Run(y) || !a.Lit(" ") || !oneOf(a, kinds, z)) return false;
      if (At t = a; t.Lit(" ") && t.Run(u)) a = t;
      else u = {};
      g[0] = a.Upto(), g[1] = x, g[2] = y, g[3] = z, g[4] = u;
      return true;
    }
    case kVyosVRFTable:
      if (!a.Lit("set vrf name ") || !a.Run(x) || !a.Lit(" table ")) return false;
      g[0] = a.Upto(), g[1] = x;
      return true;
  }
  return false;
}

}  // namespace

const re2::RE2& VyosPattern(VyOSPatternID id) { return *compiled().re[static_cast<size_t>(id)]; }

namespace detail {

bool MatchExpression(const re2::RE2& re, std::string_view line, Groups& g) { return MatchGroups(re, line, g); }

bool MatchPattern(VyOSPatternID id, std::string_view line, Groups& g) {
  if (!IsASCII(line)) return MatchExpression(VyosPattern(id), line, g);
  return MatchASCII(id, line, g);
}

int MatchFirewallRule(std::string_view line, Groups& g) { return firewallRule(line, 0, g); }

int MatchAddressFamily(std::string_view line, Groups& g) { return addressFamily(line, 0, g); }

bool MatchInto(VyOSPatternID id, std::string_view line, Groups& g) { return handMatch(id, line, g); }

bool MatchASCII(VyOSPatternID id, std::string_view line, Groups& g) {
  Groups h{};
  if (!handMatch(id, line, h)) return false;
  g = h;
  return true;
}

}  // namespace detail

}  // namespace tarnwick::drivers::vyos
