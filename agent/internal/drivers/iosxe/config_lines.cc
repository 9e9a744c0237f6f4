// Hand-written matchers of the configuration line patterns (patterns.cc), one per pattern, each
// giving exactly the pattern's match and groups on an ASCII line. The patterns' tokens cannot
// hold a blank, so each one is the longest run there is: no backtracking is ever needed except
// where a pattern's optional part is tried first and left out when the rest fails.
#include <cstring>

#include "agent/internal/drivers/iosxe/config_readers.h"
#include "agent/internal/drivers/re2_groups.h"

namespace tarnwick::drivers::iosxe {
namespace {

using cli::Scan;

// Every group "" (element by element: the compiler clears the whole array with a slow string
// instruction).
void clear(Groups& g) {
  for (std::string_view& v : g) v = {};
}

bool peerGroupDecl(std::string_view s, Groups& g) {
  Scan c = Scan::AfterBlanks(s);
  if (!c.Neighbor(g[1]) || !c.Lit("peer-group") || !c.End()) return false;
  return true;
}

bool peerGroupMember(std::string_view s, Groups& g) {
  Scan c = Scan::AfterBlanks(s);
  if (!c.Neighbor(g[1]) || !c.Lit("peer-group ")) return false;
  g[2] = c.Token();
  return !g[2].empty() && c.End();
}

// neighbor (\d[\w.:]*|[0-9a-fA-F:]+:[\w.:]*) remote-as
bool remoteAS(std::string_view s, Groups& g) {
  return Scan::AfterBlanks(s).NeighborRemoteAS(g[1]);
}

// (ip access-list extended|ipv6 access-list) (\S+)\s*$
bool acl(std::string_view s, Groups& g) {
  Scan c = Scan::AfterBlanks(s);
  const size_t b = c.i;
  if (!c.Lit("ip access-list extended ") && !c.Lit("ipv6 access-list ")) return false;
  g[1] = s.substr(b, c.i - b - 1);
  g[2] = c.Token();
  return !g[2].empty() && c.End();
}

bool interfaceLine(std::string_view s, Groups& g) {
  Scan c = Scan::AfterBlanks(s);
  if (!c.Lit("interface ")) return false;
  g[1] = c.Token();
  return !g[1].empty() && c.End();
}

// "in" or "out" where the scan stands, as "(in|out)".
std::string_view direction(Scan& c) {
  if (c.Lit("in")) return "in";
  if (c.Lit("out")) return "out";
  return {};
}

// (ip access-group|ipv6 traffic-filter) (\S+) (in|out)\s*$
bool accessGroup(std::string_view s, Groups& g) {
  Scan c = Scan::AfterBlanks(s);
  const size_t b = c.i;
  if (!c.Lit("ip access-group ") && !c.Lit("ipv6 traffic-filter ")) return false;
  g[1] = s.substr(b, c.i - b - 1);
  if (!c.TokenThenBlank(g[2])) return false;
  g[3] = direction(c);
  return !g[3].empty() && c.End();
}

// "(?:standard |expanded )?(\S+)" then `tail`: the optional words are tried first.
bool listName(Scan& c, std::string_view tail, std::string_view& name) {
  const size_t from = c.i;
  if (c.Lit("standard ") || c.Lit("expanded ")) {
    name = c.Token();
    if (!name.empty() && c.Lit(tail)) return true;
  }
  c.i = from;
  name = c.Token();
  return !name.empty() && c.Lit(tail);
}

// ^ip (?:large-)?community-list (?:standard |expanded )?(\S+) permit (.+?)\s*$
bool communityMember(std::string_view s, Groups& g) {
  Scan c{s};
  if (!c.Lit("ip community-list ") && !c.Lit("ip large-community-list ")) return false;
  return listName(c, " permit ", g[1]) && c.LazyRest(g[2]);
}

// ^ip as-path access-list (\S+) permit (.+?)\s*$
bool asPathMember(std::string_view s, Groups& g) {
  Scan c{s};
  if (!c.Lit("ip as-path access-list ") || !c.TokenThenBlank(g[1]) || !c.Lit("permit ")) return false;
  return c.LazyRest(g[2]);
}

bool communityName(std::string_view s, Groups& g) {
  Scan c = Scan::AfterBlanks(s);
  return c.Lit("ip community-list ") && listName(c, "", g[1]);
}

bool asPathName(std::string_view s, Groups& g) {
  Scan c = Scan::AfterBlanks(s);
  if (!c.Lit("ip as-path access-list ")) return false;
  g[1] = c.Token();
  return !g[1].empty();
}

// neighbor (\S+) route-map (\S+) (in|out)\b
bool neighborRouteMap(std::string_view s, Groups& g) {
  Scan c = Scan::AfterBlanks(s);
  if (!c.Neighbor(g[1]) || !c.Lit("route-map ") || !c.TokenThenBlank(g[2])) return false;
  const size_t at = c.i;
  if (c.Lit("in") && c.WordEnd()) {
    g[3] = "in";
    return true;
  }
  c.i = at;
  if (c.Lit("out") && c.WordEnd()) {
    g[3] = "out";
    return true;
  }
  return false;
}

bool prefixListName(std::string_view s, Groups& g) {
  Scan c = Scan::AfterBlanks(s);
  if (!c.Lit("ip prefix-list ") && !c.Lit("ipv6 prefix-list ")) return false;
  g[1] = c.Token();
  return !g[1].empty();
}

bool routeMapName(std::string_view s, Groups& g) {
  Scan c = Scan::AfterBlanks(s);
  if (!c.Lit("route-map ")) return false;
  g[1] = c.Token();
  return !g[1].empty();
}

// " <word> (\d+)" where the scan stands; false (scan unmoved) when absent.
bool keywordNumber(Scan& c, std::string_view word, std::string_view& num) {
  const size_t from = c.i;
  if (c.Lit(" ") && c.Lit(word) && c.Lit(" ")) {
    num = c.Digits();
    if (!num.empty()) return true;
  }
  c.i = from;
  return false;
}

// ^(?:ip|ipv6) prefix-list (\S+)(?: seq \d+)? (?:permit|deny) (\S+?)(?: ge (\d+))?(?: le (\d+))?\s*$
bool prefixListEntry(std::string_view s, Groups& g) {
  Scan c{s};
  if (!c.Lit("ip prefix-list ") && !c.Lit("ipv6 prefix-list ")) return false;
  g[1] = c.Token();
  if (g[1].empty()) return false;
  std::string_view seq;
  (void)keywordNumber(c, "seq", seq);
  if (!c.Lit(" permit ") && !c.Lit(" deny ")) return false;
  g[2] = c.Token();
  if (g[2].empty()) return false;
  const size_t after = c.i;
  // The optional parts are tried in the pattern's order, each left out when the rest fails.
  for (int take = 3; take >= 0; --take) {
    c.i = after;
    std::string_view ge, le;
    if ((take & 2) && !keywordNumber(c, "ge", ge)) continue;
    if ((take & 1) && !keywordNumber(c, "le", le)) continue;
    if (!c.End()) continue;
    g[3] = ge;
    g[4] = le;
    return true;
  }
  return false;
}

// ^\s*address-family (\S+?)(?: unicast)?\s*$
bool addressFamily(std::string_view s, Groups& g) {
  Scan c = Scan::AfterBlanks(s);
  if (!c.Lit("address-family ")) return false;
  g[1] = c.Token();
  if (g[1].empty()) return false;
  const size_t at = c.i;
  if (c.Lit(" unicast") && c.End()) return true;
  c.i = at;
  return c.End();
}

bool defaultOriginate(std::string_view s, Groups& g) {
  Scan c = Scan::AfterBlanks(s);
  return c.Neighbor(g[1]) && c.Lit("default-originate") && c.WordEnd();
}

// "\d+\.\d+\.\d+\.\d+" then one blank.
bool dottedThenBlank(Scan& c, std::string_view& out) {
  const size_t b = c.i;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && !c.Lit(".")) return false;
    if (c.Digits().empty()) return false;
  }
  out = c.s.substr(b, c.i - b);
  return c.Lit(" ");
}

