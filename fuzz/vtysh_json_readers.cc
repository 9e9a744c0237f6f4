// The vtysh JSON readers over any text. Properties: nothing but the asked peer in a failed
// neighbour detail; prefixes are names of the text; interface addresses land in the family their
// address says.
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/drivers/vtyshjson/readers.h"
#include "fuzz/fuzz_check.h"

namespace vj = tarnwick::drivers::vtyshjson;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tarnwick::fuzz::Text(data, size);

  std::string_view json = vj::StripVtyshPrefix(text);
  FUZZ_CHECK(json.size() <= text.size(), "strip only shortens");

  vj::FRRBGPNeighborMap peers;
  bool readable = vj::ParseFRRBGPSummaryAllVRFsJSON(text, peers);
  FUZZ_CHECK(readable || peers.empty(), "unreadable summary adds nothing");
  for (const auto& [key, rec] : peers) {
    FUZZ_CHECK(key.ip == rec.peer_ip && key.vrf == rec.vrf, "map key matches the record");
    FUZZ_CHECK(key.vrf != "default", "the default VRF is the empty text");
  }

  auto detail = vj::ParseFRRNeighborDetailJSON(text, "192.0.2.1");
  FUZZ_CHECK(detail.value.peer_ip == "192.0.2.1", "peer as asked");
  if (!detail.ok()) {
    FUZZ_CHECK(detail.value == tarnwick::drivers::BGPNeighborDetail{.peer_ip = "192.0.2.1"}, "failure holds only the peer");
  }

  // Prefixes come from the routes object's names, never from inside a value.
  for (const std::string& p : vj::ParseFRRRoutesJSON(text)) {
    FUZZ_CHECK(p.find('\\') != std::string::npos || text.find("\"" + p + "\"") != std::string_view::npos,
               "each prefix is a quoted name of the text");
  }
  (void)vj::ParseFRRAdvertisedRoutesJSON(text);

  for (const auto& i : vj::parseFRRInterfacesJSON(text)) {
    for (const std::string& a : i.ipv4) FUZZ_CHECK(a.substr(0, a.find('/')).find(':') == std::string::npos, "v4 has no colon");
    for (const std::string& a : i.ipv6) FUZZ_CHECK(a.substr(0, a.find('/')).find(':') != std::string::npos, "v6 has a colon");
    FUZZ_CHECK(i.vrf.empty() || i.vrf != "default", "default VRF left out");
  }
  return 0;
}
