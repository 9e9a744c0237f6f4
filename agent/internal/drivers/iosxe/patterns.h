// The line patterns of the IOS XE readers, compiled once when the package loads and shared
// read-only.
//
//   ForEachMatch(Pat(kPatVRF), text, [&](const Groups& g) { names.Add(g[1]); });
//
// Each pattern begins at a line start and stays within its line, so a text is walked line by
// line and a pattern tried, anchored, only on lines whose first word (after the indentation
// the pattern allows) is its literal beginning.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>
#include <tuple>

#include <re2/re2.h>

namespace tarnwick::drivers::iosxe {

enum PatternID {
  kPatPeerGroupDecl = 1,   // neighbor G peer-group
  kPatPeerGroupMember,     // neighbor N peer-group G
  kPatRemoteAS,            // neighbor ADDR remote-as
  kPatACL,                 // ip access-list extended N | ipv6 access-list N
  kPatInterface,           // interface I (one line)
  kPatAccessGroup,         // ip access-group N in|out | ipv6 traffic-filter N in|out (one line)
  kPatCommunityMember,     // ip [large-]community-list [standard|expanded] N permit M
  kPatAsPathMember,        // ip as-path access-list N permit M
  kPatCommunityName,       // ip community-list [standard|expanded] N
  kPatAsPathName,          // ip as-path access-list N
  kPatNeighborRouteMap,    // neighbor N route-map RM in|out
  kPatPrefixListName,      // ip[v6] prefix-list N
  kPatRouteMapName,        // route-map N
  kPatPrefixListEntry,     // ip|ipv6 prefix-list N [seq S] permit|deny P [ge G] [le L]
  kPatAddressFamily,       // address-family F [unicast] (one line)
  kPatDefaultOriginate,    // neighbor N default-originate (one line)
  kPatIPRoute,             // ip route [vrf V] NET MASK HOP [EXTRA]
  kPatIPv6Route,           // ipv6 route [vrf V] PREFIX HOP [EXTRA]
  kPatVRFDefinition,       // vrf definition V
  kPatNeighborSection,     // BGP neighbor is P,  remote AS N
  kPatPrefixCounts,        // Prefixes Current: SENT RECEIVED
  kPatDescription,         // Description: D
  kPatRouterID,            // BGP version 4, remote router ID R
  kPatEstablished,         // BGP state = S, up for U
  kPatState,               // BGP state = S
  kPatHoldTime,            // hold time is H, keepalive interval is K seconds
  kPatAddressFamilyLabel,  // For address family: F
  kPatCount
};

const re2::RE2& Pat(PatternID id);

// Groups of one match: [0] the whole match, [1..] the capture groups ("" when not taking part).
using Groups = std::array<std::string_view, 6>;

struct LineHint {
  bool indent;               // the pattern allows blanks before the literal
  std::string_view prefix;   // the literal the (left-trimmed) line must begin with; "" for none
  std::string_view prefix2;  // another literal it may begin with instead; "" for none
  std::string_view needle;   // a text the line must hold; "" for none
  bool Allows(std::string_view head, std::string_view line) const {
    if (!head.starts_with(prefix) && (prefix2.empty() || !head.starts_with(prefix2))) return false;
    return needle.empty() || line.find(needle) != std::string_view::npos;
  }
};
const LineHint& HintFor(PatternID id);

// Calls fn(groups) for every match of the pattern in `text`, left to right, one per line.
template <class Fn>
void ForEachMatch(PatternID id, std::string_view text, Fn&& fn) {
  const re2::RE2& re = Pat(id);
  const LineHint& hint = HintFor(id);
  constexpr int kMax = static_cast<int>(std::tuple_size_v<Groups>);
  re2::StringPiece sub[kMax];
  const int n = std::min(kMax, re.NumberOfCapturingGroups() + 1);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    std::string_view head = line;
    if (hint.indent) {
      size_t i = 0;
      while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\f' ||
                                 head[i] == '\v')) {
        ++i;
      }
      head.remove_prefix(i);
    }
    if (!hint.Allows(head, line)) continue;
    if (!re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), re2::RE2::ANCHOR_START, sub, n)) continue;
    Groups g{};
    for (int i = 0; i < n; ++i) {
      if (sub[i].data() != nullptr) g[i] = std::string_view(sub[i].data(), sub[i].size());
    }
    fn(static_cast<const Groups&>(g));
  }
}

// Matches of a multi-line pattern over the whole text (the neighbour show output).
template <class Fn>
void ForEachMatchAll(PatternID id, std::string_view text, Fn&& fn) {
  const re2::RE2& re = Pat(id);
  constexpr int kMax = static_cast<int>(std::tuple_size_v<Groups>);
  re2::StringPiece sub[kMax];
  const int n = std::min(kMax, re.NumberOfCapturingGroups() + 1);
  const re2::StringPiece all(text.data(), text.size());
  size_t pos = 0;
  while (pos <= text.size() && re.Match(all, pos, text.size(), re2::RE2::UNANCHORED, sub, n)) {
    size_t end = static_cast<size_t>(sub[0].data() - text.data()) + sub[0].size();
    pos = end > pos ? end : pos + 1;
    Groups g{};
    for (int i = 0; i < n; ++i) {
      if (sub[i].data() != nullptr) g[i] = std::string_view(sub[i].data(), sub[i].size());
    }
    fn(static_cast<const Groups&>(g));
  }
}

// The first match of a pattern in `text`, or false.
bool FindFirst(PatternID id, std::string_view text, Groups& g);

}  // namespace tarnwick::drivers::iosxe
