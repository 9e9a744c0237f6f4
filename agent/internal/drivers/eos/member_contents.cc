// Members of community lists (canonical) and AS-path lists (as written), and prefix-list entries.
#include "agent/internal/bgpcanon/bgpcanon.h"
#include "agent/internal/drivers/eos/readers.h"
#include "agent/internal/prefixcanon/prefixcanon.h"

namespace tarnwick::drivers::eos {
std::string canonicalCommunity(std::string_view s) { return bgpcanon::Community(s); }

// Empty text, a non-digit and overflow all give 0, so a prefix-list entry without "ge" or "le"
// passes 0 for that bound.
int64_t atoiEos(std::string_view s) {
  if (s.empty()) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // The test comes before the multiplication, so v never overflows. At 922337203685477580 a
    // further 7 still fits, giving INT64_MAX, but an 8 returns 0.
    if (v > (INT64_MAX - (c - '0')) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

MemberMap ParseEosCommunityMembers(std::string_view text) {
  cli::MemberCollector r(Pattern(7), canonicalCommunity);
  cli::Walk(text, r);
  return std::move(r).Take();
}

MemberMap ParseEosAsPathMembers(std::string_view text) {
  cli::MemberCollector r(Pattern(8), cli::Unchanged);
  cli::Walk(text, r);
  return std::move(r).Take();
}

void PrefixEntriesReader::Line(const cli::Line& l) {
  cli::Groups g;
  if (Pattern(15).Match(l, g)) {
    current_ = g[1];
    entries_.Open(current_);  // a list with no entries is listed too, empty
    return;
  }
  // Entry lines count only while a list is open.
  if (current_.empty()) return;
  if (Pattern(16).Match(l, g)) {
    entries_.AddOwned(current_, prefixcanon::Key(g[1], atoiEos(g[2]), atoiEos(g[3])));  // "" dropped
  } else if (!l.blank() && !l.indented) {
    // A non-blank line at the margin closes the list. Blank lines and indented lines that are not
    // entries leave it open, so later entries still join it.
    current_ = {};
  }
}

MemberMap PrefixEntriesReader::Take() && { return entries_.Take(); }

MemberMap ParseEosPrefixEntries(std::string_view text) {
  PrefixEntriesReader r;
  cli::Walk(text, r);
  return std::move(r).Take();
}

}  // namespace tarnwick::drivers::eos
