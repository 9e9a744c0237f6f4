/*
 * Checks how VyOS configuration text, in set-line, brace or JSON form, becomes typed state, delete
 * operations and redacted text. One fixture dump feeds the collected-state reader, the
 * pulled-configuration reader and the redactor, while short inline dumps pin single edge cases.
 * Expected values are compared as structs, as JSON strings or against a golden file, so a change
 * in spelling or order shows up as a failure. The hand-written line matchers and the view-based
 * word splitter are held to a slower reference, the pattern expressions and splitSetLine, over
 * inputs picked for their edges. The delete tests chain parsing, building and filtering of
 * operations.
 */
#include "agent/internal/drivers/vyos/readers.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/internal/drivers/vyos/internal.h"
#include "agent/testing/helpers.h"

namespace tarnwick::drivers::vyos {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Fixture paths are given from the source root, so a new fixture must sit in this testdata
// directory to be found by its bare name.
std::string Testdata(const std::string& name) { return testing::ReadSource("agent/internal/drivers/vyos/testdata/" + name); }

// ---- collected state ----------------------------------------------------------------------------

TEST(Observed, ConfigurationDump) {
  // The whole fixture is read once and the checks below look at separate parts of that one result.
  // Editing a line of the fixture can therefore break several expectations here, and also the pull
  // golden and the redaction test, which read the same file.
  ObservedVyOS o = ReadObservedVyOS(Testdata("config_commands.txt"));
  // ElementsAre pins the order as well as the content: the names come out sorted, LAN-OUT, WAN-IN,
  // WAN6-IN. Fields checked with UnorderedElementsAre make no such promise here.
  EXPECT_THAT(o.firewall.policies, ElementsAre(ObservedFilter{"LAN-OUT", "ipv4"}, ObservedFilter{"WAN-IN", "ipv4"},
                                               ObservedFilter{"WAN6-IN", "ipv6"}));
  // The input hook's rule 10 is another rule than the forward hook's, with the same binding.
  EXPECT_THAT(o.firewall.bindings, UnorderedElementsAre(ObservedBinding{"eth0", "in", "WAN-IN"},
                                                        ObservedBinding{"eth1", "out", "LAN-OUT"}));
  EXPECT_THAT(o.communities, ElementsAre("CL-X"));
  EXPECT_THAT(o.large_communities, ElementsAre("CL-L"));
  EXPECT_THAT(o.as_path_sets, ElementsAre("AS-UPSTREAM"));
  // A binding is flattened to "peer/address-family|direction|route-map". A peer group takes the
  // prefix "group:", which keeps a group apart from a neighbour that has the same text as its
  // name.
  EXPECT_THAT(o.policy_bindings, ElementsAre("192.0.2.2/ipv4-unicast|import|RM-IN", "2001:db8::2/ipv6-unicast|export|RM-OUT",
                                             "group:SPINES/ipv4-unicast|export|RM-OUT"));
  EXPECT_THAT(o.bgp_groups, UnorderedElementsAre(Pair("SPINES", ElementsAre("192.0.2.1", "192.0.2.2"))));
  EXPECT_THAT(o.bgp_neighbors_configured, ElementsAre("192.0.2.1", "192.0.2.2", "2001:db8::2"));
  EXPECT_THAT(o.vrfs, ElementsAre("BLUE", "RED"));
  // The first field is the VRF, empty for the main table, so the same prefix may appear once per
  // VRF. The next hop is filled for an address route and stays empty for a discard route.
  EXPECT_THAT(o.static_routes, ElementsAre(ObservedStaticRoute{"", "0.0.0.0/0", "address", "192.0.2.254"},
                                           ObservedStaticRoute{"", "198.51.100.0/24", "discard", ""},
                                           ObservedStaticRoute{"", "2001:db8:ffff::/48", "address", "2001:db8::fe"},
                                           ObservedStaticRoute{"BLUE", "192.0.2.0/24", "discard", ""}));
  // Protocols come first and interfaces second. The two lists are independent: the result does not
  // say which protocol runs on eth1.
  EXPECT_EQ(o.mpls, (ObservedMPLS{{"ldp", "mpls"}, {"eth1"}}));
  // One entry stands for a protocol within one VRF, so ospf appears twice, once with an empty
  // instance for eth0 and eth1 and once for BLUE with eth5.
  EXPECT_THAT(o.igp, ElementsAre(ObservedIGP{"ospf", "", {"eth0", "eth1"}}, ObservedIGP{"ospf", "BLUE", {"eth5"}},
                                 ObservedIGP{"ospfv3", "", {"eth1"}}));
  EXPECT_THAT(o.prefix_list_entries,
              UnorderedElementsAre(Pair("PL-A", ElementsAre("10.0.0.0/8|8|24", "172.16.0.0/12|16|24")),
                                   Pair("PL6-A", ElementsAre("2001:db8::/32|32|48"))));
  // Members of standard and large community lists land in the same map, keyed by list name alone,
  // although the names are reported in two separate fields above.
  EXPECT_THAT(o.community_members, UnorderedElementsAre(Pair("CL-X", ElementsAre("65000:100", "65535:65281")),
                                                        Pair("CL-L", ElementsAre("65000:1:2"))));
  EXPECT_THAT(o.as_path_members, UnorderedElementsAre(Pair("AS-UPSTREAM", ElementsAre("^65001_", "_65002$"))));
  // The family is shortened to "ipv4" here, whereas the policy bindings keep the full
  // "ipv4-unicast". Code that joins the two must allow for that.
  EXPECT_THAT(o.session_knobs, ElementsAre("192.0.2.1/ipv4|default-originate"));
  // Route-map and prefix-list names are optional values: the matcher first requires that a value
  // is present, then compares the names. The empty dump below shows the other state, where they
  // become null.
  EXPECT_THAT(o.policies, Optional(ElementsAre("RM-IN", "RM-OUT")));
  EXPECT_THAT(o.prefix_lists, Optional(ElementsAre("PL-A", "PL6-A")));
}

// Guards the difference between a key that is written empty and a key that is left out. Even with
// no input the full set of keys must be there, in the right empty shape.
TEST(Observed, EmptyDumpWritesEveryKeyEmpty) {
  std::map<std::string, nlohmann::json> m = ReadObservedVyOS("").ToObservedConfig();
  // A newly added key has to be counted here and, unless its empty form is a list, given its own
  // branch in the loop, since the last branch expects "[]".
  ASSERT_EQ(m.size(), 17u);
  for (const auto& [key, v] : m) {
    SCOPED_TRACE(key);
    if (key == kObservedMPLS) {
      EXPECT_EQ(v.dump(), R"({"interfaces":[],"protocols":[]})");
    } else if (key == kObservedFirewall) {
      EXPECT_EQ(v.dump(), R"({"bindings":[],"policies":[]})");
    } else if (key == kObservedPolicies || key == kObservedPrefixLists) {
      // Null says that no such names were found in the text at all, which an empty list would not
      // express. These two keys are the only ones that may be null.
      EXPECT_TRUE(v.is_null());
    } else if (key == kObservedBGPGroups || key == kObservedPrefixListEntries || key == kObservedCommunityMembers ||
               key == kObservedASPathMembers) {
      EXPECT_EQ(v.dump(), "{}");
    } else {
      EXPECT_EQ(v.dump(), "[]");
    }
  }
}

// One dump line (or a few) and the one value it must give.
struct LineCase {
  // Shown through SCOPED_TRACE on failure, so it is the only clue to which row of the table broke.
  const char* name;
  std::string dump;
  // Selects the part of the state under test and turns it into JSON, which lets one table cover
  // fields of different types.
  std::function<nlohmann::json(const ObservedVyOS&)> pick;
  // Exact text of the compact JSON dump. The JSON library writes object keys in sorted order, so
  // keys must be given alphabetically here, as in "direction", "interface", "policy".
  const char* want;
};

TEST(Observed, SingleLines) {
  // The picks used by several rows are named here; rows that are alone in looking at a field carry
  // their own lambda.
  auto fw = [](const ObservedVyOS& o) { return nlohmann::json(o.firewall); };
  auto routes = [](const ObservedVyOS& o) { return nlohmann::json(o.static_routes); };
  auto entries = [](const ObservedVyOS& o) { return nlohmann::json(o.prefix_list_entries); };
  const LineCase cases[] = {
      {"jump without interface binds nothing", "set firewall ipv4 forward filter rule 10 jump-target 'WAN-IN'", fw,
       R"({"bindings":[],"policies":[]})"},
      {"outbound interface",
       "set firewall ipv6 output filter rule 5 jump-target 'X'\n"
       "set firewall ipv6 output filter rule 5 outbound-interface name 'eth9'",
       fw, R"({"bindings":[{"direction":"out","interface":"eth9","policy":"X"}],"policies":[]})"},
      {"later line of a rule overwrites",
       "set firewall ipv4 input filter rule 1 jump-target 'A'\nset firewall ipv4 input filter rule 1 jump-target 'B'\n"
       "set firewall ipv4 input filter rule 1 inbound-interface name 'eth0'",
       fw, R"({"bindings":[{"direction":"in","interface":"eth0","policy":"B"}],"policies":[]})"},
      {"static route with host bits dropped", "set protocols static route 10.1.0.0/8 next-hop 192.0.2.1", routes, "[]"},
      {"static next hop that is no address dropped", "set protocols static route 10.0.0.0/8 next-hop eth0", routes, "[]"},
      {"static interface route", "set protocols static route 10.0.0.0/8 interface eth0", routes,
       R"([{"next_hop":"eth0","prefix":"10.0.0.0/8","type":"interface","vrf":""}])"},
      {"static reject route", "set protocols static route 10.0.0.0/8 reject", routes,
       R"([{"next_hop":"","prefix":"10.0.0.0/8","type":"reject","vrf":""}])"},
      {"prefix bounds paired by rule",
       "set policy prefix-list P rule 10 le '24'\nset policy prefix-list P rule 10 prefix '10.0.0.0/8'", entries,
       R"({"P":["10.0.0.0/8|8|24"]})"},
      {"ge that is no number counts as 0",
       "set policy prefix-list P rule 10 ge 'x'\nset policy prefix-list P rule 10 prefix '10.0.0.0/8'", entries,
       R"({"P":["10.0.0.0/8|8|8"]})"},
      {"two rules with the same entry give one key",
       "set policy prefix-list P rule 10 prefix '10.0.0.0/8'\nset policy prefix-list P rule 20 prefix '10.0.0.0/8'",
       entries, R"({"P":["10.0.0.0/8|8|8"]})"},
      {"list without prefix is present and empty", "set policy prefix-list P rule 10 action 'permit'", entries,
       R"({})"},
      {"list naming only bounds is present and empty", "set policy prefix-list P rule 10 le '24'", entries,
       R"({"P":[]})"},
      {"default-originate under l2vpn-evpn is ipv4",
       "set protocols bgp neighbor 192.0.2.9 address-family l2vpn-evpn default-originate",
       [](const ObservedVyOS& o) { return nlohmann::json(o.session_knobs); }, R"(["192.0.2.9/ipv4|default-originate"])"},
      {"peer group named only by a neighbour",
       "set protocols bgp neighbor 192.0.2.9 peer-group 'LEAVES'\nset protocols bgp peer-group SPINES remote-as '1'",
       [](const ObservedVyOS& o) { return nlohmann::json(o.bgp_groups); }, R"({"LEAVES":["192.0.2.9"],"SPINES":[]})"},
      {"VRF without a table is not listed", "set vrf name GREEN protocols static route 10.0.0.0/8 blackhole",
       [](const ObservedVyOS& o) { return nlohmann::json(o.vrfs); }, "[]"},
      {"isis in a VRF", "set vrf name BLUE protocols isis interface 'eth3'",
       [](const ObservedVyOS& o) { return nlohmann::json(o.igp); },
       R"([{"instance":"BLUE","interfaces":["eth3"],"protocol":"isis"}])"},
      {"segment routing",
       "set protocols segment-routing interface 'eth4'",
       [](const ObservedVyOS& o) { return nlohmann::json(o.mpls); },
       R"({"interfaces":["eth4"],"protocols":["segment-routing"]})"},
      {"route map quoted", "set policy route-map 'RM-X' rule 10 action 'permit'",
       [](const ObservedVyOS& o) { return o.ToObservedConfig()[kObservedPolicies]; }, R"(["RM-X"])"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The read result is a temporary, which is fine because the pick returns a JSON value of its
    // own and that is dumped within the same expression.
    EXPECT_EQ(c.pick(ReadObservedVyOS(c.dump)).dump(), c.want);
  }
}

// Long member lists (past the point where a list is searched through a set) stay distinct and in
// first-seen order, for members read from the text and for canonical ones made from it.
TEST(Observed, LongMemberListsDistinctInFirstSeenOrder) {
  std::string dump;
  std::vector<std::string> paths, communities;
  for (int i = 0; i < 60; ++i) {
    // 7 and 25 share no factor, so the first 25 values of i give each remainder from 0 to 24 once,
    // in the scrambled order 0, 7, 14, 21, 3 and so on. From i = 25 the sequence repeats. A reader
    // that sorted its members would therefore be caught as well as one that kept duplicates.
    const int m = i * 7 % 25;
    dump += fmt::format("set policy as-path-list AS rule {} regex '_{}_'\n", i, 64512 + m);
    dump += fmt::format("set policy community-list CL rule {} regex '65000:{}'\n", i, m);
    // Only the first pass over the 25 remainders adds to the expectation. The other 35 lines
    // repeat earlier members and must leave no trace.
    if (i < 25) {
      paths.push_back(fmt::format("_{}_", 64512 + m));
      communities.push_back(fmt::format("65000:{}", m));
    }
  }
  const ObservedVyOS o = ReadObservedVyOS(dump);
  // Comparing the whole map also proves that no second list name was created and that the order of
  // members is exact.
  EXPECT_EQ(o.as_path_members, (MemberMap{{"AS", paths}}));
  EXPECT_EQ(o.community_members, (MemberMap{{"CL", communities}}));
}

// Every hand-written line matcher finds what its expression finds, groups and all, on lines near
// the edges of each expression: quotes taken or left, blanks that "\s" does and does not take,
// optional words present, absent and half there, words that only start like the literal, text
// outside ASCII.
TEST(Observed, LineMatchersAgreeWithTheirExpressions) {
  // When a pattern gains a new word or quoting rule, add lines here that just match and just fail
  // it. The last entry gives its length explicitly because it holds a NUL byte, at which a plain
  // literal would be cut off.
  const std::string_view lines[] = {
      "", "set", "set protocols bgp peer-group SPINES", "set protocols bgp peer-group 'A B'",
      "set protocols bgp peer-group  X", "set protocols bgp peer-group \vX", "set protocols bgp peer-group '",
      "set protocols bgp neighbor 192.0.2.1 peer-group 'SPINES'", "set protocols bgp neighbor 192.0.2.1 peer-group ''",
      "set protocols bgp neighbor '192.0.2.1' peer-group S'", "set protocols bgp neighbor 192.0.2.1 peer-group\tS",
      "set protocols bgp neighbor 192.0.2.1 peer-group 'a b'", "set protocols bgp neighbor \t",
      "set policy prefix-list6 'PL6' rule 10 prefix '2001:db8::/32'", "set policy prefix-list6x PL rule 1 le 2",
      "set policy prefix-list PL rule '010' ge '24'", "set policy prefix-list PL rule 10' le 3",
      "set policy prefix-list PL rule 1x le 3", "set policy prefix-list PL rule 10 lex 3",
      "set policy route-map RM-IN rule 10 action permit", "set policy as-path-list 'A' rule 5 regex",
      "  set firewall ipv4 name 'WAN-IN' rule 10 action 'accept'", "\r\fset firewall ipv6 name W6",
      "\vset firewall ipv4 name W", "set firewall ipv5 name W",
      "set firewall ipv4 forward filter rule 10 jump-target 'WAN-IN'", "set firewall ipv4 input filter rule  10 jump-target X",
      "set firewall ipv6 output filter rule 7 outbound-interface name 'eth1'", "set firewall ipv4 forward filter rule 7 inbound-interface name",
      "set firewall ipv4 forwards filter rule 7 jump-target X", "set firewall ipv4 forward filter rule 7 action 'jump'", "set firewall ipv4 forward filter rule 7 jump-target '",
      "set protocols ospf interface 'eth0' area 0", "set protocols ospfv3 interface eth1", "set protocols ospf6 interface eth1",
      "set protocols isis", "set protocols ospf interface ", "set protocols ospf interface 'x",
      "set vrf name BLUE protocols ospf interface eth5", "set vrf name 'BLUE' protocols isis", "set vrf name  B protocols ospf",
      "set vrf name B table '1000'", "set vrf name B table", "set vrf name B tables 1",
      "set policy community-list CL-X rule 10 regex '65000:100'", "set policy community-list CL-X rule 10 regex 65000:1 65000:2",
      "set policy large-community-list 'CL-L' rule '10' regex '65000:1:2'  \t", "set policy community-list C rule 1 regex 'a' 'b'",
      "set policy community-list C rule 1 regex '", "set policy community-list C rule 1 regex ''", "set policy community-list C rule 1 regex ' '",
      "set policy community-list C rule 1 regex ' a '", "set policy community-list C rule 1 regex a'", "set policy community-list C rule 1 regex  ",
      "set policy as-path-list AS rule 10 regex '^65001_'", "set policy as-path-list AS rule 10 regex '_1$ '\r",
      "set protocols mpls ldp interface 'eth1'", "set protocols mpls interface eth2", "set protocols mpls ldpx interface eth2",
      "set protocols segment-routing interface x", "set protocols mplsx",
      "set policy community-list 'CL X'", "set policy large-community-list L", "set policy as-path-list ''",
      "set protocols bgp neighbor 2001:db8::2 address-family ipv6-unicast route-map export 'RM-OUT'",
      "set protocols bgp peer-group 'SPINES' address-family 'ipv4-unicast' route-map import RM",
      "set protocols bgp neighbor N address-family A route-map exports RM", "set protocols bgp neighbor N address-family A route-map import",
      "set protocols bgp neighbor 192.0.2.1 address-family ipv4-unicast default-originate",
      "set protocols bgp peer-group G address-family ipv6-unicast default-originateX",
      "set protocols static route 0.0.0.0/0 next-hop 192.0.2.254", "set protocols static route6 ::/0 blackhole",
      "set protocols static route 1.0.0.0/8 interfaces eth0", "set protocols static route 1.0.0.0/8 reject distance 5",
      "set vrf name BLUE protocols static route 192.0.2.0/24 blackhole", "set protocols static route7 1.0.0.0/8 reject",
      "set protocols static route 1.0.0.0/8 next-hop", "set protocols static route 1.0.0.0/8 next-hop  1.2.3.4",
      "set protocols bgp neighbor caf\xc3\xa9 peer-group 'G'", "set policy community-list C rule 1 regex '\xe2\x82\xac'",
      "set firewall ipv4 name W\xff", "set protocols static route 1.0.0.0/8 interface e\x80th0",
      std::string_view("set protocols bgp peer-group \0G", 30),
  };
  for (std::string_view line : lines) {
    // Walks the pattern identifiers as integers from first to last. This relies on the enumeration
    // being contiguous and on kVyosPeerGroup and kVyosVRFTable staying at its ends; a pattern
    // placed outside them would go untested.
    for (int id = kVyosPeerGroup; id <= kVyosVRFTable; ++id) {
      SCOPED_TRACE(::testing::Message() << "pattern " << id << " on \"" << line << "\"");
      // Both sides start from empty groups for every pair of line and pattern, so nothing captured
      // by an earlier match can make the comparison pass.
      detail::Groups want{}, got{};
      const bool matched = detail::MatchExpression(VyosPattern(static_cast<VyOSPatternID>(id)), line, want);
      ASSERT_EQ(detail::MatchPattern(static_cast<VyOSPatternID>(id), line, got), matched);
      // Groups are compared only after a match. What a matcher leaves in them when it fails is not
      // part of the agreement tested here.
      if (matched) {
        EXPECT_EQ(got, want);
      }
    }
    // The matchers that walk two expressions at once agree with both.
    struct Pair {
      // Returns the identifier of the pattern that matched, or 0 when neither did. The local
      // struct hides the gmock matcher of the same name within this loop.
      int (*both)(std::string_view, detail::Groups&);
      // Order matters: the expectation tries a before b, so a line fitting both would have to be
      // reported as a.
      VyOSPatternID a, b;
    } pairs[] = {{detail::MatchFirewallRule, kVyosFirewallJump, kVyosFirewallInterface},
                 {detail::MatchAddressFamily, kVyosPolicyBinding, kVyosDefaultOriginate}};
    // The joint matchers are compared on ASCII lines only. Lines with other bytes have already
    // been through the single-pattern check above.
    if (!IsASCII(line)) continue;
    for (const Pair& p : pairs) {
      SCOPED_TRACE(::testing::Message() << "patterns " << p.a << " and " << p.b << " on \"" << line << "\"");
      detail::Groups got{}, want{};
      const int id = p.both(line, got);
      // Builds the answer the slow way, one expression after the other, with 0 for no match. That
      // works only as long as no real pattern has the identifier 0.
      const int expect = detail::MatchExpression(VyosPattern(p.a), line, want)   ? p.a
                         : detail::MatchExpression(VyosPattern(p.b), line, want) ? p.b
                                                                                 : 0;
      ASSERT_EQ(id, expect);
      if (id != 0) {
        EXPECT_EQ(got, want);
      }
    }
  }
}

// The extractors must find names in the nested brace form too, not just in set lines. Text that
// has no route map gives nullopt rather than an empty list.
TEST(Observed, NameExtractorsReadTheBraceForm) {
  std::string boot = Testdata("config_boot.txt");
  EXPECT_THAT(extractRouteMapNames(boot), Optional(ElementsAre("RM-IN")));
  EXPECT_THAT(extractPrefixListNames(boot), Optional(ElementsAre("PL-A", "PL6-A")));
  EXPECT_EQ(extractRouteMapNames("set system host-name r1"), std::nullopt);
}

// The limit counts distinct names in order of appearance. RM-A is on two lines but counts once,
// indented lines are accepted, and the large-community-list line adds nothing, so PL-4 is the
// fifth name and PL-5 is left off.
TEST(Observed, DeclaredNamesStopAtFive) {
  std::string cfg =
      "set policy route-map RM-A rule 10 action 'permit'\n"
      "  set policy route-map RM-A rule 20 action 'deny'\n"
      "set policy prefix-list6 'PL6' rule 1 prefix '::/0'\n"
      "set policy large-community-list CL-L rule 1 regex '1:2:3'\n"
      "set policy community-list CL-1 rule 1 regex '1:1'\n"
      "set policy as-path-list AS-1 rule 1 regex '_1_'\n"
      "set policy prefix-list PL-4 rule 1 prefix '10.0.0.0/8'\n"
      "set policy prefix-list PL-5 rule 1 prefix '10.0.0.0/8'\n";
  EXPECT_THAT(ParseVyOSDeclaredNames(cfg), ElementsAre("RM-A", "PL6", "CL-1", "AS-1", "PL-4"));
}

// ---- interfaces -----------------------------------------------------------------------------------

TEST(Interfaces, IPJSON) {
  std::vector<DiscoveredInterface> got = parseIPJSONInterfaces(Testdata("ip_addr.json"));
  // Stops the test on a wrong count, because the checks below index straight into the vector.
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[0].name, "lo");
  EXPECT_EQ(got[0].kind, "loopback");
  EXPECT_TRUE(got[0].admin_up);
  // Administrative and operational state are read separately: the loopback is enabled, yet is not
  // reported as operationally up.
  EXPECT_FALSE(got[0].oper_up);
  EXPECT_THAT(got[0].ipv4, ElementsAre("127.0.0.1/8"));
  EXPECT_THAT(got[0].ipv6, ElementsAre("::1/128"));
  EXPECT_EQ(got[1].description, "uplink");
  EXPECT_EQ(got[1].mtu, 9000);
  EXPECT_EQ(got[1].vrf, "");
  EXPECT_EQ(got[2].kind, "lag");
  EXPECT_THAT(got[2].lag_members, ElementsAre("eth1", "eth2"));
  EXPECT_EQ(got[3].vrf, "");  // master bond0 is no VRF device
  // A VRF is filled in only when the master device is itself a VRF. The bond member check above is
  // the opposite case, where the master is ignored for this field.
  EXPECT_EQ(got[5].vrf, "BLUE");
  EXPECT_EQ(got[6].kind, "subinterface");
  EXPECT_EQ(got[6].parent, "eth0");
  EXPECT_EQ(got[6].vlan, 100);
  EXPECT_EQ(got[7].parent, "eth0");
  // An interface can have a known parent without a VLAN number; the number then stays 0, in
  // contrast to the 100 of the entry before it.
  EXPECT_EQ(got[7].vlan, 0);
  EXPECT_THAT(parseIPJSONInterfaces("[]"), IsEmpty());
  // Output that is not JSON, such as an error message from the command, gives an empty list
  // instead of an exception.
  EXPECT_THAT(parseIPJSONInterfaces("Cannot open netlink socket"), IsEmpty());
}

// ---- pulled configuration ---------------------------------------------------------------------------

TEST(Pull, ConfigurationDump) {
  PulledLists p = ReadPulledVyOS(Testdata("config_commands.txt"));
  // The lists are gathered under fixed keys so that a single golden file covers the full pull. The
  // JSON library sorts the keys, so the order written here has no effect on the file.
  nlohmann::json j = {{"neighbors", p.neighbors},         {"peer_groups", p.peer_groups},
                      {"communities", p.communities},     {"prefix_lists", p.prefix_lists},
                      {"as_path_filters", p.as_path_filters}, {"policies", p.policies},
                      {"interfaces", p.interfaces}};
  // The added newline is part of the comparison, so the golden file has to end with one.
  testing::ExpectGolden("agent/internal/drivers/vyos/testdata/pulled.golden.json", j.dump(2) + "\n");
}

TEST(Pull, Cases) {
  // VyOS writes a rule's leaves alphabetically: ge and le come before the prefix they bound.
  PulledLists p = ReadPulledVyOS(
      "set policy prefix-list PL rule 10 ge '16'\n"
      "set policy prefix-list PL rule 10 le '24'\n"
      "set policy prefix-list PL rule 10 prefix '10.0.0.0/8'\n"
      "set policy prefix-list PL rule 20 le '32'\n"
      "set policy prefix-list PL rule 20 prefix '192.0.2.0/24'\n"
      "set policy prefix-list6 PL6 rule 1 prefix '2001:db8::/32'\n");
  // Three bounds and two rules share the list PL, so a reader that emitted an entry per line, or
  // carried bounds over to the next rule, would fail below.
  ASSERT_EQ(p.prefix_lists.size(), 2u);
  // Rule 20 has no ge, and the missing bound stays 0 here, while the collected state replaces it
  // with the prefix length. Rule 10 keeps 16 and 24 although both were read before the prefix.
  EXPECT_THAT(*p.prefix_lists[0].entries,
              ElementsAre(DiscoveredPrefixEntry{"10.0.0.0/8", 16, 24}, DiscoveredPrefixEntry{"192.0.2.0/24", 0, 32}));
  EXPECT_EQ(p.prefix_lists[1].family, "ipv6");

  // Peer groups under their own node are read and counted.
  p = ReadPulledVyOS(
      "set protocols bgp neighbor 192.0.2.1 peer-group 'SPINES'\n"
      "set protocols bgp neighbor 192.0.2.1 remote-as 'external'\n"
      "set protocols bgp neighbor eth0 interface v6only\n"
      "set protocols bgp peer-group SPINES address-family ipv4-unicast route-map import 'RM-IN'\n"
      "set protocols bgp peer-group SPINES remote-as '65001'\n");
  // The second group comes from "neighbor eth0 interface v6only": a neighbour named by an
  // interface is listed as a peer group of its own, not among the neighbours.
  ASSERT_EQ(p.peer_groups.size(), 2u);
  EXPECT_EQ(p.peer_groups[1].name, "eth0");
  // 65001 comes from the group's own remote-as line, and the final 1 counts the single neighbour
  // that names SPINES. The address family is shortened to "ipv4".
  EXPECT_EQ(p.peer_groups[0], (DiscoveredPeerGroup{"SPINES", "external", 65001, {"RM-IN"}, {}, {"ipv4"}, 1}));
  ASSERT_EQ(p.neighbors.size(), 1u);
  // The remote-as word 'external' carries no number, so the neighbour's number stays 0 rather than
  // being taken from its group.
  EXPECT_EQ(p.neighbors[0].peer_asn, 0);

  // Route-map rules keep their terms whatever order the lines come in.
  p = ReadPulledVyOS(
      "set policy route-map RM rule 10 action 'deny'\n"
      "set policy route-map RM rule 20 action 'permit'\n"
      "set policy route-map RM rule 20 on-match next\n"
      "set policy route-map RM rule 20 description 'second term'\n"
      "set policy route-map RM rule 10 match ipv6 address prefix-list 'PL6'\n"
      "set policy route-map RM rule 10 set metric '50'\n");
  ASSERT_EQ(p.policies.size(), 1u);
  // Six lines fold into two terms. Rule 10 is resumed after the lines of rule 20, so terms have to
  // be looked up by rule number and not just appended to the latest one.
  ASSERT_EQ((*p.policies[0].terms).size(), 2u);
  // Without a description the name is built from the rule number; rule 20 shows that a description
  // replaces it.
  EXPECT_EQ((*p.policies[0].terms)[0].name, "rule-10");
  // Actions are translated to neutral words: deny becomes "reject", and a permit combined with
  // "on-match next" becomes "next-term". Likewise the metric is stored as "med", as a number.
  EXPECT_EQ((*p.policies[0].terms)[0].action, "reject");
  EXPECT_EQ(nlohmann::json((*p.policies[0].terms)[0].match).dump(), R"({"prefix_list_v6":"PL6"})");
  EXPECT_EQ(nlohmann::json((*p.policies[0].terms)[0].set).dump(), R"({"med":50})");
  EXPECT_EQ((*p.policies[0].terms)[1].name, "second term");
  EXPECT_EQ((*p.policies[0].terms)[1].action, "next-term");

  // The API's JSON tree holds no set lines.
  p = ReadPulledVyOS("{\n  \"system\": {\n    \"host-name\": \"r1\"\n  }\n}");
  EXPECT_THAT(p.neighbors, IsEmpty());
  EXPECT_THAT(p.interfaces, IsEmpty());
}

TEST(Pull, SplitSetLine) {
  // Only spaces separate words, so a tab stays inside its word, and double quotes are ordinary
  // characters. Single quotes group text and vanish, adjacent pieces join, so 'it''s' gives its,
  // and an empty quoted word is dropped altogether.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"policy prefix-list PL-A rule 10 description 'edge peers'",
       {"policy", "prefix-list", "PL-A", "rule", "10", "description", "edge peers"}},
      {"  system   host-name r1 ", {"system", "host-name", "r1"}},
      {"a '' b", {"a", "b"}},
      {"a\tb \"c d\"", {"a\tb", "\"c", "d\""}},
      {"x 'it''s'", {"x", "its"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(splitSetLine(in), want) << in;
  // The readers' words as views: the same words, over more than one 64-byte stretch too.
  std::string buffer;
  // Views do not own their text, and the buffer is used again by each call, so the words are
  // copied into strings before the next call is made.
  std::vector<std::string_view> views;
  // The quoted part opens at offset 2 and closes at offset 75, so the quote state must survive the
  // 64-byte boundary. A long run of blanks follows, and the last quote is never closed.
  const std::string long_line = "a 'b " + std::string(70, 'x') + "'c d 'e'" + std::string(60, ' ') + "'f";
  for (std::string_view in : {std::string_view(cases[0].first), std::string_view(cases[4].first),
                              std::string_view(long_line)}) {
    detail::SplitWords(in, buffer, views);
    EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), splitSetLine(in)) << in;
  }
  // Every length up to past two blocks of sixteen and one of sixty-four, blanks and quotes
  // falling on each last byte.
  std::string pattern;
  while (pattern.size() < 140) pattern += "ab 'c d' e''f g'h ";
  // The repeated piece is 18 characters long with five quotes. The odd number flips the quote
  // state on each repetition, so the same blanks are met both inside and outside quotes, and 18
  // not dividing 16 or 64 moves them across the block edges.
  for (size_t n = 0; n <= 140; ++n) {
    const std::string_view in = std::string_view(pattern).substr(0, n);
    detail::SplitWords(in, buffer, views);
    EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), splitSetLine(in)) << n;
  }
  EXPECT_TRUE(isIP("192.0.2.1"));
  EXPECT_TRUE(isIP("2001:db8::1"));
  EXPECT_FALSE(isIP("SPINES"));
  // A colon alone does not make an address; the text has to parse as one.
  EXPECT_FALSE(isIP("a:b"));
}

