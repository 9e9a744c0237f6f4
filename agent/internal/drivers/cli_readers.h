// Readers of command-line running configurations ("show running-config" text), shared by the
// drivers whose routers speak an industry-standard command line. Each driver keeps its own
// pattern table; the readers here are the algorithms.
//
// Patterns are RE2 texts written for the whole configuration with "(?m)" ("^" and "$" at line
// boundaries). Every pattern here stays within one line, so it is tried on one line at a time,
// and only on the lines that begin with its literal lead — which gives the same matches as a
// scan of the whole text, in one pass over the lines for all readers together:
//
//   static const cli::LinePattern kRouteMap{"(?m)^\\s*route-map (\\S+)", "route-map ", cli::kAnyIndent};
//   cli::NameList names(kRouteMap);
//   cli::Walk(text, names);                 // or Walk(text, a, b, c, ...) for several readers
//   std::vector<std::string> out = std::move(names).Take();
//
// Lines are split at "\n" only; a trailing "\r" stays on the raw line and is removed by trimming
// (and absorbed by the patterns' "\s"). Readers are plain values used by one task; the compiled
// patterns are shared read-only.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <re2/re2.h>

#include "agent/internal/drivers/expr_cursor.h"
#include "agent/internal/drivers/observed.h"
#include "agent/internal/drivers/textread/textread.h"

namespace tarnwick::drivers::cli {

// One line of the configuration.
struct Line {
  std::string_view raw;      // without the "\n"
  std::string_view trimmed;  // white space removed at both ends
  std::string_view body;     // raw without its leading white space (as "^\s*" skips it)
  bool indented = false;     // raw begins with a blank or a tab
  uint64_t raw_head = 0;     // the first (up to) 8 bytes of raw and of body, zero-padded, for
  uint64_t body_head = 0;    // quick tests of a literal beginning
  bool blank() const { return trimmed.empty(); }
};

// Calls fn(line) for every line of `text` (textread::Lines: a "\r" before "\n" dropped, no empty
// last line after a final "\n").
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn);

// Where a pattern's lead may stand: at the very start of the line ("^ip route"), or after any
// leading white space ("^\s*neighbor").
enum Indent { kLineStart, kAnyIndent };

// A compiled pattern with the literals its matches begin with (one of `leads`, "|"-separated)
// and a literal every match contains after the lead (`needle`, may be empty). The literals only
// spare the pattern lines it cannot match; they never make it match more.
class LinePattern {
 public:
  using Groups = std::array<std::string_view, 7>;
  // A hand-written matcher that gives exactly the pattern's matches and groups on one raw line
  // (checked against the pattern by the tests and the fuzz harness); RE2 is used without one.
  using Matcher = bool (*)(std::string_view line, Groups& groups);

  LinePattern(std::string_view pattern, std::string_view leads, Indent indent, std::string_view needle = {},
              Matcher fast = nullptr);
  // Fills groups[1..] ("" for a group that took no part) and returns true when the line matches.
  bool Match(const Line& line, Groups& groups) const {
    const uint64_t head = indent_ == kAnyIndent ? line.body_head : line.raw_head;
    for (const Quick& q : quick_) {
      if ((head & q.mask) == q.bytes) return matchFrom(line, groups);
    }
    return false;
  }
  // The same through RE2 alone, on any line (no leads, no needle, no hand matcher).
  bool MatchRE2(std::string_view line, Groups& groups) const;
  const re2::RE2& re() const { return re_; }

 private:
  bool matchFrom(const Line& line, Groups& groups) const;
  // The first (up to) 8 bytes of a lead as Line's heads hold them.
  struct Quick {
    uint64_t bytes = 0;
    uint64_t mask = 0;
  };

  re2::RE2 re_;
  Matcher fast_;
  std::vector<Quick> quick_;
  std::vector<std::string> leads_;
  Indent indent_;
  std::string needle_;
};
using Groups = LinePattern::Groups;

