/*
 * Turns the lines of a router's running configuration into names, groups, bindings and routes.
 * Walk hands a line to each reader in turn; a reader tries its patterns on it and stores what the
 * groups captured, and Take gives up the result at the end. LinePattern rejects most unsuitable
 * lines by cheap literal tests before a full match is tried. SessionKnobs and FirewallReader also
 * remember the current family or interface, so lines must reach them in file order.
 */
#include "agent/internal/drivers/cli_readers.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "agent/internal/drivers/re2_groups.h"

namespace tarnwick::drivers::cli {
namespace {

// Also counts the vertical tab, which RE2's \s does not. TrimLine uses this wider set, while
// LeadingSpace must skip just what a pattern's "^\s*" skips.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
// RE2's \s: [\t\n\f\r ].
bool isReSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// Quotes are removed in any number and mix, not as pairs, so a name made only of quotes becomes
// empty.
std::string_view stripQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return s;
}

// Byte-wise matching: a byte that is not UTF-8 is one \S character, as the hand-written
// matchers read it (in UTF-8 mode RE2 would let no class match it at all).
re2::RE2::Options byteOptions() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  return o;
}

}  // namespace

std::string_view TrimLine(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

size_t LeadingSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isReSpace(s[i])) ++i;
  return i;
}

LinePattern::LinePattern(std::string_view pattern, std::string_view leads, Indent indent, std::string_view needle,
                         Matcher fast)
    : re_(re2::StringPiece(pattern.data(), pattern.size()), byteOptions()),
      fast_(fast),
      indent_(indent),
      needle_(needle) {
  // A pattern that does not compile is a programming error, so construction throws rather than
  // leaving a reader that silently matches nothing.
  if (!re_.ok()) throw std::logic_error(fmt::format("bad pattern {}: {}", pattern, re_.error()));
  // Splits leads at each bar. Because the loop runs while pos <= size, an empty text still yields
  // one empty lead, whose mask is zero and which therefore lets every line through.
  for (size_t pos = 0; pos <= leads.size();) {
    size_t bar = leads.find('|', pos);
    if (bar == std::string_view::npos) bar = leads.size();
    leads_.emplace_back(leads.substr(pos, bar - pos));
    pos = bar + 1;
  }
  for (const std::string& l : leads_) {
    const size_t n = std::min<size_t>(8, l.size());
    Quick q{.bytes = Head8(l), .mask = 0};
    // The mask covers the lead's first n bytes in memory order, the order Head8 uses, so the test
    // works on either byte order. For "route-map " n is 8 and "route-ma" is compared; for "ip " n
    // is 3.
    std::memset(&q.mask, 0xff, n);
    q.bytes &= q.mask;
    quick_.push_back(q);
  }
}

bool LinePattern::matchFrom(const cli::Line& line, Groups& g) const {
  const std::string_view s = line.raw;
  if (fast_ != nullptr) {
    // The hand-written matcher reads the whole pattern itself: the head test only spared it the
    // lines that cannot begin with a lead.
    g = {};
    return fast_(s, g);
  }
  // Match has compared at most eight bytes, so the whole lead is checked here: "route-mapper"
  // passes the head test for "route-map " but fails this one.
  const std::string_view from = indent_ == kAnyIndent ? line.body : s;
  size_t lead = std::string_view::npos;
  for (const std::string& l : leads_) {
    if (from.starts_with(l)) {
      lead = l.size();
      break;
    }
  }
  if (lead == std::string_view::npos) return false;
  if (!needle_.empty() && from.find(needle_, lead) == std::string_view::npos) return false;
  // The pattern gets the raw line, not the stripped body, because its own "^\s*" deals with the
  // indentation.
  return MatchRE2(s, g);
}

bool LinePattern::MatchRE2(std::string_view s, Groups& g) const { return MatchGroups(re_, s, g); }

void NameList::Line(const cli::Line& l) {
  Groups g;
  if (!p_.Match(l, g)) return;
  // Quotes go before the name is stored, so a quoted and an unquoted spelling count as one name.
  std::string_view name = (options_ & kStripQuotes) ? stripQuotes(g[1]) : g[1];
  if (options_ & kSorted) {
    sorted_.Add(name);
  } else {
    names_.Add(name);
  }
}

std::vector<std::string> NameList::Take() && {
  if (options_ & kSorted) return sorted_.Take();
  std::vector<std::string> out = names_.Take();
  names_ = {};
  return out;
}

void TwoFormGroups::Line(const cli::Line& l) {
  Groups g;
  // A membership line never matches the definition pattern (which ends after the keyword).
  if (def_.Match(l, g)) {
    group(g[1]);
  } else if (mem_.Match(l, g)) {
    // group() may grow members_, but it runs before the element is looked up, so the reference is
    // taken after any reallocation. Repeated members are kept here and removed in Drain.
    members_[group(g[2])].push_back(g[1]);
  }
}

