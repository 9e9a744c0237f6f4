// The JSON mappers: state collection readers, BGP query decoding, eAPI error detail.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/drivers/eos/driver.h"
#include "agent/internal/drivers/eos/eapi.h"
#include "agent/internal/drivers/eos/queries.h"
#include "agent/internal/drivers/eos/state.h"
#include "agent/internal/drivers/eos/test_util.h"

namespace tarnwick::drivers::eos {
namespace {

using Json = nlohmann::json;
using testutil::Doc;
using testutil::Testdata;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fixed clock, passed to the readers as now, so that uptimes are exact: a session up since
// 1766000000 has been up for 1000000 seconds.
constexpr int64_t kNow = 1767000000;

TEST(EosState, SummaryPeers) {
  // The Docs are named variables because the simdjson values read from them point into the parsed
  // document and must not outlive it.
  Doc v4(Testdata("show_ip_bgp_summary.json"));
  Doc v6(Testdata("show_ipv6_bgp_summary.json"));
  std::vector<BGPNeighborState> got = eosExtractPeers(v4.root, kNow);
  // Each call sorts only its own peers, so the joined list is the IPv4 peers by address followed
  // by the IPv6 ones.
  for (auto& n : eosExtractPeers(v6.root, kNow)) got.push_back(n);
  // Established: now minus the epoch "upDownTime"; Active: 0. A numeric "asn" is not a text.
  EXPECT_THAT(got, ElementsAre(BGPNeighborState{.peer_ip = "10.0.0.0", .state = "Established", .asn = "65100",
                                                .received_prefixes = 12, .uptime_seconds = kNow - 1766000000},
                               BGPNeighborState{.peer_ip = "10.0.0.2", .state = "Active"},
                               BGPNeighborState{.peer_ip = "2001:db8:0:2::2", .state = "Established", .asn = "65200",
                                                .received_prefixes = 3, .uptime_seconds = kNow - 1766500000}));
}

// The uptime is now minus "upDownTime" and never goes below 0 in these cases: 1767000000 -
// 1766999000 = 1000, while a time 100 seconds ahead would give -100 and is reported as 0. A time
// of 0 counts as not given, since subtracting it would claim an uptime of over fifty years. A
// number in quotes isn't accepted as a time, and the state name matches in any letter case.
TEST(EosState, SummaryUptimeEdges) {
  constexpr struct {
    const char* name;
    const char* peer;
    int64_t want;
  } kCases[] = {
      {"established in other letter case", R"({"peerState":"ESTABLISHED","upDownTime":1766999000})", 1000},
      {"in the future", R"({"peerState":"Established","upDownTime":1767000100})", 0},
      {"zero", R"({"peerState":"Established","upDownTime":0})", 0},
      {"text", R"({"peerState":"Established","upDownTime":"1766999000"})", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The four closing braces end "peers", "default", "vrfs" and the root; each row brings its
    // peer object complete.
    Doc d(std::string(R"({"vrfs":{"default":{"peers":{"10.0.0.1":)") + c.peer + "}}}}");
    auto got = eosExtractPeers(d.root, kNow);
    // Fatal, because the next line indexes the first element.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].uptime_seconds, c.want);
  }
}

// The detail of both families: a peer reported by both is one entry with summed counts; the
// default VRF merges into the summary entries and only other VRFs' peers are added.
TEST(EosState, NeighborDetailJoinsWithoutDuplicates) {
  Doc v4s(Testdata("show_ip_bgp_summary.json"));
  Doc v6s(Testdata("show_ipv6_bgp_summary.json"));
  Doc v4d(Testdata("show_ip_bgp_neighbors_vrf_all.json"));
  Doc v6d(Testdata("show_ipv6_bgp_neighbors_vrf_all.json"));
  // One table takes both replies. The second call adds to the entries of the first, which is how a
  // peer reported by both families ends up with summed prefix counts.
  NeighborDetailTable table;
  parseEOSBGPNeighbors(v4d.root, table, kNow);
  parseEOSBGPNeighbors(v6d.root, table, kNow);
  // Keyed by VRF and address together, so the same address in two VRFs stays two sessions. at()
  // throws when the entry is missing, which fails the test.
  const BGPNeighborState& cust = table.at({"CUST-A", "172.20.0.2"});
  EXPECT_EQ(cust, (BGPNeighborState{.peer_ip = "172.20.0.2", .state = "Established", .asn = "65300",
                                    .received_prefixes = 8, .advertised_prefixes = 3,
                                    .uptime_seconds = kNow - 1766800000, .vrf = "CUST-A"}));

  // The summary list has to be complete before the join: the join fills in entries that are
  // already there and appends the sessions of other VRFs behind them.
  std::vector<BGPNeighborState> neighbors = eosExtractPeers(v4s.root, kNow);
  for (auto& n : eosExtractPeers(v6s.root, kNow)) neighbors.push_back(n);
  joinNeighborDetail(neighbors, table);
  std::vector<std::string> keys;
  for (const auto& n : neighbors) keys.push_back(n.vrf + "/" + n.peer_ip);
  EXPECT_THAT(keys, ElementsAre("/10.0.0.0", "/10.0.0.2", "/2001:db8:0:2::2", "CUST-A/172.20.0.2"));
  EXPECT_EQ(neighbors[1].asn, "65100");  // numeric in the summary, filled from the detail
}

TEST(EosState, Interfaces) {
  Doc ifs(Testdata("show_interfaces.json"));
  Doc v6(Testdata("show_ipv6_interface.json"));
  // Converting the whole vector to JSON also checks which members are written. Empty descriptions,
  // address lists and parents have to be left out, whereas false flags are still present, as in
  // Ethernet4.
  Json got = parseEOSInterfaces(ifs.root, v6.root);
  // The rows are in name order, which puts Ethernet1.100 between Ethernet1 and Ethernet2. The
  // address ending in "/0" on Ethernet2 is one whose prefix length couldn't be read; it is kept
  // rather than dropped.
  Json want = Json::parse(R"([
    {"name":"Ethernet1","kind":"physical","description":"to spine1","admin_up":true,"oper_up":true,"mtu":1500,
     "ipv4":["10.0.0.1/31","10.0.8.1/24","10.0.9.1/24"]},
    {"name":"Ethernet1.100","kind":"subinterface","admin_up":true,"oper_up":true,"mtu":1500,"vlan":100,
     "parent":"Ethernet1"},
    {"name":"Ethernet2","kind":"physical","description":"to spine2","admin_up":true,"oper_up":false,"mtu":9214,
     "ipv4":["10.0.0.3/31"],"ipv6":["2001:db8:0:2::1/64","2001:db8:0:3::1/0"]},
    {"name":"Ethernet3","kind":"physical","admin_up":true,"oper_up":true,"mtu":9214},
    {"name":"Ethernet4","kind":"physical","admin_up":false,"oper_up":false,"mtu":9214},
    {"name":"Loopback0","kind":"loopback","admin_up":true,"oper_up":true,"mtu":65535,"ipv4":["192.0.2.1/32"],
     "ipv6":["2001:db8::1/128"]},
    {"name":"Management1","kind":"mgmt","admin_up":true,"oper_up":true,"mtu":1500,"ipv4":["172.16.0.10/24"]},
    {"name":"Port-Channel5","kind":"lag","admin_up":true,"oper_up":true,"mtu":9214,
     "lag_members":["Ethernet5","Ethernet6"]},
    {"name":"Vlan10","kind":"other","admin_up":true,"oper_up":true,"mtu":1500,"ipv4":["10.10.0.1/24"]}])");
  EXPECT_EQ(got, want);
  // Index 2 is Ethernet2, which has two IPv6 addresses when the second reply is given. Without
  // that reply the interfaces are still returned, only with no IPv6 addresses.
  EXPECT_THAT(parseEOSInterfaces(ifs.root, std::nullopt)[2].ipv6, IsEmpty());
}

// A dot decides before the prefix does: "Port-Channel5.7" is a subinterface of Port-Channel5 with
// VLAN 7, not a lag. A suffix that isn't a number keeps the kind and the parent but gives VLAN 0.
// Prefixes are case-sensitive, so "ethernet1" is "other".
TEST(EosState, ClassifyInterface) {
  constexpr struct {
    const char* name;
    const char* kind;
    const char* parent;
    // Taken from a subinterface's suffix only: "Vlan10" has 0 here, not 10.
    int64_t vlan;
  } kCases[] = {
      {"Ethernet1.100", "subinterface", "Ethernet1", 100}, {"Ethernet1.abc", "subinterface", "Ethernet1", 0},
      {"Port-Channel5", "lag", "", 0},                     {"Port-Channel5.7", "subinterface", "Port-Channel5", 7},
      {"Vlan10", "other", "", 0},                          {"Tunnel0", "other", "", 0},
      {"Management1", "mgmt", "", 0},                      {"Loopback0", "loopback", "", 0},
      {"ethernet1", "other", "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The extra parentheses are needed because the preprocessor doesn't treat braces as grouping
    // and would split the macro's arguments at the commas.
    EXPECT_EQ(eosClassifyInterface(c.name), (InterfaceClass{c.kind, c.parent, c.vlan}));
  }
}

TEST(EosState, AddressObjects) {
  constexpr struct {
    const char* obj;
    const char* want;
  } kCases[] = {
      {R"({"address":"10.0.0.1","maskLen":31})", "10.0.0.1/31"},
      {R"({"address":"10.0.0.1","masklen":24})", "10.0.0.1/24"},
      {R"({"address":"2001:db8::1","subnet":"2001:db8::/64"})", "2001:db8::1/64"},
      {R"({"address":"2001:db8::1","subnet":"2001:db8::/x"})", "2001:db8::1/0"},
      {R"({"address":"10.0.0.1"})", "10.0.0.1/0"},
      {R"({"address":"0.0.0.0","maskLen":0})", ""},
      {R"({"address":"","maskLen":8})", ""},
      {R"({"maskLen":8})", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.obj);
    Doc d(c.obj);
    EXPECT_EQ(eosIPToCIDR(d.root), c.want);
  }
}

TEST(EosState, Switchports) {
  Doc sw(Testdata("show_interfaces_switchport.json"));
  Doc vl(Testdata("show_vlan.json"));
  auto table = parseEOSSwitchports(sw.root, vl.root);
  EXPECT_EQ(Json(table), Json::parse(R"({"Ethernet3":[10,20],"Ethernet4":[10],"Port-Channel5":[10,20]})"));
  // The VLAN list alone creates no entries; interfaces come from the switchport reply.
  EXPECT_THAT(parseEOSSwitchports(std::nullopt, vl.root), IsEmpty());
  EXPECT_THAT(parseEOSVlanIDs(vl.root), ElementsAre(1, 10, 20));
}

// Listed numbers are taken as written, whether configured or not: "1-3,5,3" gives 2, 3 and 5
// although only 1, 10 and 20 are configured, and the second 3 is dropped. "ALL" uses the
// configured list but leaves out VLAN 1. A part that can't be used, such as "x", "5-2" or
// "1-4096", adds nothing, and the parts after it are still read.
TEST(EosState, VlanRanges) {
  const std::vector<int64_t> configured = {1, 10, 20};
  constexpr struct {
    const char* text;
    const char* want;
  } kCases[] = {
      {"1-3,5,3", "[1,2,3,5]"}, {" all ", "[10,20]"}, {"NONE", "[]"}, {"", "[]"},
      {"4095", "[]"},           {"5-2", "[]"},        {"1-4096", "[]"}, {"x,7", "[7]"},
      {"9 - 10", "[9,10]"},     {"0", "[]"},          {"-3", "[]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Json(expandEOSVlanRange(c.text, configured)), Json::parse(c.want));
  }
  // The range spans 4095 numbers. 0 isn't a VLAN and is skipped, which leaves 1 to 4094, or 4094
  // entries.
  std::vector<int64_t> wide = expandEOSVlanRange("0-4094", configured);
  ASSERT_EQ(wide.size(), 4094u);
  EXPECT_EQ(wide.front(), 1);
  EXPECT_EQ(wide.back(), 4094);
}

// ---- BGP queries --------------------------------------------------------------------------------

TEST(EosQueries, Commands) {
  EXPECT_EQ(receivedRoutesCommand("10.0.0.1"), "show ip bgp neighbors 10.0.0.1 routes");
  // The two families differ in more than "ip" and "ipv6": the IPv6 form says "peers" where the
  // IPv4 form says "neighbors".
  EXPECT_EQ(receivedRoutesCommand("2001:db8::1"), "show ipv6 bgp peers 2001:db8::1 routes");
  EXPECT_EQ(advertisedRoutesCommand("10.0.0.1"), "show ip bgp neighbors 10.0.0.1 advertised-routes");
  EXPECT_EQ(advertisedRoutesCommand("2001:db8::1"), "show ipv6 bgp peers 2001:db8::1 advertised-routes");
  // Summary first, then the peer's detail, the same order in which decodeNeighborDetail takes the
  // two results.
  EXPECT_THAT(neighborDetailCommands("2001:db8::1"),
              ElementsAre("show ipv6 bgp summary", "show ipv6 bgp peers 2001:db8::1"));
  // The mode is matched without regard to letter case. "hard" and an empty mode both give the
  // plain command, which has no suffix.
  EXPECT_EQ(resetCommand("10.0.0.1", "SOFT"), "clear ip bgp 10.0.0.1 soft");
  EXPECT_EQ(resetCommand("10.0.0.1", "hard"), "clear ip bgp 10.0.0.1");
  // Unlike the show commands, the reset keeps "clear ip bgp" for an IPv6 peer.
  EXPECT_EQ(resetCommand("2001:db8::1", ""), "clear ip bgp 2001:db8::1");
}

TEST(EosQueries, RoutePrefixes) {
  Doc routes(Testdata("show_ip_bgp_neighbors_routes.json"));
  EXPECT_THAT(routeEntryPrefixes(routes.root), ElementsAre("198.51.100.0/24", "203.0.113.0/24"));
  // The default VRF is present but has no "bgpRouteEntries"; this is an empty list, not an error.
  Doc none(R"({"vrfs":{"default":{"routerId":"192.0.2.1"}}})");
  EXPECT_THAT(routeEntryPrefixes(none.root), IsEmpty());
}

TEST(EosQueries, NeighborDetail) {
  Doc sum(Testdata("show_ip_bgp_summary.json"));
  Doc det(Testdata("show_ip_bgp_neighbors_vrf_all.json"));
  Outcome<BGPNeighborDetail> d = decodeNeighborDetail("10.0.0.0", sum.root, det.root);
  ASSERT_TRUE(d.ok()) << d.error.Message();
  // last_error joins the error's code and subcode with ": ", while last_error_code holds the code
  // alone, "Cease". Members not named here must keep their defaults, because the whole struct is
  // compared below.
  BGPNeighborDetail want{.peer_ip = "10.0.0.0", .peer_asn = "65100", .peer_router_id = "192.0.2.11",
                         .peer_description = "to spine1", .peer_group = "SPINE", .local_asn = "65000",
                         .local_router_id = "192.0.2.1", .state = "Established", .connections_up = 3,
                         .last_error = "Cease: Administrative Reset", .last_error_code = "Cease",
                         .hold_time_configured = 180, .hold_time_negotiated = 180, .keepalive_configured = 60,
                         .keepalive_negotiated = 60, .messages_received = 1187, .messages_sent = 1203,
                         .address_families = {{.family = "ipv4-unicast", .accepted = 12}}};
  // Capabilities are compared apart from the rest, on a sorted copy, so the test doesn't depend on
  // their order in the reply. They are then cleared so that the remaining members can be compared
  // with want in one step.
  std::vector<std::string> caps = d.value.capabilities;
  std::sort(caps.begin(), caps.end());
  EXPECT_THAT(caps, ElementsAre("4-byte-asn", "end-of-rib", "route-refresh"));
  d.value.capabilities.clear();
  EXPECT_EQ(d.value, want);
}

TEST(EosQueries, NeighborDetailEdges) {
  // A peer in capitals is found by address; one absent from the summary has zero counters.
  Doc sum(R"({"vrfs":{"default":{"peers":{}}}})");
  // Hold times are cut to whole numbers: 90.9 gives 90 and "45s" gives 45. The code and subcode
  // are equal, so the error reads "Cease" and not "Cease: Cease". The disabled "grCaps" is left
  // out, "newCap" has no known name and passes through unchanged, and "multiprotocolCaps" becomes
  // an address family instead of a capability.
  Doc det(R"({"vrfs":{"default":{"peerList":[{"peerAddress":"2001:db8::a","asn":"65001",
      "configHoldTime":90.9,"holdTime":"45s","lastErrorRcvdCode":"Cease","lastErrorRcvdSubcode":"Cease",
      "neighborCapabilities":{"grCaps":{"enabled":false},"newCap":{"enabled":true},"multiprotocolCaps":{"ipv6Unicast":{"enabled":true}}}}]}}})");
  Outcome<BGPNeighborDetail> d = decodeNeighborDetail("2001:DB8::A", sum.root, det.root);
  ASSERT_TRUE(d.ok());
  // The address is compared in a letter-case-independent way, but the result keeps the caller's
  // spelling.
  EXPECT_EQ(d.value.peer_ip, "2001:DB8::A");
  EXPECT_EQ(d.value.hold_time_configured, 90);
  EXPECT_EQ(d.value.hold_time_negotiated, 45);
  EXPECT_EQ(d.value.last_error, "Cease");
  EXPECT_THAT(d.value.capabilities, ElementsAre("newCap"));
  EXPECT_THAT(d.value.address_families, ElementsAre(BGPNeighborAF{.family = "ipv6-unicast"}));

  // The error here is under "lastErrorCode" and has no subcode, so both error members hold the
  // same text, with no trailing ": ".
  Doc code_only(R"({"vrfs":{"default":{"peerList":[{"peerAddress":"10.0.0.9","lastErrorCode":"Hold Timer Expired"}]}}})");
  d = decodeNeighborDetail("10.0.0.9", sum.root, code_only.root);
  EXPECT_EQ(d.value.last_error, "Hold Timer Expired");
  EXPECT_EQ(d.value.last_error_code, "Hold Timer Expired");

  d = decodeNeighborDetail("10.9.9.9", sum.root, det.root);
  // The error and the value are both filled in: a caller that checks only the value sees a detail
  // with just the peer address.
  EXPECT_EQ(d.error.Message(), "unsupported: GetNeighborDetail (peer not present) is not implemented for platform eos");
  EXPECT_EQ(d.value, BGPNeighborDetail{.peer_ip = "10.9.9.9"});
}