// "(\S+)(?: (\S+))?" from the scan.
bool hopAndExtra(Scan& c, Groups& g, size_t hop) {
  g[hop] = c.Token();
  if (g[hop].empty()) return false;
  const size_t at = c.i;
  if (c.Lit(" ")) {
    g[hop + 1] = c.Token();
    if (g[hop + 1].empty()) c.i = at;
  }
  return true;
}

// ^ip route (?:vrf (\S+) )?(\d+\.\d+\.\d+\.\d+) (\d+\.\d+\.\d+\.\d+) (\S+)(?: (\S+))?
bool ipRoute(std::string_view s, Groups& g) {
  Scan c{s};
  if (!c.Lit("ip route ")) return false;
  // Without the VRF words the line must go on with a digit, which "vrf" is not.
  if (c.Lit("vrf ") && !c.TokenThenBlank(g[1])) return false;
  return dottedThenBlank(c, g[2]) && dottedThenBlank(c, g[3]) && hopAndExtra(c, g, 4);
}

// ^ipv6 route (?:vrf (\S+) )?(\S+) (\S+)(?: (\S+))?
bool ipv6Route(std::string_view s, Groups& g) {
  Scan c{s};
  if (!c.Lit("ipv6 route ")) return false;
  const size_t from = c.i;
  if (c.Lit("vrf ") && c.TokenThenBlank(g[1]) && c.TokenThenBlank(g[2]) && hopAndExtra(c, g, 3)) return true;
  clear(g);
  c.i = from;
  return c.TokenThenBlank(g[2]) && hopAndExtra(c, g, 3);
}