// Adds one empty list for each new name, keeping members_ in step with names_ so that a name's
// index finds its list.
uint32_t TwoFormGroups::group(std::string_view name) {
  auto [index, is_new] = names_.Insert(name);
  if (is_new) members_.emplace_back();
  return index;
}

MemberMap TwoFormGroups::Take() && {
  MemberMap out;
  std::move(*this).Drain([&](std::string_view name, std::span<const std::string_view> members) {
    // Drain delivers names in ascending byte order, so the end is the right hint for each
    // insertion. The strings are copied because the views hold only during the call.
    out.emplace_hint(out.end(), std::string(name), std::vector<std::string>(members.begin(), members.end()));
  });
  return out;
}

std::string Unchanged(std::string_view s) { return std::string(s); }

void MemberCollector::Line(const cli::Line& l) {
  Groups g;
  if (!p_.Match(l, g)) return;
  lists_.AddOwned(g[1], canon_(TrimLine(g[2])));
}

MemberMap MemberCollector::Take() && { return lists_.Take(); }

std::string BindingKey(std::string_view peer, std::string_view direction, std::string_view policy) {
  const std::string_view way = direction == "in" ? "import" : "export";
  std::string key;
  key.reserve(peer.size() + way.size() + policy.size() + 2);
  key.append(peer).append(1, '|').append(way).append(1, '|').append(policy);
  return key;
}

void PolicyBindings::Line(const cli::Line& l) {
  Groups g;
  // The pattern captures the policy before the direction, hence groups 3 and 2 in swapped order.
  if (p_.Match(l, g)) out_.AddOwned(BindingKey(g[1], g[3], g[2]));
}

std::string_view FamilyOf(std::string_view af_word) {
  return af_word.find('6') != std::string_view::npos ? "ipv6" : "ipv4";
}

void SessionKnobs::Line(const cli::Line& l) {
  Groups g;
  if (af_.Match(l, g)) {
    // FamilyOf returns views of string literals, so family_ stays valid after this line is gone.
    family_ = FamilyOf(g[1]);
  } else if (!family_.empty() && orig_.Match(l, g) && !g[1].empty()) {
    std::string key;
    // 19 is the slash plus the 18 characters of "|default-originate".
    key.reserve(g[1].size() + family_.size() + 19);
    key.append(g[1]).append(1, '/').append(family_).append("|default-originate");
    out_.AddOwned(std::move(key));
  }
}

bool CurrentInterface::Leave(const cli::Line& l) {
  // Blank and indented lines belong to the block, so they leave the interface set.
  if (l.blank() || l.indented) return false;
  if (bang_keeps_ && l.trimmed == "!") return false;
  name_.clear();
  return true;
}

void FirewallReader::Line(const cli::Line& l) {
  Groups g;
  if (def_.Match(l, g)) {
    std::string_view family = g[1].starts_with("ipv6") ? "ipv6" : "ipv4";
    std::string key;
    key.reserve(family.size() + 1 + g[2].size());
    key.append(family).append(1, '/').append(g[2]);
    // The key joins family and name, so an IPv4 and an IPv6 filter of the same name are both kept,
    // while a repeated definition adds nothing.
    if (seen_.AddOwned(std::move(key))) {
      fw_.policies.push_back({.name = std::string(g[2]), .family = std::string(family)});
    }
  }
  if (if_.Match(l, g)) {
    current_.Enter(g[1]);
    // Returns before Leave, since an unindented header would otherwise end the block it has just
    // opened.
    return;
  }
  // A definition line gets here too, so a top-level one also closes the open interface block.
  current_.Leave(l);
  if (current_.active() && att_.Match(l, g)) {
    fw_.bindings.push_back(
        {.interface = current_.name(), .direction = g[3] == "out" ? "out" : "in", .policy = std::string(g[2])});
  }
}

void StaticRouteSet::Add(ObservedStaticRoute r) { routes_.push_back(std::move(r)); }

std::vector<ObservedStaticRoute> StaticRouteSet::Take() && {
  std::vector<ObservedStaticRoute> in = std::move(routes_);
  // Sorted through their indexes, so each record moves once.
  std::vector<uint32_t> order(in.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // The ties refer to the records in place, so no record may be moved until the sort is done.
  auto key = [&](uint32_t i) { return std::tie(in[i].vrf, in[i].prefix, in[i].type, in[i].next_hop); };
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
  std::vector<ObservedStaticRoute> out;
  out.reserve(in.size());
  for (uint32_t i : order) {
    // Equal records are neighbours after the sort. The comparison uses out.back() because the
    // previous record in the input may already have been moved from.
    if (out.empty() || !(out.back() == in[i])) out.push_back(std::move(in[i]));
  }
  return out;
}

}  // namespace tarnwick::drivers::cli