// ---- operations and managed deletes -------------------------------------------------------------

TEST(Operations, ParseSetCommands) {
  // Surrounding blanks are trimmed. Comments, empty lines, commit, save and a set without any
  // words produce no request, and the three that remain keep their order.
  std::vector<apiRequest> ops = parseSetCommands(
      "  set system host-name r1  \n"
      "# a comment\n"
      "\n"
      "   # indented comment\n"
      "commit\nsave\n"
      "set    \n"
      "delete policy route-map RM-X\n"
      "set policy prefix-list PL-A description 'edge peers'\n");
  EXPECT_THAT(ops, ElementsAre(apiRequest{"set", {"system", "host-name", "r1"}},
                               apiRequest{"delete", {"policy", "route-map", "RM-X"}},
                               apiRequest{"set", {"policy", "prefix-list", "PL-A", "description", "edge peers"}}));
}

TEST(Operations, CommandLinesQuoteEveryWord) {
  // Words are quoted whether they need it or not, so the semicolon stays part of the host name and
  // does not end the command in a shell.
  EXPECT_EQ(renderCommandLine({"set", {"system", "host-name", "r1; touch /tmp/x"}}),
            "set 'system' 'host-name' 'r1; touch /tmp/x'");
  // A single quote cannot be escaped inside single quotes, so it is written by closing the string,
  // adding \' and opening it again. The $(id) remains literal text.
  EXPECT_EQ(renderCommandLine({"set", {"interfaces", "ethernet", "eth0", "description", "it's $(id)"}}),
            R"(set 'interfaces' 'ethernet' 'eth0' 'description' 'it'\''s $(id)')");
}

