// The EOS running-configuration readers over any text. Properties they promise: the one-pass
// reader stores what each reader gives alone; sorted, distinct lists where they say so; static
// routes with canonical prefixes, distinct and in order; bindings only under interfaces.
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/drivers/eos/readers.h"
#include "agent/internal/drivers/observed.h"
#include "fuzz/fuzz_check.h"

namespace {

namespace eos = tarnwick::drivers::eos;
namespace drivers = tarnwick::drivers;

}  // namespace

// Sends one text through the EOS readers along three paths: line by line through two matchers, in
// a single pass through ConfigReaders into a DeviceState, and through the separate parse
// functions. The stored JSON is compared with the separate results for four keys, and the later
// checks test order, uniqueness and shape. A broken property aborts inside FUZZ_CHECK, so the
// return value is 0 whatever the text holds. There is no size guard, so empty text has to pass
// too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tarnwick::fuzz::Text(data, size);

  // The hand-written matchers give exactly the patterns' matches and groups.
  tarnwick::drivers::cli::ForEachLine(text, [](const tarnwick::drivers::cli::Line& l) {
    // Labels run from 1 to 20 inclusive, so a pattern added with a higher label is not compared
    // until this bound moves.
    for (int label = 1; label <= 20; ++label) {
      // Both sets of groups start empty for each label, so no capture from an earlier pattern can
      // hide a difference.
      tarnwick::drivers::cli::Groups fast{}, re{};
      const bool a = eos::Pattern(label).Match(l, fast);
      FUZZ_CHECK(a == eos::Pattern(label).MatchRE2(l.raw, re), "matcher agrees with the pattern");
      // Groups are compared just after a match, and from index 1, so group 0 may differ between
      // the matchers.
      for (size_t i = 1; a && i < re.size(); ++i) FUZZ_CHECK(fast[i] == re[i], "same groups");
    }
  });

  eos::ConfigReaders all;
  all.Read(text);
  drivers::DeviceState st;
  // Store takes the readers as an rvalue, so they count as used up here and the checks below work
  // from the state or the text.
  std::move(all).Store(st);
  // The count is exact: a key added to or dropped from Store has to change this number, even for
  // text with no configuration.
  FUZZ_CHECK(st.observed_config.size() == 17, "every observed key stored");
  FUZZ_CHECK(st.observed_config.at("policies") == nlohmann::json(eos::ParseEosPolicyNames(text)), "one pass = alone");
  FUZZ_CHECK(st.observed_config.at("prefix_list_entries") == nlohmann::json(eos::ParseEosPrefixEntries(text)),
             "one pass = alone (prefix entries)");
  FUZZ_CHECK(st.observed_config.at("igp") == nlohmann::json(eos::ParseEosIGP(text)), "one pass = alone (igp)");
  FUZZ_CHECK(st.observed_config.at("bgp_groups") == nlohmann::json(eos::ParseEosBgpGroups(text)),
             "one pass = alone (peer groups)");

  // Both members are dereferenced, so Store must set them even when the text names no policy or
  // list.
  FUZZ_CHECK(tarnwick::fuzz::Distinct(*st.policy_names) && tarnwick::fuzz::Distinct(*st.prefix_lists), "names once each");
  FUZZ_CHECK(tarnwick::fuzz::Distinct(eos::ParseEosCommunityNames(text)), "community names once each");
  FUZZ_CHECK(tarnwick::fuzz::Distinct(eos::ParseEosPolicyBindings(text)), "bindings once each");
  FUZZ_CHECK(tarnwick::fuzz::Distinct(eos::ParseEosSessionKnobs(text)), "knobs once each");
  FUZZ_CHECK(tarnwick::fuzz::SortedDistinct(eos::ParseEosBgpNeighborsConfigured(text)), "neighbours sorted, distinct");
  FUZZ_CHECK(tarnwick::fuzz::SortedDistinct(eos::ParseEosVRFs(text)), "VRFs sorted, distinct");
  for (const auto& [group, members] : eos::ParseEosBgpGroups(text)) {
    FUZZ_CHECK(tarnwick::fuzz::SortedDistinct(members), "group members sorted, distinct");
  }
  for (const auto& [name, keys] : eos::ParseEosPrefixEntries(text)) {
    FUZZ_CHECK(tarnwick::fuzz::Distinct(keys), "entry keys once per list");
  }

  std::vector<drivers::ObservedStaticRoute> routes = eos::ParseEosStaticRoutes(text);
  for (size_t i = 0; i < routes.size(); ++i) {
    FUZZ_CHECK(drivers::CanonicalPrefix(routes[i].prefix) == routes[i].prefix, "canonical prefix");
    FUZZ_CHECK(routes[i].type != "discard" || routes[i].next_hop.empty(), "discard has no next hop");
    if (i > 0) {
      auto key = [](const drivers::ObservedStaticRoute& r) { return std::tie(r.vrf, r.prefix, r.type, r.next_hop); };
      // Strict less-than proves order and uniqueness together: two routes alike in VRF, prefix and
      // type pass if their next hops ascend, while an exact repeat fails because neither key is
      // less.
      FUZZ_CHECK(key(routes[i - 1]) < key(routes[i]), "routes sorted and distinct");
    }
  }
  for (const auto& b : eos::ParseEosFirewall(text).bindings) {
    FUZZ_CHECK(!b.interface.empty() && (b.direction == "in" || b.direction == "out"), "binding shape");
  }
  drivers::ObservedMPLS mpls = eos::ParseEosMPLS(text);
  FUZZ_CHECK(tarnwick::fuzz::SortedDistinct(mpls.protocols) && tarnwick::fuzz::SortedDistinct(mpls.interfaces), "mpls normalised");
  return 0;
}
