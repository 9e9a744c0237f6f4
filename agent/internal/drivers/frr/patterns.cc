// The pattern table: each expression compiled once, and a hand-written matcher per expression
// that the one-pass readers use instead (an expression run per line costs most of a pass).
#include <memory>

#include "agent/internal/drivers/frr/internal.h"
#include "agent/internal/drivers/frr/readers.h"
#include "agent/internal/drivers/re2_groups.h"

namespace tarnwick::drivers::frr {
namespace {

using detail::Groups;

// Patterns 4 and 5 also take the "seq N" that FRR 8.4 writes after the list name.
constexpr const char* kSources[] = {
    "",
    R"((?m)^\s*neighbor (\S+) peer-group\s*$)",
    R"((?m)^\s*neighbor (\S+) peer-group (\S+)\s*$)",
    R"((?m)^\s*neighbor (\d[\w.:]*|[0-9a-fA-F:]+:[\w.:]*) remote-as)",
    R"((?m)^bgp (?:large-)?community-list (?:standard |expanded )?(\S+)(?: seq \d+)? permit (.+?)\s*$)",
    R"((?m)^bgp as-path access-list (\S+)(?: seq \d+)? permit (.+?)\s*$)",
    R"((?m)^\s*bgp community-list (?:standard |expanded )?(\S+))",
    R"((?m)^\s*bgp large-community-list (?:standard |expanded )?(\S+))",
    R"((?m)^\s*bgp as-path access-list (\S+))",
    R"((?m)^\s*neighbor (\S+) route-map (\S+) (in|out)\b)",
    R"((?m)^route-map (\S+))",
    R"((?m)^(?:ip|ipv6) prefix-list (\S+))",
    R"((?m)^(?:ip|ipv6) prefix-list (\S+)(?: seq \d+)? (?:permit|deny) (\S+?)(?: ge (\d+))?(?: le (\d+))?\s*$)",
    R"(^\s*address-family (\S+?)(?: unicast)?\s*$)",
    R"(^\s*neighbor (\S+) default-originate\b)",
    R"((?m)^\s*(ip|ipv6) route (\S+) (\S+)((?: \S+)*)$)",
    R"((?m)^vrf (\S+)\s*$)",
    R"((?m)^vrf (\S+)\s*$)",
};
constexpr size_t kCount = sizeof(kSources) / sizeof(kSources[0]);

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
// Each reads a line as its expression does on ASCII text: "\s" is space, tab, "\n", "\f" and
// "\r" (not "\v"), "\S" every other byte, "\w" [0-9A-Za-z_], "\b" a change between "\w" and
// anything else. Every "\S+" and "\d+" of these expressions is followed by a blank or by the end,
// so it takes the whole run; the only choices left are the optional words, tried in the order the
// expression prefers them.

// " seq \d+" when it stands here (the position moves only then).
void optionalSeq(ExprCursor& a) {
  ExprCursor t = a;
  std::string_view d;
  if (t.Lit(" seq ") && t.Digits(d)) a = t;
}

// "(\S+)(?: seq \d+)? permit (.+?)\s*$" from the cursor; the lazy group takes the rest of the
// line less its closing blanks, one character at least.
bool listEntry(ExprCursor a, Groups& g) {
  std::string_view name;
  if (!a.Run(name)) return false;
  ExprCursor t = a;
  optionalSeq(t);
  if (!t.Lit(" permit ") || t.end()) return false;
  size_t e = t.s.size();
  while (e > t.p + 1 && IsExprSpace(t.s[e - 1])) --e;
  g[0] = t.s;
  g[1] = name;
  g[2] = t.s.substr(t.p, e - t.p);
  return true;
}

// "(?:standard |expanded )?" followed by `rest`: first with the word taken, then without it.
template <class Rest>
bool optionalListType(const ExprCursor& a, Rest&& rest) {
  if (a.Peek("standard ") || a.Peek("expanded ")) {
    ExprCursor t = a;
    t.p += 9;
    if (rest(t)) return true;
  }
  return rest(a);
}

// "[\w.:]", looked up by byte.
struct AddressRunTable {
  bool in[256] = {};
  constexpr AddressRunTable() {
    for (int c = 0; c < 256; ++c) {
      in[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' || c == ':';
    }
  }
};
constexpr AddressRunTable kAddressRun{};

bool handMatch(FrrPatternID id, std::string_view line, Groups& g) {
  ExprCursor a{line};
  std::string_view x, y;
  switch (id) {
    case kPatPeerGroupDecl:
      a.SkipS();
      if (!a.Lit("neighbor ") || !a.Run(x) || !a.Lit(" peer-group") || !a.SpacesToEnd()) return false;
      g[0] = line, g[1] = x;
      return true;
    case kPatPeerGroupMember:
      a.SkipS();
      if (!a.Lit("neighbor ") || !a.Run(x) || !a.Lit(" peer-group ") || !a.Run(y) || !a.SpacesToEnd()) return false;
      g[0] = line, g[1] = x, g[2] = y;
      return true;
    case kPatNeighborRemoteAs: {
      a.SkipS();
      if (!a.Lit("neighbor ")) return false;
      const size_t b = a.p;
      while (!a.end() && kAddressRun.in[static_cast<unsigned char>(line[a.p])]) ++a.p;
      x = line.substr(b, a.p - b);
      if (!IsPeerAddressRun(x) || !a.Lit(" remote-as")) return false;
      g[0] = a.Upto(), g[1] = x;
      return true;
    }
    case kPatCommunityMember:
      if (!a.Lit("bgp ")) return false;
      a.Lit("large-");
      if (!a.Lit("community-list ")) return false;
      return optionalListType(a, [&](const ExprCursor& t) { return listEntry(t, g); });
    case kPatAsPathMember:
      return a.Lit("bgp as-path access-list ") && listEntry(a, g);
    case kPatCommunityName:
    case kPatLargeCommunityName:
      a.SkipS();
      if (!(id == kPatCommunityName ? a.Lit("bgp community-list ") : a.Lit("bgp large-community-list "))) return false;
      return optionalListType(a, [&](ExprCursor t) {
        if (!t.Run(x)) return false;
        g[0] = t.Upto(), g[1] = x;
        return true;
      });
    case kPatAsPathName:
      a.SkipS();
      if (!a.Lit("bgp as-path access-list ") || !a.Run(x)) return false;
      g[0] = a.Upto(), g[1] = x;
      return true;
    case kPatPolicyBinding: {
      a.SkipS();
      if (!a.Lit("neighbor ") || !a.Run(x) || !a.Lit(" route-map ") || !a.Run(y) || !a.Lit(" ")) return false;
      const size_t b = a.p;
      if (!a.WordEnd("in") && !a.WordEnd("out")) return false;
      g[0] = a.Upto(), g[1] = x, g[2] = y, g[3] = line.substr(b, a.p - b);
      return true;
    }
    case kPatRouteMapName:
      if (!a.Lit("route-map ") || !a.Run(x)) return false;
      g[0] = a.Upto(), g[1] = x;
      return true;
    case kPatPrefixListName:
      if (!(a.Lit("ip prefix-list ") || a.Lit("ipv6 prefix-list ")) || !a.Run(x)) return false;
      g[0] = a.Upto(), g[1] = x;
      return true;
    case kPatPrefixListEntry: {
      if (!(a.Lit("ip prefix-list ") || a.Lit("ipv6 prefix-list ")) || !a.Run(x)) return false;
      optionalSeq(a);
      if (!(a.Lit(" permit ") || a.Lit(" deny ")) || !a.Run(y)) return false;
      std::string_view ge, le;
      if (ExprCursor t = a; t.Lit(" ge ") && t.Digits(ge)) a = t;
      else ge = {};
      if (ExprCursor t = a; t.Lit(" le ") && t.Digits(le)) a = t;
      else le = {};
      if (!a.SpacesToEnd()) return false;
      g[0] = line, g[1] = x, g[2] = y, g[3] = ge, g[4] = le;
      return true;
    }
    case kPatAddressFamily: {
      a.SkipS();
      if (!a.Lit("address-family ") || !a.Run(x)) return false;
      ExprCursor t = a;
      if (!(t.Lit(" unicast") && t.SpacesToEnd()) && !a.SpacesToEnd()) return false;
      g[0] = line, g[1] = x;
      return true;
    }
    case kPatDefaultOriginate:
      a.SkipS();
      if (!a.Lit("neighbor ") || !a.Run(x) || !a.Lit(" ") || !a.WordEnd("default-originate")) return false;
      g[0] = a.Upto(), g[1] = x;
      return true;
    case kPatStaticRoute: {
      a.SkipS();
      const size_t b = a.p;
      if (!(a.Lit("ip route ") || a.Lit("ipv6 route "))) return false;
      std::string_view family = line.substr(b, line[b + 2] == 'v' ? 4 : 2);
      if (!a.Run(x) || !a.Lit(" ") || !a.Run(y)) return false;
      const size_t rest = a.p;
      std::string_view w;
      while (!a.end()) {
        if (!a.Lit(" ") || !a.Run(w)) return false;
      }
      g[0] = line, g[1] = family, g[2] = x, g[3] = y, g[4] = line.substr(rest);
      return true;
    }
    case kPatStaticVRF:
    case kPatVRF:
      if (!a.Lit("vrf ") || !a.Run(x) || !a.SpacesToEnd()) return false;
      g[0] = line, g[1] = x;
      return true;
  }
  return false;
}

// ASCII without a line break: what the matchers read as the expressions do.
bool plainLine(std::string_view s) {
  unsigned char high = 0;
  bool eol = false;
  for (char c : s) {
    high |= static_cast<unsigned char>(c);
    eol |= c == '\n';
  }
  return high < 0x80 && !eol;
}

}  // namespace

const re2::RE2& FrrPattern(FrrPatternID id) { return *compiled().re[static_cast<size_t>(id)]; }

namespace detail {

bool MatchExpression(const re2::RE2& re, std::string_view line, Groups& g) { return MatchGroups(re, line, g); }

bool MatchPattern(FrrPatternID id, std::string_view line, Groups& g) {
  // Outside ASCII the expression's UTF-8 reading of "\S" and "." decides.
  if (!plainLine(line)) return MatchExpression(FrrPattern(id), line, g);
  return MatchASCII(id, line, g);
}

// The matchers write their groups only once they have matched.
bool MatchASCIIFresh(FrrPatternID id, std::string_view line, Groups& g) { return handMatch(id, line, g); }

bool MatchASCII(FrrPatternID id, std::string_view line, Groups& g) {
  Groups h{};
  if (!handMatch(id, line, h)) return false;
  g = h;
  return true;
}

}  // namespace detail
}  // namespace tarnwick::drivers::frr