// Fractions are cut toward zero, so -3.7 gives -3 and not -4. A text may start with blanks and a
// sign and is read up to the first character that isn't a digit, unlike atoiEos, which gives 0 for
// such a text. 1e30 is held at INT64_MAX, because converting a double beyond the range of int64_t
// is undefined in C++. Other types give 0.
TEST(EosJSON, IntFromJSON) {
  constexpr struct {
    const char* v;
    int64_t want;
  } kCases[] = {
      {"12.9", 12}, {"-3.7", -3}, {"\"  42abc\"", 42}, {"\"-7\"", -7}, {"\"+8\"", 8}, {"\"x1\"", 0},
      {"null", 0},  {"true", 0},  {"[1]", 0},          {"1e30", INT64_MAX},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.v);
    Doc d(c.v);
    EXPECT_EQ(drivers::json::intFromJSON(d.root), c.want);
  }
  EXPECT_EQ(drivers::json::intFromJSON(std::nullopt), 0);
}

// The last entry that holds a usable text wins, so an empty "errors" list at the end falls back to
// the earlier entry. Within one entry, empty texts and values that aren't texts are skipped and
// the rest are joined: "a", "", 5, "b" gives "a; b".
TEST(EosJSON, ErrorDetail) {
  constexpr struct {
    const char* name;
    // The first row uses the delimiter j because its message ends in a bracket followed by a
    // quote, which would close a plain raw string.
    const char* data;
    const char* want;
  } kCases[] = {
      {"last entry with texts", R"j([{}, {"errors": ["Invalid input (at token 0: 'x')"]}])j", "Invalid input (at token 0: 'x')"},
      {"two texts joined", R"([{}, {"errors": ["a", "", 5, "b"]}])", "a; b"},
      {"only an earlier entry", R"([{"errors": ["early"]}, {}, {"errors": []}])", "early"},
      {"none", R"([{}, "x", {"messages": ["m"]}])", ""},
      {"not a list", R"({"errors": ["x"]})", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Doc d(c.data);
    EXPECT_EQ(extractEapiErrorDetail(d.root), c.want);
  }
}

// A null "error" counts as no error, and a reply without "result" is a reply with no results. An
// error object gives its code and message, followed by the detail in brackets when "data" holds
// one. A member of the wrong type is reported as a parse failure, not read as empty.
TEST(EosJSON, ReplyDecoding) {
  constexpr struct {
    const char* body;
    const char* error;  // "" for a reply
    size_t results;
  } kCases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":[{},{"version":"4.31.2F"}]})", "", 2},
      {R"({"jsonrpc":"2.0","id":"x","result":[{}],"error":null})", "", 1},
      {R"({"jsonrpc":"2.0","id":1})", "", 0},
      {R"j({"jsonrpc":"2.0","id":1,"error":{"code":1002,"message":"CLI command 2 of 2 'x' failed: invalid command",
          "data":[{},{"errors":["Invalid input (at token 0: 'x')"]}]}})j",
       "eAPI error 1002: CLI command 2 of 2 'x' failed: invalid command (Invalid input (at token 0: 'x'))", 0},
      {R"({"error":{"code":-32602,"message":"Invalid params"}})", "eAPI error -32602: Invalid params", 0},
      {R"({"result":{"a":1}})", "parse eAPI response: \"result\" is not a list", 0},
      {R"({"error":"boom"})", "parse eAPI response: \"error\" is not an object", 0},
      {R"([1,2])", "parse eAPI response: reply is not an object", 0},
      {R"({"result":[)", "parse eAPI response: ", 0},
      {"", "parse eAPI response: empty reply", 0},
  };
  // Shared by all rows. simdjson reuses a parser's storage for the next document, so a Reply is
  // valid only until the next decode; here each one is finished with inside its own iteration.
  simdjson::dom::parser parser;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    std::string body = c.body;
    base::Result<Reply> r = decodeEapiReply(parser, body);
    if (*c.error == '\0') {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->size(), c.results);
    } else {
      ASSERT_FALSE(r.has_value());
      // Compared as a prefix because the message for broken JSON continues with wording that the
      // row leaves open.
      EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.error));
    }
  }
}

