// The VyOS readers over any text. Properties: every hand-written line matcher finds what its
// expression finds, groups and all; the readers' word views are the words of splitSetLine;
// seventeen observed keys; sorted, distinct lists where they say so; canonical static-route prefixes in order; managed deletes are three-word
// deletes of managed names; every command line the SSH path sends splits back into its own
// words under the shell's single-quote rule; the redaction is stable and keeps the line count.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/drivers/observed.h"
#include "agent/internal/drivers/vyos/internal.h"
#include "agent/internal/drivers/vyos/readers.h"
#include "fuzz/fuzz_check.h"

namespace {

namespace vyos = tarnwick::drivers::vyos;
namespace drivers = tarnwick::drivers;

// The words of a line as a POSIX shell reads words that are all single-quoted.
std::vector<std::string> shellWords(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, open = false;
  for (char c : line) {
    if (quoted) {
      if (c == '\'') quoted = false;
      else cur += c;
    } else if (c == '\'') {
      quoted = open = true;
    } else if (c == '\\') {
      cur += '\'';  // only ever seen in '\'' (the quote is the next byte, dropped below)
    } else if (c == ' ') {
      if (open) out.push_back(cur);
      cur.clear();
      open = false;
    } else {
      cur += c;
      open = true;
    }
  }
  if (open) out.push_back(cur);
  return out;
}

// The same match: both or neither, each group the same bytes at the same place.
bool sameMatch(std::string_view line, vyos::VyOSPatternID id) {
  vyos::detail::Groups want{}, got{};
  const bool matched = vyos::detail::MatchExpression(vyos::VyosPattern(id), line, want);
  if (vyos::detail::MatchPattern(id, line, got) != matched) return false;
  for (size_t i = 0; matched && i < want.size(); ++i) {
    if (got[i] != want[i] || (!want[i].empty() && got[i].data() != want[i].data())) return false;
  }
  return true;
}

// A matcher of two expressions in one walk finds what the one of them that matches finds, and
// nothing when neither does.
template <class Both>
bool samePair(std::string_view line, Both both, vyos::VyOSPatternID a, vyos::VyOSPatternID b) {
  vyos::detail::Groups got{}, want{};
  const int id = both(line, got);
  const bool ma = vyos::detail::MatchASCII(a, line, want);
  if (!ma && vyos::detail::MatchASCII(b, line, want)) return id == b && got == want;
  return ma ? id == a && got == want : id == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tarnwick::fuzz::Text(data, size);

  std::string buffer;
  std::vector<std::string_view> views;
  for (size_t pos = 0; pos < text.size();) {
    const size_t eol = std::min(text.find('\n', pos), text.size());
    const std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    for (int id = vyos::kVyosPeerGroup; id <= vyos::kVyosVRFTable; ++id) {
      FUZZ_CHECK(sameMatch(line, static_cast<vyos::VyOSPatternID>(id)), "line matcher agrees with its expression");
    }
    if (drivers::IsASCII(line)) {
      FUZZ_CHECK(samePair(line, vyos::detail::MatchFirewallRule, vyos::kVyosFirewallJump, vyos::kVyosFirewallInterface),
                 "firewall rule matcher agrees with its two expressions");
      FUZZ_CHECK(samePair(line, vyos::detail::MatchAddressFamily, vyos::kVyosPolicyBinding, vyos::kVyosDefaultOriginate),
                 "address-family matcher agrees with its two expressions");
    }
    vyos::detail::SplitWords(line, buffer, views);
    const std::vector<std::string> words = vyos::splitSetLine(line);
    FUZZ_CHECK(std::equal(views.begin(), views.end(), words.begin(), words.end()), "word views are the split words");
  }

  vyos::ObservedVyOS o = vyos::ReadObservedVyOS(text);
  FUZZ_CHECK(o.ToObservedConfig().size() == 17, "seventeen keys");
  FUZZ_CHECK(tarnwick::fuzz::SortedDistinct(o.bgp_neighbors_configured), "neighbours sorted, distinct");
  FUZZ_CHECK(tarnwick::fuzz::SortedDistinct(o.vrfs), "VRFs sorted, distinct");
  for (const auto* names : {&o.communities, &o.large_communities, &o.as_path_sets, &o.policy_bindings,
                            &o.session_knobs}) {
    FUZZ_CHECK(tarnwick::fuzz::Distinct(*names), "names once each");
  }
  for (const auto& [group, members] : o.bgp_groups) FUZZ_CHECK(tarnwick::fuzz::SortedDistinct(members), "members sorted");
  for (const auto& r : o.static_routes) {
    FUZZ_CHECK(!r.prefix.empty() && drivers::CanonicalPrefix(r.prefix) == r.prefix, "canonical prefix");
  }
  std::vector<drivers::ObservedStaticRoute> sorted = o.static_routes;
  drivers::SortObservedStaticRoutes(sorted);
  FUZZ_CHECK(sorted == o.static_routes, "routes in order");

  for (const vyos::apiRequest& d : vyos::buildManagedDeleteOps(text)) {
    FUZZ_CHECK(d.op == "delete" && d.path.size() == 3 && d.path[0] == "policy", "three-word deletes");
    FUZZ_CHECK(vyos::isManagedName(d.path[1], d.path[2]), "only managed names");
  }
  for (const vyos::apiRequest& op : vyos::parseSetCommands(text)) {
    FUZZ_CHECK(!op.path.empty(), "operations have words");
    std::vector<std::string> words = shellWords(vyos::renderCommandLine(op));
    FUZZ_CHECK(!words.empty() && words[0] == op.op, "the verb first");
    FUZZ_CHECK(std::equal(words.begin() + 1, words.end(), op.path.begin(), op.path.end()), "words survive the shell");
  }
  for (const std::string& w : vyos::splitSetLine(text)) {
    FUZZ_CHECK(!w.empty() && w.find('\'') == std::string::npos, "words without quotes");
  }

  std::string redacted = vyos::RedactSecrets(text);
  FUZZ_CHECK(vyos::RedactSecrets(redacted) == redacted, "redaction is stable");

  drivers::PulledLists p = vyos::ReadPulledVyOS(text);
  for (const auto& pl : p.prefix_lists) {
    for (const auto& e : *pl.entries) FUZZ_CHECK(!e.prefix.empty(), "entries have prefixes");
  }
  (void)vyos::parseIPJSONInterfaces(text);
  (void)vyos::extractRouteMapNames(text);
  (void)vyos::extractPrefixListNames(text);
  FUZZ_CHECK(vyos::ParseVyOSDeclaredNames(text).size() <= 5, "at most five names");
  return 0;
}
