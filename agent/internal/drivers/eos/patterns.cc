// The EOS pattern table. Each entry is the pattern as written for the whole text, with the
// literal its matches begin with (see cli::LinePattern).
#include <algorithm>
#include <array>
#include <utility>

#include "agent/internal/drivers/eos/readers.h"

namespace tarnwick::drivers::eos {
namespace {

using cli::kAnyIndent;
using cli::kLineStart;
using Groups = cli::Groups;

struct Row {
  const char* pattern;
  const char* leads;
  cli::Indent indent;
  const char* needle;
};

// RE2's "\s" in "^\s*" also spans line breaks, which changes no match of these patterns: each
// stays within its line.
constexpr std::array<Row, 20> kRows = {{
    {R"((?m)^\s*neighbor (\S+) peer[- ]group\s*$)", "neighbor ", kAnyIndent, " peer"},                   // R1
    {R"((?m)^\s*neighbor (\S+) peer[- ]group (\S+)\s*$)", "neighbor ", kAnyIndent, " peer"},             // R2
    {R"((?m)^\s*neighbor (\d[\w.:]*|[0-9a-fA-F:]+:[\w.:]*) remote-as)", "neighbor ", kAnyIndent, " remote-as"},  // R3
    {R"((?m)^\s*(ip access-list|ipv6 access-list) (\S+)\s*$)", "ip access-list |ipv6 access-list ", kAnyIndent, ""},  // R4
    {R"((?m)^\s*interface (\S+)\s*$)", "interface ", kAnyIndent, ""},                                     // R5
    {R"((?m)^\s*(ip access-group|ipv6 access-group) (\S+) (in|out)\s*$)", "ip access-group |ipv6 access-group ",
     kAnyIndent, ""},                                                                                     // R6
    {R"((?m)^ip (?:large-)?community-list (?:standard |expanded |regexp )?(\S+) permit (.+?)\s*$)",
     "ip community-list |ip large-community-list ", kLineStart, " permit "},                              // R7
    {R"((?m)^ip as-path access-list (\S+) permit (.+?)(?: any)?\s*$)", "ip as-path access-list ", kLineStart,
     " permit "},                                                                                         // R8
    {R"((?m)^\s*ip community-list (?:standard |expanded |regexp )?(\S+))", "ip community-list ", kAnyIndent, ""},  // R9
    {R"((?m)^\s*ip large-community-list (?:standard |expanded |regexp )?(\S+))", "ip large-community-list ",
     kAnyIndent, ""},                                                                                     // R10
    {R"((?m)^\s*ip as-path access-list (\S+))", "ip as-path access-list ", kAnyIndent, ""},                 // R11
    {R"((?m)^\s*neighbor (\S+) route-map (\S+) (in|out)\b)", "neighbor ", kAnyIndent, " route-map "},      // R12
    {R"((?m)^\s*ip(?:v6)? prefix-list (\S+))", "ip prefix-list |ipv6 prefix-list ", kAnyIndent, ""},         // R13
    {R"((?m)^\s*route-map (\S+))", "route-map ", kAnyIndent, ""},                                           // R14
    {R"(^(?:ip|ipv6) prefix-list (\S+)\s*$)", "ip prefix-list |ipv6 prefix-list ", kLineStart, ""},          // R15
    {R"(^\s+seq \d+ (?:permit|deny) (\S+?)(?: ge (\d+))?(?: le (\d+))?\s*$)", "seq ", kAnyIndent, ""},    // R16
    {R"(^\s*address-family (\S+?)(?: unicast)?\s*$)", "address-family ", kAnyIndent, ""},                   // R17
    {R"(^\s*neighbor (\S+) default-originate\b)", "neighbor ", kAnyIndent, " default-originate"},           // R18
    {R"((?m)^(ip|ipv6) route (?:vrf (\S+) )?(\S+) (\S+)(?: (\S+))?)", "ip route |ipv6 route ", kLineStart, ""},  // R19
    {R"((?m)^vrf instance (\S+))", "vrf instance ", kLineStart, ""},                                         // R20
}};


// Hand-written matchers, one per pattern, giving exactly its groups (see the pattern table).
using cli::Scan;

bool r1(std::string_view s, Groups& g) {  // neighbor (\S+) peer[- ]group\s*$
  Scan c = Scan::AfterBlanks(s);
  std::string_view peer;
  if (!c.Neighbor(peer) || !(c.Lit("peer-group") || c.Lit("peer group")) || !c.End()) return false;
  g[1] = peer;
  return true;
}

bool r2(std::string_view s, Groups& g) {  // neighbor (\S+) peer[- ]group (\S+)\s*$
  Scan c = Scan::AfterBlanks(s);
  std::string_view peer;
  if (!c.Neighbor(peer) || !(c.Lit("peer-group ") || c.Lit("peer group "))) return false;
  std::string_view group = c.Token();
  if (group.empty() || !c.End()) return false;
  g[1] = peer;
  g[2] = group;
  return true;
}

bool r3(std::string_view s, Groups& g) {  // neighbor (\d[\w.:]*|[0-9a-fA-F:]+:[\w.:]*) remote-as
  return Scan::AfterBlanks(s).NeighborRemoteAS(g[1]);
}

// (kw1|kw2) (\S+) at the start of an indented line; group 1 the keyword.
bool keywordToken(Scan& c, std::string_view kw1, std::string_view kw2, Groups& g) {
  const size_t b = c.i;
  if (!c.Lit(kw1) && !c.Lit(kw2)) return false;
  g[1] = c.s.substr(b, c.i - b);
  if (!c.Lit(" ")) return false;
  g[2] = c.Token();
  return !g[2].empty();
}

bool r4(std::string_view s, Groups& g) {  // (ip access-list|ipv6 access-list) (\S+)\s*$
  Scan c = Scan::AfterBlanks(s);
  return keywordToken(c, "ip access-list", "ipv6 access-list", g) && c.End();
}

bool r5(std::string_view s, Groups& g) {  // interface (\S+)\s*$
  Scan c = Scan::AfterBlanks(s);
  if (!c.Lit("interface ")) return false;
  g[1] = c.Token();
  return !g[1].empty() && c.End();
}

bool r6(std::string_view s, Groups& g) {  // (ip access-group|ipv6 access-group) (\S+) (in|out)\s*$
  Scan c = Scan::AfterBlanks(s);
  if (!keywordToken(c, "ip access-group", "ipv6 access-group", g) || !c.Lit(" ")) return false;
  const size_t b = c.i;
  if (!c.Lit("in") && !c.Lit("out")) return false;
  g[3] = s.substr(b, c.i - b);
  return c.End();
}

// "(?:standard |expanded |regexp )?(\S+)" followed by `then` (true when the rest fits): the
// keyword is taken when the rest then fits, else the name is read without it.
template <class Then>
bool listName(Scan c, std::string_view& name, Then&& then) {
  for (std::string_view kw : {"standard ", "expanded ", "regexp "}) {
    Scan k = c;
    if (!k.Lit(kw)) continue;
    name = k.Token();
    if (!name.empty() && then(k)) return true;
    break;
  }
  name = c.Token();
  return !name.empty() && then(c);
}

bool r7(std::string_view s, Groups& g) {  // ^ip (?:large-)?community-list (?:kw )?(\S+) permit (.+?)\s*$
  Scan c{s};
  if (!c.Lit("ip ")) return false;
  c.Lit("large-");
  if (!c.Lit("community-list ")) return false;
  return listName(c, g[1], [&](Scan& k) { return k.Lit(" permit ") && k.LazyRest(g[2]); });
}

bool r8(std::string_view s, Groups& g) {  // ^ip as-path access-list (\S+) permit (.+?)(?: any)?\s*$
  Scan c{s};
  if (!c.Lit("ip as-path access-list ")) return false;
  g[1] = c.Token();
  if (g[1].empty() || !c.Lit(" permit ")) return false;
  std::string_view r = c.Rest();
  if (r.empty()) return false;
  // The shortest non-empty start whose remainder is white space, or " any" and white space.
  size_t last = r.size();
  while (last > 0 && Scan::Space(r[last - 1])) --last;  // r[last..] is white space
  size_t take = std::max<size_t>(1, last);
  if (last >= 5 && r.substr(last - 4, 4) == " any") take = last - 4;
  g[2] = r.substr(0, take);
  return true;
}

bool listNameAnywhere(std::string_view s, std::string_view lead, Groups& g) {  // ^\s*<lead>(?:kw )?(\S+)
  Scan c = Scan::AfterBlanks(s);
  return c.Lit(lead) && listName(c, g[1], [](Scan&) { return true; });
}

bool r9(std::string_view s, Groups& g) { return listNameAnywhere(s, "ip community-list ", g); }
bool r10(std::string_view s, Groups& g) { return listNameAnywhere(s, "ip large-community-list ", g); }

bool leadToken(std::string_view s, std::string_view lead, Groups& g) {  // ^\s*<lead>(\S+)
  Scan c = Scan::AfterBlanks(s);
  if (!c.Lit(lead)) return false;
  g[1] = c.Token();
  return !g[1].empty();
}

bool r11(std::string_view s, Groups& g) { return leadToken(s, "ip as-path access-list ", g); }

bool r12(std::string_view s, Groups& g) {  // neighbor (\S+) route-map (\S+) (in|out)\b
  Scan c = Scan::AfterBlanks(s);
  std::string_view peer;
  if (!c.Neighbor(peer) || !c.Lit("route-map ")) return false;
  std::string_view map = c.Token();
  if (map.empty() || !c.Lit(" ")) return false;
  const size_t b = c.i;
  Scan in = c, out = c;
  if (in.Lit("in") && in.WordEnd()) {
    c = in;
  } else if (out.Lit("out") && out.WordEnd()) {
    c = out;
  } else {
    return false;
  }
  g[1] = peer;
  g[2] = map;
  g[3] = s.substr(b, c.i - b);
  return true;
}

bool r13(std::string_view s, Groups& g) {  // ^\s*ip(?:v6)? prefix-list (\S+)
  Scan c = Scan::AfterBlanks(s);
  if (!c.Lit("ip")) return false;
  c.Lit("v6");
  if (!c.Lit(" prefix-list ")) return false;
  g[1] = c.Token();
  return !g[1].empty();
}

bool r14(std::string_view s, Groups& g) { return leadToken(s, "route-map ", g); }

bool r15(std::string_view s, Groups& g) {  // ^(?:ip|ipv6) prefix-list (\S+)\s*$
  Scan c{s};
  if (!c.Lit("ip ") && !c.Lit("ipv6 ")) return false;
  if (!c.Lit("prefix-list ")) return false;
  g[1] = c.Token();
  return !g[1].empty() && c.End();
}

bool r16(std::string_view s, Groups& g) {  // ^\s+seq \d+ (?:permit|deny) (\S+?)(?: ge (\d+))?(?: le (\d+))?\s*$
  Scan c{s};
  c.Spaces();
  if (c.i == 0 || !c.Lit("seq ") || c.Digits().empty() || !c.Lit(" ")) return false;
  if (!c.Lit("permit ") && !c.Lit("deny ")) return false;
  g[1] = c.Token();
  if (g[1].empty()) return false;
  auto bound = [&](std::string_view kw, std::string_view& out) {
    Scan k = c;
    if (!k.Lit(kw)) return;
    std::string_view d = k.Digits();
    if (d.empty()) return;
    // Taken only when what follows can still match (another bound or the end).
    Scan after = k;
    if (!after.End() && !(kw == " ge " && after.s.substr(after.i, 4) == " le ")) return;
    out = d;
    c = k;
  };
  bound(" ge ", g[2]);
  bound(" le ", g[3]);
  if (!c.End()) return false;
  return true;
}

bool r17(std::string_view s, Groups& g) {  // ^\s*address-family (\S+?)(?: unicast)?\s*$
  Scan c = Scan::AfterBlanks(s);
  if (!c.Lit("address-family ")) return false;
  g[1] = c.Token();
  if (g[1].empty()) return false;
  Scan u = c;
  if (u.Lit(" unicast") && u.End()) return true;
  return c.End();
}

bool r18(std::string_view s, Groups& g) {  // ^\s*neighbor (\S+) default-originate\b
  Scan c = Scan::AfterBlanks(s);
  std::string_view peer;
  if (!c.Neighbor(peer) || !c.Lit("default-originate") || !c.WordEnd()) return false;
  g[1] = peer;
  return true;
}

bool r19(std::string_view s, Groups& g) {  // ^(ip|ipv6) route (?:vrf (\S+) )?(\S+) (\S+)(?: (\S+))?
  Scan c{s};
  const size_t b = c.i;
  if (!c.Lit("ipv6 ") && !c.Lit("ip ")) return false;
  g[1] = s.substr(b, c.i - b - 1);
  if (!c.Lit("route ")) return false;
  auto tail = [&](Scan k, Groups& out) {
    out[3] = k.Token();
    if (out[3].empty() || !k.Lit(" ")) return false;
    out[4] = k.Token();
    if (out[4].empty()) return false;
    Scan f = k;
    if (f.Lit(" ")) {
      std::string_view t = f.Token();
      if (!t.empty()) out[5] = t;
    }
    return true;
  };
  Scan v = c;
  if (v.Lit("vrf ")) {
    Groups with = g;
    with[2] = v.Token();
    if (!with[2].empty() && v.Lit(" ") && tail(v, with)) {
      g = with;
      return true;
    }
  }
  return tail(c, g);
}

bool r20(std::string_view s, Groups& g) {  // ^vrf instance (\S+)
  Scan c{s};
  if (!c.Lit("vrf instance ")) return false;
  g[1] = c.Token();
  return !g[1].empty();
}

constexpr cli::LinePattern::Matcher kFast[20] = {r1,  r2,  r3,  r4,  r5,  r6,  r7,  r8,  r9,  r10,
                                                 r11, r12, r13, r14, r15, r16, r17, r18, r19, r20};

const std::array<cli::LinePattern, 20>& table() {
  static const std::array<cli::LinePattern, 20>* t = [] {
    return new std::array<cli::LinePattern, 20>([]<size_t... I>(std::index_sequence<I...>) {
      return std::array<cli::LinePattern, 20>{cli::LinePattern(kRows[I].pattern, kRows[I].leads, kRows[I].indent, kRows[I].needle, kFast[I])...};
    }(std::make_index_sequence<20>{}));
  }();
  return *t;
}

// Compiled when the package is loaded.
[[maybe_unused]] const bool kCompiled = (table(), true);

}  // namespace

const cli::LinePattern& Pattern(int label) { return table().at(static_cast<size_t>(label - 1)); }

}  // namespace tarnwick::drivers::eos