// Shortens an operation to "delete kind name" for easy comparison. It leaves out the leading path
// word and needs a path of at least three words, since it indexes without a check.
std::vector<std::string> deleteLines(const std::vector<apiRequest>& ops) {
  std::vector<std::string> out;
  for (const apiRequest& op : ops) out.push_back(op.op + " " + op.path[1] + " " + op.path[2]);
  return out;
}

TEST(Managed, DeletesFromTheJSONTree) {
  std::string tree = R"({
    "policy": {
      "route-map": {"RM-IN": {}, "RM-OLD": {}, "CUSTOM": {}, "RM-CALLED": {}, "X-EXPORT": {}, "EXPORT-X": {}, "tarn-": {}},
      "prefix-list": {"PL-A": {}, "PL-B": {}, "other": {}},
      "community-list": {"tarn-cl-x": {}, "tarn-x": {}},
      "large-community-list": {"CL-y": {}},
      "as-path-list": {"anything": {}}
    },
    "protocols": {"bgp": {"neighbor": {"192.0.2.1": {"address-family": {"ipv4-unicast": {"route-map": {"import": "RM-IN"}}}}}}},
    "other": {"route-map": {"RM-CUSTOM": {"rule": {"10": {"call": "RM-CALLED"}}}}}
  })";
  // Names decide what is managed, by rules that differ per kind: "tarn-" qualifies as a route map,
  // "tarn-x" does not as a community list, and an AS-path list qualifies under the name
  // "anything". References then protect an object: RM-IN is bound to a neighbour and RM-CALLED is
  // named by a call, even one found outside the policy node.
  std::vector<apiRequest> ops = buildManagedDeleteOps(tree);
  EXPECT_THAT(deleteLines(ops), UnorderedElementsAre("delete route-map RM-OLD", "delete route-map X-EXPORT",
                                                     "delete route-map tarn-", "delete prefix-list PL-A",
                                                     "delete prefix-list PL-B", "delete community-list tarn-cl-x",
                                                     "delete large-community-list CL-y",
                                                     "delete as-path-list anything"));
  // An object the artifact sets again in any part is not deleted.
  std::vector<apiRequest> kept =
      filterDeletesAlsoBeingSet(ops, parseSetCommands("set policy prefix-list PL-A rule 30 prefix '10.0.0.0/8'\n"
                                                      "set policy as-path-list anything rule 1 regex '_1_'"));
  // The two dropped deletes are PL-A and the AS-path list "anything", since the new commands set
  // both; the other six stay.
  EXPECT_EQ(kept.size(), ops.size() - 2);
  // Lists the names of a kind without the managed-name test, which is why "other" is included.
  EXPECT_THAT(jsonPolicyNames(tree, "prefix-list"), ElementsAre("PL-A", "PL-B", "other"));
}

