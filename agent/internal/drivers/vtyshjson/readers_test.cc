/*
 * Checks the vtysh JSON readers on two kinds of input: router replies loaded through Capture,
 * which pin totals and chosen records, and short inline documents, which pin single rules such as
 * merging, truncation or a wrong JSON type. The table tests loop over an array of cases and trace
 * the row's name or text, so a failure tells which row broke. Readers that stay silent about bad
 * input are judged by an empty result or an untouched map, and the neighbour-detail reader by its
 * error text and category.
 */
#include "agent/internal/drivers/vtyshjson/readers.h"

#include <algorithm>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/testing/helpers.h"

namespace tarnwick::drivers::vtyshjson {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Captures of FRR 8.4.4 (a router in AS 65001 with an eBGP peer 10.99.0.2 / fd00:99::2 in AS
// 65002 announcing 100 IPv4 and 50 IPv6 prefixes, an idle peer in a peer group, an idle
// peer in vrf RED).
std::string Capture(const std::string& name) {
  return testing::ReadSource("agent/internal/drivers/vtyshjson/testdata/" + name);
}

// The cut is made at whichever bracket comes first, even one inside the warning itself: "note [x]"
// followed by an object yields text starting at "[x]". Without a bracket only the surrounding
// blanks go, so an empty input stays empty.
TEST(StripVtyshPrefix, SkipsWarningLines) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  {\"a\":1}\n", "{\"a\":1}"},
      {"% Warning: something\n{\"a\":1}", "{\"a\":1}"},
      {"note [x]\n{\"a\":1}", "[x]\n{\"a\":1}"},
      {"  no json here \n", "no json here"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripVtyshPrefix(c.in), c.want);
  }
}

TEST(BGPSummary, AllVRFsCaptureKeysPeersByVRFAndSumsFamilies) {
  FRRBGPNeighborMap got;
  ParseFRRBGPSummaryAllVRFsJSON(Capture("summary_all_vrfs.json"), got);
  ASSERT_EQ(got.size(), 4u);
  const BGPNeighborState& v6 = got.at({"", "fd00:99::2"});
  EXPECT_EQ(v6.received_prefixes, 150);  // 100 in ipv4Unicast + 50 in ipv6Unicast
  EXPECT_EQ(v6.advertised_prefixes, 150);
  EXPECT_EQ(v6.state, "Established");
  EXPECT_EQ(v6.asn, "65002");
  EXPECT_EQ(v6.uptime_seconds, 19);
  EXPECT_EQ(got.at({"", "10.99.0.2"}).uptime, "00:00:16");
  EXPECT_EQ(got.at({"", "192.0.2.99"}).state, "Active");
  const BGPNeighborState& red = got.at({"RED", "192.0.2.2"});
  EXPECT_EQ(red.vrf, "RED");
  EXPECT_EQ(red.state, "Idle");
}

TEST(BGPSummary, SingleVRFCaptureGivesTheDefaultVRF) {
  FRRBGPNeighborMap got;
  ParseFRRBGPSummaryAllVRFsJSON(Capture("summary.json"), got);
  // One less than in the all-VRF capture, because the peer in RED is not part of this reply.
  ASSERT_EQ(got.size(), 3u);
  for (const auto& [key, rec] : got) EXPECT_EQ(key.vrf, "");
  EXPECT_EQ(got.at({"", "fd00:99::2"}).received_prefixes, 150);
}