// Pieces of hand-written matchers, with RE2's classes: \s is [\t\n\f\r ], \S anything else, \w
// [0-9A-Za-z_], \d [0-9].
struct Scan {
  std::string_view s;
  size_t i = 0;
  static bool Space(char c) { return IsExprSpace(c); }
  static bool Word(char c) { return IsExprWord(c); }
  bool Lit(std::string_view l) {
    if (s.substr(i, l.size()) != l) return false;
    i += l.size();
    return true;
  }
  void Spaces() {
    while (i < s.size() && Space(s[i])) ++i;
  }
  // \S+ (greedy): the token at i, or empty (no match) when none.
  std::string_view Token() {
    size_t b = i;
    while (i < s.size() && !Space(s[i])) ++i;
    return s.substr(b, i - b);
  }
  // \d+ (greedy).
  std::string_view Digits() {
    size_t b = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return s.substr(b, i - b);
  }
  // "\s*$": only white space is left.
  bool End() const {
    for (size_t k = i; k < s.size(); ++k) {
      if (!Space(s[k])) return false;
    }
    return true;
  }
  // "\b" after a word character.
  bool WordEnd() const { return i >= s.size() || !Word(s[i]); }
  std::string_view Rest() const { return s.substr(i); }
  // "(.+?)\s*$" from here: the rest without its trailing white space, at least one character.
  bool LazyRest(std::string_view& out) const {
    std::string_view r = Rest();
    if (r.empty()) return false;
    size_t e = r.size();
    while (e > 1 && Space(r[e - 1])) --e;
    out = r.substr(0, e);
    return true;
  }

  // A scan of `line` past its leading white space ("^\s*").
  static Scan AfterBlanks(std::string_view line) {
    Scan c{line};
    c.Spaces();
    return c;
  }
  // "\S+" followed by one blank; false when the token is empty or no blank follows (`tok` is set
  // either way once the token is read).
  bool TokenThenBlank(std::string_view& tok) {
    tok = Token();
    return !tok.empty() && Lit(" ");
  }
  // "neighbor (\S+) ".
  bool Neighbor(std::string_view& peer) { return Lit("neighbor ") && TokenThenBlank(peer); }
  // "neighbor (\d[\w.:]*|[0-9a-fA-F:]+:[\w.:]*) remote-as": `peer` set only on a match.
  bool NeighborRemoteAS(std::string_view& peer) {
    if (!Lit("neighbor ")) return false;
    const size_t b = i;
    while (i < s.size() && (Word(s[i]) || s[i] == '.' || s[i] == ':')) ++i;
    const std::string_view run = s.substr(b, i - b);
    if (run.empty() || !Lit(" remote-as") || !IsPeerAddressRun(run)) return false;
    peer = run;
    return true;
  }
};

// Feeds every line of `text` to each reader's Line(const Line&), readers in argument order.
template <class... Readers>
void Walk(std::string_view text, Readers&... readers) {
  ForEachLine(text, [&](const Line& l) { (readers.Line(l), ...); });
}


// Name lists: group 1 of every match, non-empty, each once. kStripQuotes first removes every
// leading and trailing ' and " (names written in quotes). kSorted sorts the result by bytes.
enum NameOptions : unsigned { kPlain = 0, kStripQuotes = 1, kSorted = 2 };
class NameList {
 public:
  explicit NameList(const LinePattern& p, unsigned options = kPlain) : p_(p), options_(options) {}
  void Line(const cli::Line& l);
  std::vector<std::string> Take() &&;

 private:
  const LinePattern& p_;
  unsigned options_;
  textread::FirstSeen names_;
  textread::DistinctSorted sorted_;
};

using drivers::MemberMap;

// Peer groups written in two forms: a definition line (group 1 the group) and a membership line
// (group 1 the neighbour, group 2 the group). A group only defined keeps an empty list; a group
// only used in memberships is listed too; each member once per group; lists sorted.
class TwoFormGroups {
 public:
  TwoFormGroups(const LinePattern& definition, const LinePattern& membership) : def_(definition), mem_(membership) {}
  void Line(const cli::Line& l);
  MemberMap Take() &&;
  // Hands every group over in the byte order of the names, fn(name, members): the members
  // sorted and distinct, views into the text valid during the call.
  template <class Fn>
  void Drain(Fn&& fn) && {
    const std::vector<std::string_view>& names = names_.keys();
    for (uint32_t i : textread::ByteOrder(names)) {
      // Sorted and distinct: the same as keeping each (group, member) pair once, then sorting.
      std::vector<std::string_view>& m = members_[i];
      std::sort(m.begin(), m.end());
      m.erase(std::unique(m.begin(), m.end()), m.end());
      fn(names[i], std::span<const std::string_view>(m));
      std::vector<std::string_view>().swap(m);
    }
    names_ = {};
    members_ = std::vector<std::vector<std::string_view>>();
  }

 private:
  uint32_t group(std::string_view name);
  const LinePattern& def_;
  const LinePattern& mem_;
  textread::Distinct<std::string_view> names_;
  std::vector<std::vector<std::string_view>> members_;  // by the group's index, views into the text
};

