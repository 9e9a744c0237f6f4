// The eAPI reply decoder and the EOS JSON readers over any bytes. Properties: a decoded reply
// hands out exactly its results; interfaces sorted by name; VLAN lists sorted within 1..4094;
// a neighbour detail always names the peer it was asked for.
#include <algorithm>
#include <string>
#include <vector>

#include <simdjson.h>

#include "agent/internal/drivers/eos/eapi.h"
#include "agent/internal/drivers/eos/queries.h"
#include "agent/internal/drivers/eos/state.h"
#include "fuzz/fuzz_check.h"

namespace {

namespace eos = tarnwick::drivers::eos;
namespace json = tarnwick::drivers::json;

void readers(json::Value v) {
  (void)eos::eosExtractPeers(v, 1767000000);
  eos::NeighborDetailTable table;
  eos::parseEOSBGPNeighbors(v, table, 1767000000);
  std::vector<tarnwick::drivers::BGPNeighborState> joined;
  eos::joinNeighborDetail(joined, table);
  for (const auto& n : joined) FUZZ_CHECK(!n.vrf.empty(), "only other VRFs appended to no summary");
  auto ifs = eos::parseEOSInterfaces(v, v);
  FUZZ_CHECK(std::is_sorted(ifs.begin(), ifs.end(), [](auto& a, auto& b) { return a.name < b.name; }),
             "interfaces sorted");
  for (const auto& [name, vlans] : eos::parseEOSSwitchports(v, v)) {
    FUZZ_CHECK(!vlans.empty() && std::is_sorted(vlans.begin(), vlans.end()), "vlans sorted");
    FUZZ_CHECK(vlans.front() >= 1, "vlan numbers positive");
  }
  (void)eos::routeEntryPrefixes(v);
  auto d = eos::decodeNeighborDetail("10.0.0.1", v, v);
  FUZZ_CHECK(d.value.peer_ip == "10.0.0.1", "detail names its peer");
  (void)eos::extractEapiErrorDetail(json::Member(v, "data"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = tarnwick::fuzz::Text(data, size);
  // The trunk allowed-VLAN text: every number taken once, within 1..4094.
  std::vector<int64_t> v = eos::expandEOSVlanRange(in.substr(0, 64), {1, 10, 4094});
  std::vector<int64_t> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  FUZZ_CHECK(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end(), "vlans once each");
  FUZZ_CHECK(sorted.empty() || (sorted.front() >= 1 && sorted.back() <= 4094), "vlans in range");

  simdjson::dom::parser parser;
  std::string body(in);
  tarnwick::base::Result<eos::Reply> reply = eos::decodeEapiReply(parser, body);
  if (!reply) return 0;
  for (size_t i = 0; i < reply->size(); ++i) {
    FUZZ_CHECK(reply->at(i).has_value(), "every result reachable");
    readers(reply->at(i));
  }
  FUZZ_CHECK(!reply->at(reply->size()).has_value(), "nothing beyond the results");
  return 0;
}
