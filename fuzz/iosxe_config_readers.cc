// The IOS XE command-line configuration readers over one text as "show running-config" returns
// it: the hand-written line matchers give exactly the patterns' matches, the one pass stores
// what each reader gives alone, no reader fails, and their results keep their forms (sorted
// where they sort, canonical keys, no empty names).
#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/internal/drivers/iosxe/config_readers.h"
#include "agent/internal/drivers/iosxe/internal.h"
#include "agent/internal/drivers/iosxe/readers.h"
#include "fuzz/fuzz_check.h"

namespace xe = tarnwick::drivers::iosxe;

// Checks the IOS XE readers against each other on a single text. Two line matchers are compared
// first, then ConfigReaders fills a DeviceState whose stored JSON must equal three of the separate
// parse functions. The rest parses the same text again, reader by reader, and tests the form of
// the results. FUZZ_CHECK aborts at the first broken property, so reaching the end means they
// held.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tarnwick::fuzz::Text(data, size);
  xe::detail::ForEachLine(text, [](std::string_view line) {
    // Ids start at 1 and stop before kPatCount, so a pattern numbered below that bound is compared
    // without a change here.
    for (int id = 1; id < xe::kPatCount; ++id) {
      xe::Groups fast{}, re{};
      const bool a = xe::MatchLine(static_cast<xe::PatternID>(id), line, fast);
      FUZZ_CHECK(a == xe::MatchLineRE2(static_cast<xe::PatternID>(id), line, re), "matcher agrees with the pattern");
      // When neither matcher matches, the groups are not compared, so a failed match may leave
      // them in any state.
      for (size_t i = 1; a && i < re.size(); ++i) FUZZ_CHECK(fast[i] == re[i], "same groups");
    }
  });
  xe::ConfigReaders all;
  all.Read(text);
  tarnwick::drivers::DeviceState st;
  std::move(all).Store(st);
  // An exact count, so a new observed key needs this number raised along with Store.
  FUZZ_CHECK(st.observed_config.size() == 16, "every observed key stored");
  FUZZ_CHECK(st.observed_config.at("static_routes") == nlohmann::json(xe::ParseIosXeStaticRoutes(text)), "one pass = alone");
  FUZZ_CHECK(st.observed_config.at("igp") == nlohmann::json(xe::ParseIosXeIGP(text)), "one pass = alone (igp)");
  FUZZ_CHECK(st.observed_config.at("firewall") == nlohmann::json(xe::ParseIosXeFirewall(text)), "one pass = alone (firewall)");
  // The braced list needs one common result type from the six readers, and it keeps their results
  // alive while the loop runs.
  for (const auto& names : {xe::ParseIosXePolicyNames(text), xe::ParseIosXePrefixListNames(text),
                            xe::ParseIosXeCommunityNames(text), xe::ParseIosXeAsPathNames(text),
                            xe::ParseIosXePolicyBindings(text), xe::ParseIosXeSessionKnobs(text)}) {
    for (const std::string& n : names) FUZZ_CHECK(!n.empty(), "no empty names");
  }
  for (const auto& [name, keys] : xe::ParseIosXePrefixEntries(text)) {
    FUZZ_CHECK(!name.empty(), "prefix lists are named");
    // Two separators make three parts, as in "a|b|c"; a key such as "a||" also passes, since empty
    // parts are not tested.
    for (const std::string& k : keys) FUZZ_CHECK(std::count(k.begin(), k.end(), '|') == 2, "prefix keys have three parts");
  }
  (void)xe::ParseIosXeCommunityMembers(text);
  (void)xe::ParseIosXeAsPathMembers(text);
  for (const auto& [g, members] : xe::ParseIosXeBgpGroups(text)) {
    // Equal neighbours pass is_sorted, so a repeated member is accepted here, unlike in the
    // neighbour and VRF lists below.
    FUZZ_CHECK(std::is_sorted(members.begin(), members.end()), "group members sorted");
  }
  for (const auto& sorted : {xe::ParseIosXeBgpNeighborsConfigured(text), xe::ParseIosXeVRFs(text)}) {
    FUZZ_CHECK(std::is_sorted(sorted.begin(), sorted.end()), "sorted");
    // adjacent_find sees just neighbouring pairs, so it proves uniqueness because the check above
    // has established the order.
    FUZZ_CHECK(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end(), "distinct");
  }
  for (const auto& r : xe::ParseIosXeStaticRoutes(text)) {
    FUZZ_CHECK(!r.prefix.empty(), "routes have prefixes");
    // Written as an implication: a route of another type passes with an empty next hop.
    FUZZ_CHECK(r.type != "address" || !r.next_hop.empty(), "address routes name their hop");
  }
  auto mpls = xe::ParseIosXeMPLS(text);
  FUZZ_CHECK(std::is_sorted(mpls.protocols.begin(), mpls.protocols.end()), "protocols sorted");
  for (const auto& igp : xe::ParseIosXeIGP(text)) FUZZ_CHECK(!igp.protocol.empty(), "igp protocol");
  auto fw = xe::ParseIosXeFirewall(text);
  for (const auto& f : fw.policies) FUZZ_CHECK(f.family == "ipv4" || f.family == "ipv6", "filter family");
  for (const auto& b : fw.bindings) FUZZ_CHECK(b.direction == "in" || b.direction == "out", "binding direction");
  return 0;
}