// Members by list name: group 1 the name, group 2 the member, trimmed and canonicalised; empty
// names and members dropped; each member once per name, first-seen order.
using Canonicaliser = std::string (*)(std::string_view);
std::string Unchanged(std::string_view s);
class MemberCollector {
 public:
  MemberCollector(const LinePattern& p, Canonicaliser canon) : p_(p), canon_(canon) {}
  void Line(const cli::Line& l);
  MemberMap Take() &&;

 private:
  const LinePattern& p_;
  Canonicaliser canon_;
  textread::Members lists_;
};

// Route-map attachments to neighbours: group 1 the peer, group 2 the route-map, group 3 "in"
// or "out"; each "peer|import|map" or "peer|export|map" once, first-seen order.
std::string BindingKey(std::string_view peer, std::string_view direction, std::string_view policy);
class PolicyBindings {
 public:
  explicit PolicyBindings(const LinePattern& p) : p_(p) {}
  void Line(const cli::Line& l);
  std::vector<std::string> Take() && { return std::move(out_).Take(); }

 private:
  const LinePattern& p_;
  textread::FirstSeen out_;
};

// "ipv6" when the address-family word contains "6", else "ipv4".
std::string_view FamilyOf(std::string_view af_word);

// default-originate per family: an address-family line (group 1 its word) sets the family,
// which then holds until the next one; a default-originate line (group 1 the peer) with a
// family set gives "peer/family|default-originate", each once.
class SessionKnobs {
 public:
  SessionKnobs(const LinePattern& family, const LinePattern& originate) : af_(family), orig_(originate) {}
  void Line(const cli::Line& l);
  std::vector<std::string> Take() && { return std::move(out_).Take(); }

 private:
  const LinePattern& af_;
  const LinePattern& orig_;
  std::string_view family_;
  textread::FirstSeen out_;
};

// The interface whose block a line is in: an interface header sets it; a line that is not
// blank and not indented ends it (a "!" line too, unless bang_keeps).
class CurrentInterface {
 public:
  explicit CurrentInterface(bool bang_keeps) : bang_keeps_(bang_keeps) {}
  // Sets the interface (a header line).
  void Enter(std::string_view name) { name_.assign(name); }
  // Ends it when the line is a top-level statement; true when that happened.
  bool Leave(const cli::Line& l);
  bool active() const { return !name_.empty(); }
  const std::string& name() const { return name_; }

 private:
  bool bang_keeps_;
  std::string name_;
};

// Packet filters and their attachments: a definition line (group 1 the keyword, "ipv6..." for
// IPv6; group 2 the name) gives one filter per family and name, first-seen order; an interface
// header (group 1) opens a block that any top-level line ends; inside it an attachment line
// (group 2 the filter, group 3 "in" or "out") binds the filter, every time it appears.
class FirewallReader {
 public:
  FirewallReader(const LinePattern& definition, const LinePattern& interface, const LinePattern& attachment)
      : def_(definition), if_(interface), att_(attachment), current_(false) {}
  void Line(const cli::Line& l);
  ObservedFirewall Take() && {
    seen_ = {};
    return std::move(fw_);
  }

 private:
  const LinePattern& def_;
  const LinePattern& if_;
  const LinePattern& att_;
  CurrentInterface current_;
  textread::FirstSeen seen_;
  ObservedFirewall fw_;
};

// Static routes: each record once (all four fields), sorted by SortObservedStaticRoutes.
class StaticRouteSet {
 public:
  void Add(ObservedStaticRoute r);
  std::vector<ObservedStaticRoute> Take() &&;

 private:
  std::vector<ObservedStaticRoute> routes_;
};

// ---- template definitions -------------------------------------------------------------------

std::string_view TrimLine(std::string_view s);
// The first (up to) 8 bytes of s in memory order, zero-padded.
inline uint64_t Head8(std::string_view s) {
  uint64_t v = 0;
  std::memcpy(&v, s.data(), s.size() < 8 ? s.size() : 8);
  return v;
}
// Length of the leading run of RE2's "\s" characters ([\t\n\f\r ]).
size_t LeadingSpace(std::string_view s);

template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  for (std::string_view raw : textread::Lines(text)) {
    Line l;
    l.raw = raw;
    l.trimmed = TrimLine(raw);
    l.body = raw.substr(LeadingSpace(raw));
    l.raw_head = Head8(raw);
    l.body_head = Head8(l.body);
    l.indented = !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
    fn(static_cast<const Line&>(l));
  }
}

}  // namespace tarnwick::drivers::cli
