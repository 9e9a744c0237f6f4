// The readers over replies shaped like the router's.
#include "agent/internal/drivers/iosxr/readers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/drivers/iosxr/pullconfig.h"

namespace tarnwick::drivers::iosxr {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Feeds hand-built NETCONF replies to the readers and compares the exact values they return. Each
// test writes its input inline and shares no state with the others. The RPL test works in two
// steps: xrRoutingPolicyToCLI takes the policy text out of the reply, then the block readers parse
// that text. The BGP test passes one reply both to the observed-configuration readers and to
// parseXRBGPConfig, which shows where their results differ. Several inputs are irregular, with a
// duplicate, a bad line or an unclosed tag.
TEST(Readers, RPLNamesMembersAndEntries) {
  const std::string rpl = xrRoutingPolicyToCLI(
      "<data><routing-policy><sets><community-sets><community-set><set-name>C</set-name><rpl-community-set>"
      "community-set C\n  65000:1,\n  65000:1,\n  ios-regex '^65000:2.*$'\n!\n  65000:9\nend-set\n"
      "</rpl-community-set></community-set></community-sets><as-path-sets><as-path-set><rplas-path-set>"
      "as-path-set A\n  ios-regex '^1_&lt;2&gt;'\nend-set\n</rplas-path-set></as-path-set></as-path-sets>"
      "<prefix-sets><prefix-set><rpl-prefix-set>prefix-set P\n  10.0.0.0/8 le 24,\n  10.1.0.0/16 eq 24,\n"
      "  10.2.0.0/16 ge 20\n  bogus\nend-set\n</rpl-prefix-set></prefix-set><prefix-set><rpl-prefix-set>"
      "prefix-set EMPTY\nend-set\n</rpl-prefix-set></prefix-set></prefix-sets></sets></routing-policy></data>");
  // The repeated 65000:1 is kept once, and the regex member loses its keyword and quotes. 65000:9
  // is absent because the "!" line ahead of it ends the member list, even though end-set comes
  // later.
  EXPECT_THAT(blockMembersIosXr(RPLKeyword::kCommunitySet, rpl).at("C"), ElementsAre("65000:1", "^65000:2.*$"));
  EXPECT_THAT(blockMembersIosXr(RPLKeyword::kASPathSet, rpl).at("A"), ElementsAre("^1_<2>"));
  MemberMap entries = ParseIosXrPrefixEntries(rpl);
  // Keys read prefix|shortest|longest. "le 24" on a /8 runs from the prefix's own length, giving 8
  // to 24; "eq 24" sets both ends to 24; "ge 20" gives 20 for both, not an upper end of 32. The
  // line "bogus" yields no entry.
  EXPECT_THAT(entries.at("P"), ElementsAre("10.0.0.0/8|8|24", "10.1.0.0/16|24|24", "10.2.0.0/16|20|20"));
  // A set without entries still needs its key: at() throws if the name is missing from the map.
  EXPECT_THAT(entries.at("EMPTY"), IsEmpty());
  // Names come in order of appearance; sorted, EMPTY would precede P.
  EXPECT_THAT(uniqueNamesIosXr(RPLKeyword::kPrefixSet, rpl), ElementsAre("P", "EMPTY"));
}

TEST(Readers, BGPConfigReaders) {
  // G is defined but has no members, while the second neighbour joins MISSING, a group with no
  // definition. The checks below depend on both cases.
  constexpr std::string_view kReply =
      "<data><bgp><instance><instance-as><four-byte-as><as>65000</as><default-vrf><bgp-entity><neighbor-groups>"
      "<neighbor-group><neighbor-group-name>G</neighbor-group-name><neighbor-group-afs><neighbor-group-af>"
      "<af-name>ipv4-unicast</af-name><route-policy-in>GIN</route-policy-in></neighbor-group-af>"
      "</neighbor-group-afs></neighbor-group></neighbor-groups><neighbors><neighbor>"
      "<neighbor-address>192.0.2.1</neighbor-address><remote-as><as-xx>1</as-xx><as-yy>100</as-yy></remote-as>"
      "<neighbor-afs><neighbor-af><af-name>ipv6-unicast</af-name><route-policy-in>IN</route-policy-in>"
      "<route-policy-out>OUT</route-policy-out><default-originate><enable>true</enable></default-originate>"
      "<maximum-prefixes><prefix-limit>50</prefix-limit></maximum-prefixes></neighbor-af></neighbor-afs>"
      "</neighbor><neighbor><neighbor-address>192.0.2.2</neighbor-address>"
      "<neighbor-group-add-member>MISSING</neighbor-group-add-member></neighbor></neighbors></bgp-entity>"
      "</default-vrf></four-byte-as></instance-as></instance></bgp></data>";
  // Bindings are per neighbour and family, so GIN, which is attached to group G, is not listed.
  EXPECT_THAT(*ParseIosXrBgpCfgPolicyBindings(kReply),
              ElementsAre("192.0.2.1/ipv6-unicast|import|IN", "192.0.2.1/ipv6-unicast|export|OUT"));
  // The family is shortened to ipv6 here, while the policy bindings keep ipv6-unicast. The prefix
  // limit of 50 adds no knob.
  EXPECT_THAT(*ParseIosXrBgpCfgSessionKnobs(kReply), ElementsAre("192.0.2.1/ipv6|default-originate"));
  MemberMap groups = *ParseIosXrBgpCfgGroups(kReply);
  EXPECT_THAT(groups.at("G"), IsEmpty());
  // Membership alone creates a key, so an undefined group shows up with the neighbour that refers
  // to it.
  EXPECT_THAT(groups.at("MISSING"), ElementsAre("192.0.2.2"));
  EXPECT_FALSE(ParseIosXrBgpCfgGroups("<data/>"));

  // The pulled neighbours: exact blocks, the router's layout.
  XRBGPPulled p = parseXRBGPConfig(kReply);
  // A fatal assertion, because the lines below index both neighbours.
  ASSERT_EQ(p.neighbors.size(), 2u);
  // The AS number arrives as two 16-bit halves: 1 * 65536 + 100 = 65636.
  EXPECT_EQ(p.neighbors[0].peer_asn, 65636);
  EXPECT_THAT(p.neighbors[0].import_policies, ElementsAre("IN"));
  EXPECT_THAT(p.neighbors[0].address_families, ElementsAre("ipv6"));
  EXPECT_EQ(p.neighbors[0].max_prefix_v6, 50);
  EXPECT_THAT(p.neighbors[1].import_policies, IsEmpty());
  // Unlike the MemberMap above, the pulled record lists just the defined group G; MISSING gets no
  // entry.
  ASSERT_EQ(p.groups.size(), 1u);
  EXPECT_THAT(p.groups[0].import_policies, ElementsAre("GIN"));
}

TEST(Readers, StaticRoutesAndTokenFaults) {
  auto routes = ParseIosXrStaticRoutesXML(
      "<router-static><vrfs><vrf><vrf-name>A</vrf-name><address-family><vrfipv4><vrf-unicast><vrf-prefixes>"
      "<vrf-prefix><prefix>10.1.0.0</prefix><prefix-length>16</prefix-length><vrf-route><vrf-next-hop-table>"
      "<vrf-next-hop-interface-name><interface-name>null0</interface-name></vrf-next-hop-interface-name>"
      "</vrf-next-hop-table></vrf-route></vrf-prefix></vrf-prefixes></vrf-unicast></vrfipv4></address-family>"
      "</vrf></vrfs><default-vrf><address-family><vrfipv4><vrf-unicast><vrf-prefixes><vrf-prefix>"
      "<prefix>10.2.0.1</prefix><prefix-length>16</prefix-length><vrf-route><vrf-next-hop-table>"
      "<vrf-next-hop-next-hop-address><next-hop-address>192.0.2.1</next-hop-address>"
      "</vrf-next-hop-next-hop-address></vrf-next-hop-table></vrf-route></vrf-prefix><vrf-prefix>"
      "<prefix>10.3.0.0</prefix><prefix-length>16</prefix-length><vrf-route><vrf-next-hop-table>"
      "<vrf-next-hop-interface-name-next-hop-address><interface-name>Gi0/0/0/0</interface-name>"
      "<next-hop-address>192.0.2.2</next-hop-address></vrf-next-hop-interface-name-next-hop-address>"
      "</vrf-next-hop-table></vrf-route></vrf-prefix><broken></vrf-prefixes>");
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->size(), 2u);
  // The reply gives the VRF A route first, but sorting puts the default VRF, with its empty name,
  // ahead of it. With both an interface and an address present, the address decides the type.
  EXPECT_EQ((*routes)[0], (ObservedStaticRoute{"", "10.3.0.0/16", "address", "192.0.2.2"}));
  // "null0" in lower case still counts as the discard interface.
  EXPECT_EQ((*routes)[1], (ObservedStaticRoute{"A", "10.1.0.0/16", "discard", ""}));
}

