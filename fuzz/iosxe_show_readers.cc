// The IOS XE show-output and operational-reply readers over one text: BGP summaries (with
// wrapped rows), neighbour sections, routes, interfaces, etherchannel groups, the interfaces-oper
// and bgp-state-data replies. No reader fails; rows keep their forms.
#include <algorithm>

#include "agent/internal/drivers/iosxe/readers.h"
#include "fuzz/fuzz_check.h"

namespace xe = tarnwick::drivers::iosxe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tarnwick::fuzz::Text(data, size);
  for (const auto& n : xe::parseIOSXEBGPSummary(text, "v")) {
    FUZZ_CHECK(!n.peer_ip.empty() && n.vrf == "v", "rows carry a peer and the VRF");
    FUZZ_CHECK(n.uptime_seconds >= 0, "uptime not negative");
  }
  (void)xe::parseIOSXEUptimeSeconds(text.substr(0, 64));
  for (const auto& [peer, c] : xe::parseIOSXEAllNeighborsPrefixes(text)) {
    FUZZ_CHECK(!peer.empty() && c.first >= 0 && c.second >= 0, "counts");
  }
  (void)xe::ParseIOSXENeighborDetail(text, "10.0.0.1");
  for (const std::string& p : xe::ParseIOSXEAdvertisedRoutes(text)) FUZZ_CHECK(p.find('/') != std::string::npos, "prefixes");
  for (const auto& i : xe::parseIOSXEInterfaces(text, text, text)) FUZZ_CHECK(!i.name.empty(), "named");
  (void)xe::parseXEIfOper(text);
  for (const auto& n : xe::parseXEBGPOper(text)) FUZZ_CHECK(!n.peer_ip.empty(), "oper peers named");
  (void)xe::listIOSXEVRFs([&](std::string_view) -> tarnwick::base::Result<std::string> { return std::string(text); });
  return 0;
}
