// The IOS XE command-line configuration readers over one text as "show running-config" returns
// it: no reader fails, and their results keep their forms (sorted where they sort, canonical
// keys, no empty names).
#include <algorithm>

#include "agent/internal/drivers/iosxe/readers.h"
#include "fuzz/fuzz_check.h"

namespace xe = tarnwick::drivers::iosxe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tarnwick::fuzz::Text(data, size);
  for (const auto& names : {xe::ParseIosXePolicyNames(text), xe::ParseIosXePrefixListNames(text),
                            xe::ParseIosXeCommunityNames(text), xe::ParseIosXeAsPathNames(text),
                            xe::ParseIosXePolicyBindings(text), xe::ParseIosXeSessionKnobs(text)}) {
    for (const std::string& n : names) FUZZ_CHECK(!n.empty(), "no empty names");
  }
  for (const auto& [name, keys] : xe::ParseIosXePrefixEntries(text)) {
    FUZZ_CHECK(!name.empty(), "prefix lists are named");
    for (const std::string& k : keys) FUZZ_CHECK(std::count(k.begin(), k.end(), '|') == 2, "prefix keys have three parts");
  }
  (void)xe::ParseIosXeCommunityMembers(text);
  (void)xe::ParseIosXeAsPathMembers(text);
  for (const auto& [g, members] : xe::ParseIosXeBgpGroups(text)) {
    FUZZ_CHECK(std::is_sorted(members.begin(), members.end()), "group members sorted");
  }
  for (const auto& sorted : {xe::ParseIosXeBgpNeighborsConfigured(text), xe::ParseIosXeVRFs(text)}) {
    FUZZ_CHECK(std::is_sorted(sorted.begin(), sorted.end()), "sorted");
    FUZZ_CHECK(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end(), "distinct");
  }
  for (const auto& r : xe::ParseIosXeStaticRoutes(text)) {
    FUZZ_CHECK(!r.prefix.empty(), "routes have prefixes");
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
