// The translators: artifact text in, payload out.
#include "agent/internal/drivers/iosxr/translate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwick::drivers::iosxr {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Four shapes of block are fed in. The indented prefix-set must keep its leading blank, the header
// "route-policy A B" has two words after the keyword and yields no entry, the "community-set C1"
// line inside RP-X must not open a set of its own, and RP-OPEN has no end line and runs to the end
// of the text. That leaves RP-X and RP-OPEN, hence the size of 2.
TEST(Translate, PolicyBlocksKeepTheirLinesAndAreEscaped) {
  PolicyBlocks b = parseXRConfig(
      " prefix-set P1\n  10.0.0.0/8 le 24\n end-set\n"
      "route-policy A B\n  pass\nend-policy\n"
      "route-policy RP-X\n  community-set C1\n  if as-path in '<1 & 2>' then\n  \"q\"\nend-policy\n"
      "route-policy RP-OPEN\n  pass");
  EXPECT_EQ(b.prefix_sets.at("P1"), " prefix-set P1\n  10.0.0.0/8 le 24\n end-set");
  EXPECT_TRUE(b.community_sets.empty());
  EXPECT_EQ(b.route_policies.size(), 2u);
  EXPECT_EQ(b.route_policies.at("RP-OPEN"), "route-policy RP-OPEN\n  pass");
  std::string xml = buildRoutingPolicyXML(b);
  // Angle brackets and the ampersand are escaped while both kinds of quote pass through unchanged,
  // and the line breaks of the policy stay as they were.
  EXPECT_THAT(xml, HasSubstr("'&lt;1 &amp; 2&gt;' then\n  \"q\"\nend-policy</rpl-route-policy>"));
  EXPECT_THAT(xml, HasSubstr("<sets><prefix-sets><prefix-set><set-name>P1</set-name>"));
  EXPECT_EQ(buildRoutingPolicyXML(parseXRConfig("interface Loopback0\n")), "");
}