bool vrfDefinition(std::string_view s, Groups& g) {
  Scan c{s};
  if (!c.Lit("vrf definition ")) return false;
  g[1] = c.Token();
  return !g[1].empty();
}

using Matcher = bool (*)(std::string_view, Groups&);

constexpr Matcher matcherOf(PatternID id) {
  switch (id) {
    case kPatPeerGroupDecl: return peerGroupDecl;
    case kPatPeerGroupMember: return peerGroupMember;
    case kPatRemoteAS: return remoteAS;
    case kPatACL: return acl;
    case kPatInterface: return interfaceLine;
    case kPatAccessGroup: return accessGroup;
    case kPatCommunityMember: return communityMember;
    case kPatAsPathMember: return asPathMember;
    case kPatCommunityName: return communityName;
    case kPatAsPathName: return asPathName;
    case kPatNeighborRouteMap: return neighborRouteMap;
    case kPatPrefixListName: return prefixListName;
    case kPatRouteMapName: return routeMapName;
    case kPatPrefixListEntry: return prefixListEntry;
    case kPatAddressFamily: return addressFamily;
    case kPatDefaultOriginate: return defaultOriginate;
    case kPatIPRoute: return ipRoute;
    case kPatIPv6Route: return ipv6Route;
    case kPatVRFDefinition: return vrfDefinition;
    default: return nullptr;
  }
}

}  // namespace

bool ASCIILine(std::string_view s) {
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    any |= w;
  }
  for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
  return (any & 0x8080808080808080ull) == 0;
}

bool MatchLineRE2(PatternID id, std::string_view line, Groups& g) {
  clear(g);
  return MatchGroups(Pat(id), line, g, re2::RE2::ANCHOR_START);
}

bool MatchLine(PatternID id, std::string_view line, bool ascii, Groups& g) {
  // RE2 reads the patterns as UTF-8, where a byte that is not part of a character matches no
  // class: such lines keep RE2's reading.
  const Matcher m = matcherOf(id);
  if (m == nullptr || !ascii) return MatchLineRE2(id, line, g);
  clear(g);
  if (m(line, g)) return true;
  clear(g);
  return false;
}

bool MatchLine(PatternID id, std::string_view line, Groups& g) { return MatchLine(id, line, ASCIILine(line), g); }

}  // namespace tarnwick::drivers::iosxe