TEST(BGPSummary, Edges) {
  struct Case {
    const char* name;
    const char* json;
    FRRBGPNeighborKey key;
    BGPNeighborState want;
  } cases[] = {
      {"missing state is Established, msec truncated",
       R"({"ipv4Unicast":{"peers":{"192.0.2.1":{"remoteAs":0,"peerUptimeMsec":5999,"pfxRcd":3}}}})",
       {"", "192.0.2.1"},
       {.peer_ip = "192.0.2.1", .state = "Established", .asn = "0", .received_prefixes = 3, .uptime_seconds = 5}},
      {"warning line ahead, null family",
       "% bgp warning\n{\"ipv4Unicast\":null,\"ipv6Unicast\":{\"peers\":{\"2001:db8::1\":{\"state\":\"Connect\"}}}}",
       {"", "2001:db8::1"},
       {.peer_ip = "2001:db8::1", .state = "Connect", .asn = "0"}},
      {"default VRF named default",
       R"({"default":{"ipv4Unicast":{"peers":{"192.0.2.1":{"remoteAs":65001.9,"state":"Idle"}}}}})",
       {"", "192.0.2.1"},
       {.peer_ip = "192.0.2.1", .state = "Idle", .asn = "65001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FRRBGPNeighborMap got;
    ParseFRRBGPSummaryAllVRFsJSON(c.json, got);
    ASSERT_EQ(got.size(), 1u);
    // The whole record is compared, so a field the row does not name must still have its default
    // value; the empty vrf of the "default" row is checked this way.
    EXPECT_EQ(got.at(c.key), c.want);
  }
}

// The inputs fail at different depths: no text, no JSON, a number where the state string belongs,
// an array where the peers object belongs, and valid JSON that is an array at the top.
TEST(BGPSummary, UnreadableTextAddsNothingAndKeepsWhatWasThere) {
  for (const char* text : {"", "bgpd is not running", "{\"ipv4Unicast\":{\"peers\":{\"x\":{\"state\":5}}}}",
                           "{\"ipv4Unicast\":{\"peers\":[]}}", "[1,2]"}) {
    SCOPED_TRACE(text);
    // The seeded entry makes the size check work both ways: a reader that cleared the map would
    // leave 0, and one that kept a half-read peer would leave 2.
    FRRBGPNeighborMap got{{{"", "192.0.2.9"}, {.peer_ip = "192.0.2.9"}}};
    ParseFRRBGPSummaryAllVRFsJSON(text, got);
    EXPECT_EQ(got.size(), 1u);
  }
}

// Counts are added to the entry already present, 7 + 3 = 10, and the old uptime survives because
// the new document carries none. Reading the same reply twice into one map would therefore double
// its counts.
TEST(BGPSummary, MergesIntoExistingEntries) {
  FRRBGPNeighborMap got{{{"", "192.0.2.1"}, {.peer_ip = "192.0.2.1", .received_prefixes = 7, .uptime = "1d"}}};
  ParseFRRBGPSummaryAllVRFsJSON(R"({"ipv4Unicast":{"peers":{"192.0.2.1":{"pfxRcd":3}}}})", got);
  EXPECT_EQ(got.at({"", "192.0.2.1"}).received_prefixes, 10);
  EXPECT_EQ(got.at({"", "192.0.2.1"}).uptime, "1d");
}

TEST(NeighborDetail, CaptureOfAnEstablishedPeer) {
  Outcome<BGPNeighborDetail> got = ParseFRRNeighborDetailJSON(Capture("neighbor.json"), "10.99.0.2");
  ASSERT_TRUE(got.ok()) << got.error.Message();
  const BGPNeighborDetail& d = got.value;
  EXPECT_EQ(d.peer_ip, "10.99.0.2");
  EXPECT_EQ(d.peer_asn, "65002");
  EXPECT_EQ(d.local_asn, "65001");
  EXPECT_EQ(d.peer_router_id, "10.99.0.2");
  EXPECT_EQ(d.local_router_id, "10.99.0.1");
  EXPECT_EQ(d.peer_description, "r2 over v4");
  EXPECT_EQ(d.state, "Established");
  EXPECT_EQ(d.hold_time_configured, 9);
  EXPECT_EQ(d.hold_time_negotiated, 9);
  EXPECT_EQ(d.keepalive_configured, 3);
  EXPECT_EQ(d.keepalive_negotiated, 3);
  EXPECT_THAT(d.capabilities, ::testing::Contains("routeRefresh"));
  ASSERT_EQ(d.address_families.size(), 1u);
  EXPECT_EQ(d.address_families[0], (BGPNeighborAF{.family = "ipv4-unicast", .accepted = 100, .advertised = 101}));
  // The reader leaves these two fields empty for this reply; a caller that needs them has to fill
  // them in itself.
  EXPECT_EQ(d.local_ip, "");
  EXPECT_EQ(d.raw_text, "");
}

// A peer the router does not know must stay distinguishable from a broken reply: the former
// carries a DriverError of the unsupported category, the latter a plain parse error. The member
// name enters the message only when it stands alone and is no object.
TEST(NeighborDetail, Errors) {
  struct Case {
    const char* name;
    std::string json;
    const char* want;
    bool unsupported;
  } cases[] = {
      {"unknown peer (capture)", Capture("neighbor_unknown.json"),
       "unsupported: GetNeighborDetail (peer not present) is not implemented for platform frr", true},
      {"lone member that is no object", R"({"warning":"No such neighbor"})",
       "unsupported: GetNeighborDetail (peer not present, response=warning) is not implemented for platform frr",
       true},
      {"several other members", R"({"a":{},"b":{}})",
       "unsupported: GetNeighborDetail (peer not present) is not implemented for platform frr", true},
      {"not json", "bgpd is not running", "parse json: ", false},
      {"member of the wrong type", R"({"192.0.2.1":{"remoteAs":"65001"}})",
       "parse peer json: member remoteAs has the wrong type", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome<BGPNeighborDetail> got = ParseFRRNeighborDetailJSON(c.json, "192.0.2.1");
    // Only the start is compared, since the JSON parser's own detail follows "parse json: ".
    EXPECT_THAT(got.error.Message(), ::testing::StartsWith(c.want));
    // Even on failure the record names the peer that was asked for and holds nothing else, so no
    // half-read field leaks out.
    EXPECT_EQ(got.value, BGPNeighborDetail{.peer_ip = "192.0.2.1"});
    const DriverError* de = base::As<DriverError>(got.error);
    EXPECT_EQ(de != nullptr && de->category == kCategoryUnsupported, c.unsupported);
  }
}

// The reply's key differs from the requested address in letter case only, yet a lone object is
// accepted whatever its name. The result keeps the spelling of the request, and the 9000 ms hold
// time is stored as 9 seconds.
TEST(NeighborDetail, LoneObjectUnderAnotherNameIsTheNeighbour) {
  Outcome<BGPNeighborDetail> got =
      ParseFRRNeighborDetailJSON(R"({"2001:DB8::1":{"remoteAs":65009,"bgpTimerHoldTimeMsecs":9000}})", "2001:db8::1");
  ASSERT_TRUE(got.ok()) << got.error.Message();
  EXPECT_EQ(got.value.peer_ip, "2001:db8::1");
  EXPECT_EQ(got.value.peer_asn, "65009");
  EXPECT_EQ(got.value.hold_time_negotiated, 9);
}

TEST(Routes, CapturesGiveEveryPrefix) {
  std::vector<std::string> v4 = ParseFRRRoutesJSON(Capture("routes_ipv4.json"));
  EXPECT_EQ(v4.size(), 100u);
  // A count of 1 shows both that the prefix was found and that it was not reported twice; the
  // total alone would miss a duplicate standing in for a lost prefix.
  EXPECT_EQ(std::count(v4.begin(), v4.end(), "10.200.42.0/24"), 1);
  std::vector<std::string> v6 = ParseFRRRoutesJSON(Capture("routes_ipv6.json"));
  EXPECT_EQ(v6.size(), 50u);
  EXPECT_EQ(std::count(v6.begin(), v6.end(), "2001:db8:2a::/48"), 1);
  std::vector<std::string> adv = ParseFRRAdvertisedRoutesJSON(Capture("advertised_ipv4.json"));
  EXPECT_EQ(adv.size(), 100u);  // FRR sends the peer's own routes back, prepended
  EXPECT_EQ(std::count(adv.begin(), adv.end(), "10.200.99.0/24"), 1);
  // Without the address family FRR answers with a warning object.
  EXPECT_THAT(ParseFRRAdvertisedRoutesJSON(Capture("advertised_no_family.json")), IsEmpty());
}

TEST(Routes, Edges) {
  struct Case {
    const char* json;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"routes":{"10.0.0.0/8":[],"2001:db8::/32":{}}})", {"10.0.0.0/8", "2001:db8::/32"}},
      {"% note\n{\"routes\":{\"10.0.0.0/8\":[]}}", {"10.0.0.0/8"}},
      {R"({"routes":{}})", {}},
      {R"({"routes":null})", {}},
      {R"({"other":1})", {}},
      {R"({"routes":["10.0.0.0/8"]})", {}},
      {R"({"routes":{"10.0.0.0/8":[]})", {}},  // cut short
      {R"({"routes":{"10.0.0.0/8":[}]}})", {}},
      {R"({"routes":{"10.0.0.0/8":"x\"}"}, "a":[1,{"b":"}"}]})", {"10.0.0.0/8"}},
      {R"({"routes":{"a\u002fb":1}})", {"a/b"}},
      {R"({"routes":{"10.0.0.0/8":[]}} trailing)", {}},
      {R"({"routes":{"10.0.0.0/8":[]},"routes":{"10.1.0.0/16":1}})", {"10.1.0.0/16"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ParseFRRRoutesJSON(c.json), c.want);
  }
}