TEST(Managed, DeletesFromSetLines) {
  // In the first row, RM-B survives because RM-C calls it and RM-C because a neighbour imports it,
  // leaving RM-A, deleted once despite its two rules. Text that opens with a brace but is not JSON
  // is still read as set lines, and a policy node that is no object yields nothing.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"set policy route-map RM-A rule 10 action 'permit'\n"
       "set policy route-map RM-A rule 20 action 'deny'\n"
       "set policy route-map RM-B rule 10 action 'permit'\n"
       "set policy route-map RM-C rule 10 call 'RM-B'\n"
       "set protocols bgp neighbor 192.0.2.1 address-family ipv4-unicast route-map import 'RM-C'\n"
       "set policy route-map RM-Z\n",
       {"delete route-map RM-A"}},
      {Testdata("config_boot.txt").c_str(), {}},
      {"{ not json\nset policy prefix-list PL-A rule 1 prefix '10.0.0.0/8'", {"delete prefix-list PL-A"}},
      {"{\"policy\": 1}", {}},
  };
  for (const auto& [running, want] : cases) {
    SCOPED_TRACE(running);
    EXPECT_EQ(deleteLines(buildManagedDeleteOps(running)), want);
  }
}

// ---- secrets ----------------------------------------------------------------------------------------

TEST(Redact, EveryForm) {
  std::string dump = Testdata("config_commands.txt");
  std::string set = RedactSecrets(dump);
  // Looks for the bare values anywhere in the text, so a value that leaked through on an
  // unexpected line would also be found.
  for (const char* secret : {"bgp-secret", "wg0-private-key-value", "api-key-value", "$6$rounds"}) {
    EXPECT_EQ(set.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(set.find("set protocols bgp neighbor 192.0.2.2 password '<redacted>'\n"), std::string::npos);
  // The word community does not by itself trigger redaction: this route-map action must come
  // through unchanged, while the SNMP community at the end of the test must not.
  EXPECT_NE(set.find("set policy route-map RM-OUT rule 10 set community add '65000:100'"), std::string::npos);
  // Equal newline counts show that redaction replaces values within lines and neither drops nor
  // joins lines.
  EXPECT_EQ(std::count(set.begin(), set.end(), '\n'), std::count(dump.begin(), dump.end(), '\n'));

  std::string boot = RedactSecrets(Testdata("config_boot.txt"));
  EXPECT_EQ(boot.find("bgp-secret"), std::string::npos);
  EXPECT_EQ(boot.find("$6$"), std::string::npos);
  // The placeholder stands without quotes in this form, whereas the set form above puts it in
  // single quotes. The indentation is kept.
  EXPECT_NE(boot.find("            password <redacted>\n"), std::string::npos);

  // In JSON the value is found by its key, at different depths of the tree: an API key under
  // service and a BGP password under protocols.
  std::string json = RedactSecrets(R"({"service": {"https": {"api": {"keys": {"id": {"t": {"key": "k1"}}}}}},
                                       "protocols": {"bgp": {"neighbor": {"192.0.2.1": {"password": "p1"}}}}})");
  EXPECT_EQ(json.find("k1"), std::string::npos);
  EXPECT_EQ(json.find("p1"), std::string::npos);
  EXPECT_EQ(RedactSecrets("set snmp community 'public' authorization 'ro'").find("public"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::drivers::vyos