TEST(EosJSON, RequestBody) {
  // "enable" is put in front of the caller's commands, so two commands given become three sent.
  // The quotes inside a command are escaped, and the comparison is on the exact text, so member
  // order counts.
  EXPECT_EQ(encodeEapiRequest({"show version", "configure session \"x\""}, "text", 7),
            R"({"jsonrpc":"2.0","method":"runCmds","params":{"version":1,"cmds":["enable","show version",)"
            R"("configure session \"x\""],"format":"text"},"id":7})");
  // The byte 0xff can't occur in UTF-8, which JSON text requires. The encoder throws instead of
  // returning a changed command.
  EXPECT_THROW(encodeEapiRequest({"bad \xff text"}, "json", 1), std::exception);
}

// Both spellings count, "Estab" and "Established", the latter in any letter case tested: a, b, c
// and d make 4, and the Active peer is left out.
TEST(EosDriverHelpers, CountEstablished) {
  Doc d(R"({"vrfs":{"default":{"peers":{"a":{"peerState":"Estab"},"b":{"peerState":"Estab"},
        "c":{"peerState":"established"},"d":{"peerState":"Established"},"e":{"peerState":"Active"}}}}})");
  EXPECT_EQ(countEstablished(d.root), 4);
}

// Comment lines, empty lines and carriage returns are dropped, and each line is trimmed at both
// ends. The order stays, but the indentation is lost, so a line's block follows only from the
// lines before it. A last line without a newline is still taken.
TEST(EosDriverHelpers, ConfigLines) {
  EXPECT_THAT(configLines("! comment\r\nhostname r1\r\n\n  router bgp 1  \n   !\n   neighbor 1.1.1.1 remote-as 2"),
              ElementsAre("hostname r1", "router bgp 1", "neighbor 1.1.1.1 remote-as 2"));
  EXPECT_THAT(configLines("!\n\n   \n"), IsEmpty());
}