TEST(Interfaces, Capture) {
  std::vector<DiscoveredInterface> got = parseFRRInterfacesJSON(Capture("interfaces.json"));
  auto dut0 = std::find_if(got.begin(), got.end(), [](const DiscoveredInterface& i) { return i.name == "dut0"; });
  // Stops the test here when the interface is absent, because the next check dereferences the
  // iterator.
  ASSERT_NE(dut0, got.end());
  EXPECT_EQ(*dut0, (DiscoveredInterface{.name = "dut0",
                                        .kind = "other",
                                        .description = "link to r2",
                                        .admin_up = true,
                                        .oper_up = true,
                                        .mtu = 1500,
                                        .ipv4 = {"10.99.0.1/30"},
                                        .ipv6 = {"fd00:99::1/64", "fe80::105f:50ff:fec5:1c/64"}}));
  auto lo = std::find_if(got.begin(), got.end(), [](const DiscoveredInterface& i) { return i.name == "lo"; });
  ASSERT_NE(lo, got.end());
  EXPECT_EQ(lo->kind, "loopback");
}

// Status and VRF words are matched without regard to case, and " Default " is also trimmed, so it
// ends up as the empty VRF. Addresses are sorted into ipv4 and ipv6 by their own text, as the
// input names no family; an empty one is dropped, and one without a length stays bare.
TEST(Interfaces, AddressesStatusAndVRF) {
  std::vector<DiscoveredInterface> got = parseFRRInterfacesJSON(R"({
    "eth0.100":{"administrativeStatus":"UP","operationalStatus":"down","vrfName":" Default ",
      "ipAddresses":[{"address":"10.0.0.1","prefixlen":24},{"address":"fe80::1/64"},{"address":"192.0.2.7"},
                     {"address":""}]},
    "swp1":{"vrfName":"RED"}})");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (DiscoveredInterface{.name = "eth0.100",
                                         .kind = "subinterface",
                                         .admin_up = true,
                                         .vlan = 100,
                                         .ipv4 = {"10.0.0.1/24", "192.0.2.7"},
                                         .ipv6 = {"fe80::1/64"},
                                         .parent = "eth0"}));
  EXPECT_EQ(got[1].vrf, "RED");
  // A single mistyped member, here mtu as a string, empties the whole list and not just that
  // interface.
  EXPECT_THAT(parseFRRInterfacesJSON(R"({"eth0":{"mtu":"1500"}})"), IsEmpty());
  EXPECT_THAT(parseFRRInterfacesJSON("zebra is not running"), IsEmpty());
}

// A dot decides for subinterface before anything else is looked at in these rows, and a suffix
// that is no number leaves the VLAN at 0: "br.x" still has parent "br". A name that fits no known
// pattern, such as "vrf-red", ends up as "other".
TEST(Interfaces, Classify) {
  struct Case {
    const char* name;
    FRRInterfaceClass want;
  } cases[] = {
      {"eth0.100", {"subinterface", "eth0", 100}}, {"br.x", {"subinterface", "br", 0}},
      {"lo", {"loopback", "", 0}},                {"bond0", {"lag", "", 0}},
      {"swp1", {"physical", "", 0}},              {"enp3s0", {"physical", "", 0}},
      {"vrf-red", {"other", "", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyFRRInterface(c.name), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::drivers::vtyshjson
