/*
 * Turns a PatternID into a compiled expression and its line hint. Both come from one table indexed
 * by the id, and the expressions are compiled into a single object while the program's static
 * objects are set up, so later lookups read shared data that no longer changes. ForEachMatch takes
 * both and tries the hint before the expression, while FindFirst goes straight to the expression.
 * A new pattern needs a row here and an enumerator at the same position.
 */
#include "agent/internal/drivers/iosxe/patterns.h"

#include <memory>

#include "agent/internal/drivers/re2_groups.h"

namespace tarnwick::drivers::iosxe {
namespace {

struct Source {
  const char* re;
  LineHint hint;
};

// Row order is the enumerator order of PatternID, and row 0 fills the gap because the ids start at
// 1. Hint fields left out of a row are empty, so the row for "interface " asks for no second
// prefix and no needle.
constexpr Source kSources[] = {
    {"", {false, ""}},
    {R"((?m)^\s*neighbor (\S+) peer-group\s*$)", {true, "neighbor ", "", " peer-group"}},
    {R"((?m)^\s*neighbor (\S+) peer-group (\S+)\s*$)", {true, "neighbor ", "", " peer-group "}},
    {R"((?m)^\s*neighbor (\d[\w.:]*|[0-9a-fA-F:]+:[\w.:]*) remote-as)", {true, "neighbor ", "", " remote-as"}},
    {R"((?m)^\s*(ip access-list extended|ipv6 access-list) (\S+)\s*$)", {true, "ip access-list extended ", "ipv6 access-list ", ""}},
    {R"((?m)^\s*interface (\S+)\s*$)", {true, "interface "}},
    {R"((?m)^\s*(ip access-group|ipv6 traffic-filter) (\S+) (in|out)\s*$)", {true, "ip access-group ", "ipv6 traffic-filter ", ""}},
    {R"((?m)^ip (?:large-)?community-list (?:standard |expanded )?(\S+) permit (.+?)\s*$)", {false, "ip community-list ", "ip large-community-list ", " permit "}},
    {R"((?m)^ip as-path access-list (\S+) permit (.+?)\s*$)", {false, "ip as-path access-list ", "", " permit "}},
    {R"((?m)^\s*ip community-list (?:standard |expanded )?(\S+))", {true, "ip community-list "}},
    {R"((?m)^\s*ip as-path access-list (\S+))", {true, "ip as-path access-list "}},
    {R"((?m)^\s*neighbor (\S+) route-map (\S+) (in|out)\b)", {true, "neighbor ", "", " route-map "}},
    {R"((?m)^\s*ip(?:v6)? prefix-list (\S+))", {true, "ip prefix-list ", "ipv6 prefix-list ", ""}},
    {R"((?m)^\s*route-map (\S+))", {true, "route-map "}},
    {R"((?m)^(?:ip|ipv6) prefix-list (\S+)(?: seq \d+)? (?:permit|deny) (\S+?)(?: ge (\d+))?(?: le (\d+))?\s*$)",
     {false, "ip prefix-list ", "ipv6 prefix-list ", ""}},
    {R"(^\s*address-family (\S+?)(?: unicast)?\s*$)", {true, "address-family "}},
    {R"(^\s*neighbor (\S+) default-originate\b)", {true, "neighbor ", "", " default-originate"}},
    {R"((?m)^ip route (?:vrf (\S+) )?(\d+\.\d+\.\d+\.\d+) (\d+\.\d+\.\d+\.\d+) (\S+)(?: (\S+))?)", {false, "ip route "}},
    {R"((?m)^ipv6 route (?:vrf (\S+) )?(\S+) (\S+)(?: (\S+))?)", {false, "ipv6 route "}},
    {R"((?m)^vrf definition (\S+))", {false, "vrf definition "}},
    {R"(BGP neighbor is (\S+?),\s+remote AS (\d+))", {false, ""}},
    {R"((?m)^\s*Prefixes Current:\s+(\d+)\s+(\d+))", {false, ""}},
    {R"((?m)^\s*Description:\s*(.+?)\s*$)", {false, ""}},
    {R"(BGP version 4, remote router ID (\S+))", {false, ""}},
    {R"(BGP state = (\S+?),\s+up for (\S+))", {false, ""}},
    {R"(BGP state = (\S+?)(?:\s|$))", {false, ""}},
    {R"(hold time is (\d+),\s+keepalive interval is (\d+) seconds)", {false, ""}},
    {R"((?m)^\s*For address family:\s*(.+?)\s*$)", {false, ""}},
};
// Catches a row without an enumerator, or the reverse, but not two rows in the wrong order.
static_assert(sizeof(kSources) / sizeof(kSources[0]) == kPatCount);

struct Compiled {
  std::unique_ptr<re2::RE2> re[kPatCount];
  Compiled() {
    // re[0] stays null, so id 0 must not reach Pat.
    for (size_t i = 1; i < kPatCount; ++i) re[i] = std::make_unique<re2::RE2>(kSources[i].re);
  }
};

const Compiled& compiled() {
  static const Compiled c;
  return c;
}

// Forces the compilation at program start. The function-local static also serves an initialiser in
// another file that calls Pat earlier.
[[maybe_unused]] const bool kWarm = (compiled(), true);

}  // namespace

const re2::RE2& Pat(PatternID id) { return *compiled().re[id]; }

const LineHint& HintFor(PatternID id) { return kSources[id].hint; }

// Searches the whole text rather than line by line, and does not consult the hint.
bool FindFirst(PatternID id, std::string_view text, Groups& g) { return MatchGroups(Pat(id), text, g, re2::RE2::UNANCHORED); }

}  // namespace tarnwick::drivers::iosxe
