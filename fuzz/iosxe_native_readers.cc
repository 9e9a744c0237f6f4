// The IOS XE native-YANG readers and the strict XML walk under them, over one reply: a text
// that is not a NETCONF reply gives absent results, any other gives results in their finished
// form (de-duplicated and sorted), however the XML breaks off.
#include <algorithm>

#include "agent/internal/drivers/iosxe/readers.h"
#include "fuzz/fuzz_check.h"

namespace xe = tarnwick::drivers::iosxe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tarnwick::fuzz::Text(data, size);
  const bool xml = xe::looksLikeNetconfXML(text);
  auto n = xe::ParseIosXeNativeConfig(text);
  FUZZ_CHECK(n.has_value() == xml, "present exactly for NETCONF replies");
  if (n) {
    for (const auto* v : {&n->PolicyNames, &n->PrefixLists, &n->Communities, &n->AsPathSets, &n->Vrfs}) {
      FUZZ_CHECK(tarnwick::fuzz::SortedDistinct(*v), "names sorted and distinct");
    }
    for (const auto& [k, v] : n->CommunityMembers) FUZZ_CHECK(tarnwick::fuzz::SortedDistinct(v), "members sorted");
    FUZZ_CHECK(std::is_sorted(n->PolicyBindings.begin(), n->PolicyBindings.end()), "bindings sorted");
  }
  auto routes = xe::ParseIosXeNativeStaticRoutes(text);
  FUZZ_CHECK(routes.has_value() == xml, "routes present for replies");
  if (routes) {
    for (const auto& r : *routes) FUZZ_CHECK(!r.prefix.empty(), "routes have prefixes");
  }
  auto mpls = xe::ParseIosXeNativeMPLS(text);
  if (mpls) FUZZ_CHECK(tarnwick::fuzz::SortedDistinct(mpls->interfaces), "mpls interfaces sorted");
  (void)xe::ParseIosXeNativeIGP(text);
  std::vector<tarnwick::drivers::DiscoveredInterface> ifs{{.name = "Port-channel1"}};
  xe::enrichXEInterfacesFromNativeConfig(ifs, text);
  return 0;
}