TEST(Translate, BGPSection) {
  // Each case parses `text`, builds the payload and then looks for substrings: all of `has` must
  // occur in it and none of `lacks` may.
  struct Case {
    std::string name, text;
    std::vector<std::string> has, lacks;
  };
  const std::vector<Case> cases = {
      {"asdot remote-as and local AS",
       "router bgp 1.100\n neighbor 192.0.2.1\n  remote-as 64086.59904\n !\n!\n",
       {"<as>65636</as>", "<as-xx>64086</as-xx><as-yy>59904</as-yy>"},
       {}},
      {"neighbour after a neighbor-group is kept, the group's family is not global",
       "router bgp 65000\n neighbor-group IBGP\n  remote-as 65000\n  address-family ipv4 unicast\n"
       "   route-policy PASS in\n  !\n !\n neighbor 192.0.2.2\n  use neighbor-group IBGP\n !\n!\n",
       {"<neighbor-address>192.0.2.2</neighbor-address>"},
       {"<global-afs>", "PASS"}},
      {"address family is escaped",
       "router bgp 65000\n neighbor 192.0.2.1\n  address-family ipv4<x/> unicast\n  !\n !\n!\n",
       {"<af-name>ipv4&lt;x/&gt;-unicast</af-name>"},
       {"<x/>"}},
      {"rpki, networks and limits",
       "router bgp 65000\n rpki server 192.0.2.50\n  transport tcp port 323\n  bind-source interface Loopback0\n !\n"
       " address-family ipv4 unicast\n  network 10.0.0.0/24\n  network 10.1.0.0\n  aggregate-address 10.0.0.0/16 "
       "summary-only\n !\n neighbor 192.0.2.1\n  remote-as 65001\n  address-family ipv4 unicast\n"
       "   maximum-prefix 1000 90 discard-extra-paths\n  !\n !\n!\n",
       {"<port>323</port>", "<bind-src>Loopback0</bind-src>", "<network-addr>10.0.0.0</network-addr><network-prefix>24",
        "<summary-only>true</summary-only>", "<prefix-limit>1000</prefix-limit><warning-percentage>90",
        "<discard-extra-paths>true</discard-extra-paths>", "<as-xx>0</as-xx><as-yy>65001</as-yy>"},
       {"10.1.0.0"}},
      {"vrf neighbours are left out",
       "router bgp 65000\n neighbor 192.0.2.1\n  remote-as 65001\n !\n vrf A\n  neighbor 192.0.2.9\n   remote-as 1\n",
       {"192.0.2.1"},
       {"192.0.2.9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<XRBGPConfig> cfg = parseXRBGPSection(c.text);
    // A failed parse ends the whole test here, since the next line dereferences the result; the
    // later cases are then not run.
    ASSERT_TRUE(cfg) << cfg.error().Message();
    std::string xml = buildXRBGPXML(*cfg);
    for (const std::string& h : c.has) EXPECT_THAT(xml, HasSubstr(h));
    for (const std::string& l : c.lacks) EXPECT_THAT(xml, Not(HasSubstr(l)));
  }
  // The high half is a number but the low half is not, so the parse must fail and quote the
  // offending word.
  base::Result<XRBGPConfig> bad = parseXRBGPSection("router bgp 65000\n neighbor 192.0.2.1\n  remote-as 1.x\n");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("\"1.x\""));
  // Router ID alone loads nothing.
  EXPECT_EQ(buildXRBGPXML(*parseXRBGPSection("router bgp 65000\n bgp router-id 10.0.0.1\n!\n")), "");
}

TEST(Translate, InterfacesKeepPrimaryAndGlobalAddresses) {
  // The first stanza has no closing "!" and ends at the next "interface" line. The second holds
  // only statements that XRIface has no field for, and the third writes its address with a slash
  // instead of a mask; neither gives an entry.
  std::vector<XRIface> got = parseXRInterfaceStanzas(
      "interface GigabitEthernet0/0/0/0.100\n description cust\n encapsulation dot1q 100\n vrf A\n"
      " ipv4 address 10.0.0.1 255.255.255.0\n ipv4 address 10.0.1.1 255.255.255.0 secondary\n"
      " ipv6 address 2001:db8::1/64\n ipv6 address fe80::1 link-local\n"
      "interface GigabitEthernet0/0/0/1\n shutdown\n mtu 9000\n!\n"
      "interface GigabitEthernet0/0/0/2\n ipv4 address 10.2.0.1/24\n!\n");
  ASSERT_EQ(got.size(), 1u);
  // The values follow the field order of XRIface, so reordering that struct silently changes what
  // is compared here. The secondary and the link-local address come later in the text and must not
  // replace the earlier ones.
  EXPECT_EQ(got[0], (XRIface{"GigabitEthernet0/0/0/0.100", "cust", "A", "100", "10.0.0.1", "255.255.255.0",
                             "2001:db8::1/64"}));
  std::string xml = buildXRInterfaceXML(got);
  EXPECT_THAT(xml, HasSubstr("<interface-mode-non-physical>default</interface-mode-non-physical><description>"));
  EXPECT_THAT(xml, HasSubstr("<address>2001:db8::1</address><prefix-length>64</prefix-length>"));
}

TEST(Translate, StaticSectionEndsAtTheNextTopLevelLine) {
  std::vector<XRStaticRoute> got = parseXRStaticSection(
      "router static\n address-family ipv4 unicast\n  0.0.0.0/0 Null0\n  10.1.0.0/16 192.0.2.1 tag 7\n"
      "  10.2.0.0/16 GigabitEthernet0/0/0/1 192.0.2.9\n  no 10.3.0.0/16 192.0.2.1\n !\n"
      " address-family ipv6 unicast\n  10.4.0.0/16 Null0\n !\n vrf A\n  address-family ipv4 unicast\n"
      "   10.5.0.0/16 Null0\n!\nprefix-set P\n  10.0.0.0/8 le 24,\nend-set\n");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (XRStaticRoute{"0.0.0.0", 0, false, "Null0", "", 0}));
  EXPECT_EQ(got[1], (XRStaticRoute{"10.1.0.0", 16, false, "", "192.0.2.1", 7}));
  EXPECT_EQ(got[2], (XRStaticRoute{"10.2.0.0", 16, false, "GigabitEthernet0/0/0/1", "192.0.2.9", 0}));
  EXPECT_EQ(got[3], (XRStaticRoute{"10.4.0.0", 16, true, "Null0", "", 0}));
  std::string xml = buildXRStaticXML(got);
  EXPECT_THAT(xml, HasSubstr("<next-hop-address>192.0.2.1</next-hop-address><tag>7</tag>"));
  EXPECT_THAT(xml, HasSubstr("<vrfipv6><vrf-unicast><vrf-prefixes><vrf-prefix><prefix>10.4.0.0</prefix>"));
}

}  // namespace
}  // namespace tarnwick::drivers::iosxr