TEST(Readers, OperationalSessions) {
  std::vector<BGPNeighborState> n = parseIOSXRBGPNeighbors(
      "<bgp><instances><instance><instance-active><default-vrf><neighbors><neighbor>"
      "<neighbor-address>192.0.2.1</neighbor-address><remote-as>65001</remote-as>"
      "<connection-state>bgp-st-estab</connection-state><connection-established-time>3725"
      "</connection-established-time><af-data><prefixes-accepted>10</prefixes-accepted></af-data><af-data>"
      "<prefixes-accepted>5</prefixes-accepted></af-data></neighbor></neighbors></default-vrf></instance-active>"
      "</instance></instances></bgp>");
  ASSERT_EQ(n.size(), 1u);
  // Accepted prefixes are summed over the address families, 10 + 5 = 15, and 3725 seconds is 3600
  // + 120 + 5, hence 1h2m5s.
  EXPECT_EQ(n[0], (BGPNeighborState{"192.0.2.1", "Established", "65001", 15, 0, "1h2m5s", 3725, ""}));
  // A state without a mapping comes back trimmed but otherwise unchanged.
  EXPECT_EQ(normalizeXRBGPState(" bgp-st-closing "), "bgp-st-closing");
}

TEST(Readers, InterfacesAndMasks) {
  EXPECT_EQ(maskToCIDR("255.255.255.0"), 24);
  // Three parts are not a mask, so the result is 0 and not the 16 one bits that the text holds.
  EXPECT_EQ(maskToCIDR("255.255.0"), 0);
  // The inner mtu element sits inside another of the same name, so the reader has to reach the
  // nested value.
  auto ifs = parseXRInterfaceInventory(
      "<interface-configurations><interface-configuration><interface-name>Gi0/0/0/0.x</interface-name>"
      "<mtus><mtu><owner>GigabitEthernet</owner><mtu>9000</mtu></mtu></mtus></interface-configuration>"
      "</interface-configurations>");
  ASSERT_TRUE(ifs);
  EXPECT_EQ((*ifs)[0].parent, "Gi0/0/0/0");
  // The suffix "x" is not a number, so the VLAN stays 0 while the parent is still split off at the
  // dot.
  EXPECT_EQ((*ifs)[0].vlan, 0);
  EXPECT_EQ((*ifs)[0].mtu, 9000);
  EXPECT_EQ((*ifs)[0].kind, "subinterface");
}

}  // namespace
}  // namespace tarnwick::drivers::iosxr