TEST(EosDriverHelpers, EndpointURL) {
  EXPECT_EQ(endpointURL("https", "192.0.2.1", 443), "https://192.0.2.1:443/command-api");
  // An IPv6 address is put in brackets, because otherwise its last group would run together with
  // the port.
  EXPECT_EQ(endpointURL("https", "2001:db8::1", 8443), "https://[2001:db8::1]:8443/command-api");
  EXPECT_EQ(endpointURL("http", "leaf1.example.net", 80), "http://leaf1.example.net:80/command-api");
  // Each of these would change the meaning of the URL if pasted in: in "a@b" the part before the @
  // becomes user information, and a slash or question mark pushes the port into the path or query.
  // Brackets are added by the function itself, so an address that already has them is refused. An
  // empty result means that no URL could be built.
  for (const char* bad : {"", "evil.com/x?", "a@b", "a b", "[::1]", "host:1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(endpointURL("https", bad, 443), "");
  }
}

// Port 0 stands for none given and takes the transport's default; an empty transport behaves like
// "https". Because 443 is replaced by 80 for "http", plain HTTP on port 443 can't be selected.
// Other ports are kept as given.
TEST(EosDriverHelpers, EndpointPort) {
  constexpr struct {
    const char* transport;
    int64_t port, want;
  } kCases[] = {
      {"", 0, 443}, {"", 8443, 8443}, {"https", 443, 443},
      // Plain HTTP with the registry's default port (or none) is eAPI's HTTP port.
      {"http", 443, 80}, {"http", 0, 80}, {"http", 8080, 8080},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.transport) + ":" + std::to_string(c.port));
    EXPECT_EQ(endpointPort(c.transport, c.port), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::drivers::eos
