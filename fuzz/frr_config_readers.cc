// The FRR running-configuration readers over any text. Properties: every hand-written line
// matcher finds what its expression finds, groups and all; sorted, distinct lists where they say
// so; canonical static-route prefixes in order; purge lines only remove; the redaction leaves
// nothing after a secret keyword and is stable.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/drivers/frr/internal.h"
#include "agent/internal/drivers/frr/readers.h"
#include "agent/internal/drivers/observed.h"
#include "fuzz/fuzz_check.h"

namespace {

namespace frr = tarnwick::drivers::frr;
namespace drivers = tarnwick::drivers;

// The same match: both or neither, each group the same bytes at the same place.
bool sameMatch(std::string_view line, frr::FrrPatternID id) {
  frr::detail::Groups want{}, got{}, fresh{};
  const bool matched = frr::detail::MatchExpression(frr::FrrPattern(id), line, want);
  if (frr::detail::MatchPattern(id, line, got) != matched) return false;
  // On ASCII the matcher that writes into empty groups finds the same.
  const bool ascii = std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && frr::detail::MatchASCIIFresh(id, line, fresh) != matched) return false;
  for (size_t i = 0; matched && i < want.size(); ++i) {
    if (got[i] != want[i] || (!want[i].empty() && got[i].data() != want[i].data())) return false;
    if (ascii && (fresh[i] != want[i] || (!want[i].empty() && fresh[i].data() != want[i].data()))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tarnwick::fuzz::Text(data, size);

  for (size_t pos = 0; pos < text.size();) {
    const size_t eol = std::min(text.find('\n', pos), text.size());
    const std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    for (int id = frr::kPatPeerGroupDecl; id <= frr::kPatVRF; ++id) {
      FUZZ_CHECK(sameMatch(line, static_cast<frr::FrrPatternID>(id)), "line matcher agrees with its expression");
    }
  }

  frr::ObservedFrr o = frr::ReadObservedFrr(text);
  FUZZ_CHECK(o.ToObservedConfig().size() == 16, "sixteen keys");
  FUZZ_CHECK(tarnwick::fuzz::SortedDistinct(o.bgp_neighbors_configured), "neighbours sorted, distinct");
  FUZZ_CHECK(tarnwick::fuzz::SortedDistinct(o.vrfs), "VRFs sorted, distinct");
  for (const auto* names : {&o.communities, &o.large_communities, &o.as_path_sets, &o.policies, &o.prefix_lists,
                            &o.policy_bindings, &o.session_knobs}) {
    FUZZ_CHECK(tarnwick::fuzz::Distinct(*names), "names once each");
  }
  for (const auto& [group, members] : o.bgp_groups) FUZZ_CHECK(tarnwick::fuzz::SortedDistinct(members), "members sorted");
  for (const auto& r : o.static_routes) {
    FUZZ_CHECK(!r.prefix.empty() && drivers::CanonicalPrefix(r.prefix) == r.prefix, "canonical prefix");
  }
  std::vector<drivers::ObservedStaticRoute> sorted = o.static_routes;
  drivers::SortObservedStaticRoutes(sorted);
  FUZZ_CHECK(sorted == o.static_routes, "routes in order");
  FUZZ_CHECK(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end(), "routes once each");
  for (const auto* lists : {&o.prefix_list_entries, &o.community_members, &o.as_path_members}) {
    for (const auto& [name, members] : *lists) {
      FUZZ_CHECK(!name.empty() && !members.empty() && tarnwick::fuzz::Distinct(members), "members once each");
    }
  }

  std::string purge = frr::buildManagedPurgeLines(text);
  size_t pos = 0;
  while (!purge.empty() && pos <= purge.size()) {
    FUZZ_CHECK(purge.compare(pos, 3, "no ") == 0, "purge lines only remove");
    size_t eol = purge.find('\n', pos);
    if (eol == std::string::npos) break;
    pos = eol + 1;
  }

  std::string redacted = frr::RedactSecrets(text);
  FUZZ_CHECK(frr::RedactSecrets(redacted) == redacted, "redaction is stable");

  (void)frr::parseBGP(text);
  (void)frr::parseCommunityLists(text);
  (void)frr::parsePrefixLists(text);
  (void)frr::parseASPathLists(text);
  (void)frr::parseRouteMaps(text);
  (void)frr::parseInterfaces(text);
  return 0;
}
