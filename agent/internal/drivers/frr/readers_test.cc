/*
 * Checks what the readers of an FRR running configuration return, by feeding them configuration
 * text and comparing the result with values written out in the test. The Observed tests cover the
 * collected state, the Pull tests the lists that the stateful line scanner builds, and the Managed
 * tests the purge lines, the search for missing objects and daemons, and the redaction of secrets.
 * Two tests work differently: they hold the fast line matchers and the word splitter against a
 * slow reference reading of the same lines. The tests share no changing state, so they run in any
 * order, but two of them read the same captured configuration, and a change to that text must suit
 * both.
 */
#include "agent/internal/drivers/frr/readers.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/drivers/frr/internal.h"
#include "agent/testing/helpers.h"

namespace tarnwick::drivers::frr {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Reads from the source tree by a path relative to its root, so a moved testdata directory has to
// be followed here.
std::string Testdata(const std::string& name) { return testing::ReadSource("agent/internal/drivers/frr/testdata/" + name); }

// ---- collected state ------------------------------------------------------------------------

TEST(Observed, CapturedRunningConfig) {
  ObservedFrr o = ReadObservedFrr(Testdata("running_config.txt"));
  EXPECT_THAT(o.communities, ElementsAre("CL-R", "CL-X", "customer-cl"));
  // CL-L is absent from `communities` but present in `community_members` below: names are kept
  // apart by kind of list, while the members of standard, expanded and large lists share one map.
  EXPECT_THAT(o.large_communities, ElementsAre("CL-L"));
  EXPECT_THAT(o.as_path_sets, ElementsAre("AS1"));
  // FRR 8.4 writes "seq 5" in both kinds of list.
  EXPECT_THAT(o.community_members,
              UnorderedElementsAre(Pair("CL-R", ElementsAre("^65001:.*$")),
                                   Pair("CL-X", ElementsAre("65535:65281", "65001:100")),
                                   Pair("customer-cl", ElementsAre("65001:200")), Pair("CL-L", ElementsAre("65001:1:1"))));
  EXPECT_THAT(o.as_path_members, UnorderedElementsAre(Pair("AS1", ElementsAre("^65002_"))));
  // The direction word of the binding becomes part of the key: "in" is written as import and "out"
  // as export.
  EXPECT_THAT(o.policy_bindings, ElementsAre("10.99.0.2|import|RM-IN", "10.99.0.2|export|RM-OUT"));
  EXPECT_THAT(o.bgp_groups, UnorderedElementsAre(Pair("PG", ElementsAre("192.0.2.99"))));
  EXPECT_THAT(o.bgp_neighbors_configured, ElementsAre("10.99.0.2", "192.0.2.2", "fd00:99::2"));
  EXPECT_THAT(o.vrfs, ElementsAre("RED"));
  EXPECT_THAT(o.static_routes,
              ElementsAre(ObservedStaticRoute{"", "10.0.0.0/8", "address", "10.99.0.2"},
                          ObservedStaticRoute{"", "198.51.100.0/24", "discard", ""},
                          ObservedStaticRoute{"", "2001:db8:ffff::/48", "address", "fd00:99::2"},
                          ObservedStaticRoute{"RED", "192.0.2.0/24", "discard", ""}));
  EXPECT_THAT(o.prefix_list_entries,
              UnorderedElementsAre(Pair("PL-A", ElementsAre("10.0.0.0/8|8|24", "172.16.0.0/12|16|24")),
                                   Pair("customer-pl", ElementsAre("0.0.0.0/0|0|0")),
                                   Pair("PL-V6", ElementsAre("2001:db8::/32|32|48"))));
  EXPECT_THAT(o.session_knobs, ElementsAre("10.99.0.2/ipv4|default-originate"));
  EXPECT_THAT(o.policies, ElementsAre("RM-IN", "RM-OUT", "customer"));
  EXPECT_THAT(o.prefix_lists, ElementsAre("PL-A", "customer-pl", "PL-V6"));
  EXPECT_EQ(o.ToObservedConfig().size(), 16u);
}

// Consumers can look up a key without testing for its presence, so a configuration with nothing in
// it must still give the full set of keys, with empty values rather than null ones.
TEST(Observed, EmptyConfigurationGivesEmptyValuesUnderEveryKey) {
  std::map<std::string, nlohmann::json> m = ReadObservedFrr("  \n").ToObservedConfig();
  ASSERT_EQ(m.size(), 16u);
  for (const auto& [key, v] : m) {
    SCOPED_TRACE(key);
    // The MPLS value is an object that holds two lists, so it is not empty() even when both lists
    // are, and has to be compared as text.
    if (key == kObservedMPLS) {
      EXPECT_EQ(v.dump(), R"({"interfaces":[],"protocols":[]})");
    } else {
      // empty() is also true for a JSON null, so this check alone would let a null pass; the next
      // one rules it out.
      EXPECT_TRUE(v.empty()) << v.dump();
      EXPECT_FALSE(v.is_null());
    }
  }
}

// Declaration and membership each create a group on their own: LONE is declared and has no
// members, ORPHAN has a member and no declaration, and both must appear.
TEST(Observed, PeerGroupsAndNeighbours) {
  const char* cfg =
      "router bgp 65001\n"
      " neighbor PG peer-group\n"
      " neighbor LONE peer-group\n"
      " neighbor 10.0.0.9 peer-group PG\n"
      " neighbor 10.0.0.1 peer-group PG\n"
      " neighbor 10.0.0.1 remote-as 65002\n"
      " neighbor fe80::1 remote-as external\n"
      " neighbor eth0 remote-as external\n"
      " neighbor PG remote-as 65003\n"
      " neighbor 10.0.0.5 peer-group ORPHAN\n";
  ObservedFrr o = ReadObservedFrr(cfg);
  EXPECT_THAT(o.bgp_groups, UnorderedElementsAre(Pair("PG", ElementsAre("10.0.0.1", "10.0.0.9")),
                                                 Pair("LONE", IsEmpty()), Pair("ORPHAN", ElementsAre("10.0.0.5"))));
  EXPECT_THAT(o.bgp_neighbors_configured, ElementsAre("10.0.0.1", "fe80::1"));
}

// Covers the next-hop kinds (address, interface, discard, reject) and the two ways a route gets
// its VRF: from the enclosing "vrf" block or from a "vrf" word on its own line.
TEST(Observed, StaticRoutes) {
  const char* cfg =
      "ip route 10.0.0.0/8 192.0.2.1\n"
      "ip route 10.0.0.0/8 Null0\n"
      "ip route 10.1.1.1/8 192.0.2.1\n"
      "ip route 10.2.0.0/16 192.0.2.1\n"
      "ip route 10.3.0.0/16 eth0 \r\n"
      "ip route 10.4.0.0/16 reject\n"
      "ip route 10.5.0.0/16 192.0.2.1 nexthop-vrf BLUE vrf GREEN\n"
      "vrf RED\n"
      " ip route 172.16.0.0/12 192.0.2.2\n"
      "exit-vrf\n"
      "ip route 172.16.0.0/12 192.0.2.2\n";
  EXPECT_THAT(ParseFrrStaticRoutes(cfg),
              ElementsAre(ObservedStaticRoute{"", "10.0.0.0/8", "address", "192.0.2.1"},
                          ObservedStaticRoute{"", "10.0.0.0/8", "discard", ""},
                          ObservedStaticRoute{"", "10.2.0.0/16", "address", "192.0.2.1"},
                          ObservedStaticRoute{"", "10.3.0.0/16", "interface", "eth0"},
                          ObservedStaticRoute{"", "10.4.0.0/16", "reject", ""},
                          ObservedStaticRoute{"", "172.16.0.0/12", "address", "192.0.2.2"},
                          ObservedStaticRoute{"GREEN", "10.5.0.0/16", "address", "192.0.2.1"},
                          ObservedStaticRoute{"RED", "172.16.0.0/12", "address", "192.0.2.2"}));
}

TEST(Observed, PrefixEntriesAndMembers) {
  const char* cfg =
      "ip prefix-list PL-A seq 5 permit 10.0.0.0/8 le 24\n"
      "ip prefix-list PL-A seq 6 permit 10.0.0.0/8 le 24\n"
      "ip prefix-list PL-A permit 10.1.0.0/16\n"
      "ip prefix-list PL-B seq 5 deny 10.1.2.3/8 ge 16\n"
      "ip prefix-list PL-C description only words\n"
      "bgp community-list standard CL-X permit no-export\n"
      "bgp community-list standard CL-X seq 10 permit 65536\n"
      "bgp community-list standard CL-X seq 15 deny 65001:9\n"
      "bgp community-list 100 seq 5 permit 65001:1\n"
      "bgp as-path access-list AS1 permit ^65002_\n"
      "bgp as-path access-list AS1 seq 10 permit _65003$  \n"
      "bgp as-path access-list AS1 seq 15 deny .*\n";
  ObservedFrr o = ReadObservedFrr(cfg);
  EXPECT_THAT(o.prefix_list_entries, UnorderedElementsAre(Pair("PL-A", ElementsAre("10.0.0.0/8|8|24", "10.1.0.0/16|16|16")),
                                                          Pair("PL-B", ElementsAre("10.0.0.0/8|16|16"))));
  // PL-C has just a description line, which is enough for its name to be listed but gives it no
  // place among the entries above.
  EXPECT_THAT(o.prefix_lists, ElementsAre("PL-A", "PL-B", "PL-C"));
  // Members are brought to one spelling, high half and low half of the 32-bit value: no-export is
  // 65535:65281, and the plain number 65536 is 1 * 65536 + 0, hence "1:0". The deny line for
  // 65001:9 adds no member.
  EXPECT_THAT(o.community_members, UnorderedElementsAre(Pair("CL-X", ElementsAre("65535:65281", "1:0")),
                                                        Pair("100", ElementsAre("65001:1"))));
  EXPECT_THAT(o.communities, ElementsAre("CL-X", "100"));
  // The blanks after "_65003$" are trimmed, and the deny expression is left out.
  EXPECT_THAT(o.as_path_members, UnorderedElementsAre(Pair("AS1", ElementsAre("^65002_", "_65003$"))));
  // The single reader and the one-pass reader must agree on the same text, since callers may use
  // either.
  EXPECT_EQ(ParseFrrAsPathMembers(cfg), o.as_path_members);
}

// A list's name (quotes stripped) and the name its members are kept under (as written) can differ,
// as can the words each pattern takes for the name; a large list's members go with the others.
TEST(Observed, ListNamesAndMemberNamesReadApart) {
  const char* cfg =
      "bgp community-list standard 'Q' permit 1:1\n"
      "bgp large-community-list standard CL-L permit 1:2:3\n"
      "bgp community-list standard seq 5 permit 2:2\n"
      "bgp community-list standard Q permit 3:3\n"
      "bgp as-path access-list \"A\" permit _1_\n"
      "bgp as-path access-list A permit _2_\n";
  ObservedFrr o = ReadObservedFrr(cfg);
  // 'Q' and Q are one name once the quotes are stripped. In "standard seq 5 permit 2:2" the name
  // pattern takes "standard" for the type and so reads "seq" as the name.
  EXPECT_THAT(o.communities, ElementsAre("Q", "seq"));
  EXPECT_THAT(o.large_communities, ElementsAre("CL-L"));
  // The member pattern reads that same line with "standard" as the name and "seq 5" as the
  // optional number, so 2:2 is kept under "standard". Quotes stay in these keys, which keeps 'Q'
  // and Q apart.
  EXPECT_THAT(o.community_members,
              ElementsAre(Pair("'Q'", ElementsAre("1:1")), Pair("CL-L", ElementsAre("1:2:3")),
                          Pair("Q", ElementsAre("3:3")), Pair("standard", ElementsAre("2:2"))));
  EXPECT_THAT(o.as_path_sets, ElementsAre("A"));
  EXPECT_THAT(o.as_path_members, ElementsAre(Pair("\"A\"", ElementsAre("_1_")), Pair("A", ElementsAre("_2_"))));
}

TEST(Observed, SessionKnobs) {
  const char* cfg =
      "router bgp 65001\n"
      " neighbor 192.0.2.9 default-originate\n"
      " address-family ipv4 unicast\n"
      "  neighbor 192.0.2.1 default-originate\n"
      "  neighbor 192.0.2.1 default-originate route-map X\n"
      " exit-address-family\n"
      " address-family l2vpn evpn\n"
      "  neighbor 192.0.2.3 default-originate\n"
      " address-family ipv6\n"
      "  neighbor 2001:db8::1 default-originate\n";
  EXPECT_THAT(ParseFrrSessionKnobs(cfg), ElementsAre("192.0.2.1/ipv4|default-originate",
                                                     "192.0.2.3/ipv4|default-originate",
                                                     "2001:db8::1/ipv6|default-originate"));
}

TEST(Observed, MPLSAndIGP) {
  const char* cfg =
      "interface eth0\n"
      " ip ospf area 0\n"
      " ip ospf cost 10\n"
      " ipv6 ospf6 area 0\n"
      " ip router isis CORE\n"
      "exit\n"
      "interface eth1 vrf RED\n"
      " ip ospf area 0\n"
      "!\n"
      "ip route 10.0.0.0/8 eth9\n"
      " ip ospf area 1\n"
      "router ospf\n"
      "router ospf vrf BLUE\n"
      "router ospf6\n"
      "router isis CORE\n"
      "mpls ldp\n"
      " address-family ipv4\n"
      "  interface eth0\n"
      "  interface eth1\n"
      "!\n"
      "segment-routing\n"
      "mpls label bind 10.0.0.0/8 100\n"
      "  interface eth7\n"
      "line vty\n"
      "  interface eth8\n";
  EXPECT_THAT(ParseFrrIGP(cfg), ElementsAre(ObservedIGP{"isis", "CORE", {"eth0"}},
                                            ObservedIGP{"ospf", "", {"eth0", "eth1 vrf RED"}},
                                            ObservedIGP{"ospf", "BLUE", {"eth0", "eth1 vrf RED"}},
                                            ObservedIGP{"ospfv3", "", {"eth0"}}));
  // Interface lines count for MPLS while an mpls block is open. That takes eth0 and eth1 under
  // "mpls ldp" and eth7 after "mpls label bind"; "line vty" ends the block, so eth8 is not taken.
  EXPECT_EQ(ParseFrrMPLS(cfg), (ObservedMPLS{{"ldp", "mpls", "segment-routing"}, {"eth0", "eth1", "eth7"}}));
}

TEST(Observed, Version) {
  // The line must begin with "FRRouting" at its first column: leading blanks are not skipped in
  // the search, while trailing ones are cut from the line found.
  EXPECT_EQ(versionLine("hello\n  FRRouting 8.4.4 (dut) on Linux.\nCopyright"), "");
  EXPECT_EQ(versionLine("FRRouting 8.4.4 (dut) on Linux(6.1).  \nCopyright"), "FRRouting 8.4.4 (dut) on Linux(6.1).");
}

// Every hand-written line matcher finds what its expression finds, on lines near the edges of
// each expression: blanks that "\s" does and does not take, optional words present, absent and
// half there, words that only start like the literal, text outside ASCII.
TEST(Observed, LineMatchersAgreeWithTheirExpressions) {
  // The entry that starts with a NUL byte is given its length, 22, because a string_view made from
  // the bare pointer would end at that NUL and repeat the empty line.
  const std::string_view lines[] = {
      "", "!", std::string_view("\0neighbor X peer-group", 22),
      "neighbor PG peer-group", " neighbor PG peer-group  \t", "neighbor PG peer-groupX", "\vneighbor PG peer-group",
      "\fneighbor PG peer-group", "neighbor  PG peer-group", "neighbor PG peer-group\v",
      "neighbor 10.0.0.1 peer-group PG \r", "neighbor 10.0.0.1 peer-group PG x", "neighbor 10.0.0.1 peer-group ",
      "neighbor 10.0.0.1 remote-as 1", "neighbor fe80::1 remote-as external", "neighbor eth0 remote-as external",
      "neighbor abc:def remote-as x", "neighbor :a remote-as", "neighbor a: remote-as", "neighbor g:1 remote-as",
      "neighbor ag:1 remote-as", "neighbor 1-2 remote-as", "neighbor 10.0.0.1 remote-asX", "neighbor ::1 remote-as 1",
      "neighbor a:b_c.d remote-as", "neighbor _:1 remote-as", "neighbor 10.0.0.1  remote-as 1",
      "bgp community-list standard CL-X seq 5 permit no-export", "bgp community-list standard seq 5 permit foo",
      "bgp community-list standard permit permit x", "bgp community-list standard X permit ",
      "bgp community-list standard X permit    ", "bgp community-list standard X permit  a b  \t",
      "bgp community-list expanded  X permit a", "bgp large-community-list standard CL-L permit 1:1:1",
      "bgp large-community-list  x", "bgp community-list 100 seq 5 permit 65001:1", "bgp community-list standard",
      "bgp community-list standard X seq 5x permit a", "bgp community-list standard X seq  permit a",
      " bgp community-list standard X permit a", "bgp community-list standard ", "bgp community-list standard \t",
      "bgp large-community-list expanded seq seq 1 permit z", "bgp community-list standard X permit a\vb\v",
      "bgp as-path access-list AS1 seq 5 permit ^65002_", "bgp as-path access-list AS1 permit  _1$ \r",
      "bgp as-path access-list AS1 deny .*", "  bgp as-path access-list AS1", "bgp as-path access-list ",
      "neighbor X route-map RM in", "neighbor X route-map RM inbound", "neighbor X route-map RM in-x",
      "neighbor X route-map RM out_", "neighbor X route-map RM out.", "neighbor X route-map RM  in",
      "neighbor X route-map RM", "neighbor X route-map RM outin",
      "route-map RM permit 10", "route-map ", " route-map RM", "route-mapX", "route-map \vRM",
      "ip prefix-list PL seq 5 permit 10.0.0.0/8 le 24", "ipv6 prefix-list PL permit ::/0 ge 1 le 2 ",
      "ip prefix-list PL deny 1.0.0.0/8 ge 5x", "ip prefix-list PL seq 5 deny x le 3 ge 2",
      "ip prefix-list PL description words", "ip prefix-list PL permit 1/8 ge\t5", "ip prefix-list PL permit 1/8  ",
      "ip prefix-list PL permit", "ip prefix-list PL permit 1/8 le 24\f", "ip prefix-list PL seq x permit 1/8",
      "ipv6 prefix-list PL deny ::/0 ge 12 le 3x", "ipv6prefix-list PL permit ::/0",
      " address-family ipv4 unicast", " address-family ipv6", " address-family l2vpn evpn",
      "address-family ipv4  unicast", "address-family ipv4 unicastX", "address-family ipv4 unicast \r",
      "address-family ", "address-family unicast",
      " neighbor 1.2.3.4 default-originate", "neighbor X default-originate route-map Y",
      "neighbor X default-originateX", "neighbor X default-originate-x",
      "ip route 10.0.0.0/8 192.0.2.1", "ipv6 route ::/0 eth0 tag 5 vrf RED", "  ip route 1.0.0.0/8 Null0",
      "ip route 1.0.0.0/8 x  y", "ip route 1.0.0.0/8 x y\t", "ip route 1.0.0.0/8", "ip route 1.0.0.0/8 ",
      "ip route 1.0.0.0/8 x ", "ipv6 route a b\vc", "\tipv6 route a b c",
      "vrf RED", "vrf RED  \r", "vrf RED x", "vrf ", "vrf\tRED", " vrf RED",
      "neighbor \xc3\xa9 peer-group", "bgp community-list standard X permit \xff", "vrf caf\xc3\xa9",
      "bgp as-path access-list A permit \xe2\x82\xac  ", "route-map R\x80M permit 10",
      // Runs that end in, at and past a sixteen-byte block, and at the line's end.
      "neighbor ABCDEFGHIJKLMNOPQRSTUVWXYZ0123 peer-group", "neighbor a\vbcdefghijklmnopqrst\v peer-group G",
      "route-map ABCDEFGHIJKLMNOP", "route-map ABCDEF", "route-map ABCDEFG\f", "route-map ABCDEFGHIJKLMNOPQRSTUV\tx",
      "neighbor 2001:db8:1234:5678::1 remote-as 65001",
  };
  for (std::string_view line : lines) {
    // Walks the pattern numbers as a plain range, which relies on the enum having no gaps and on
    // kPatVRF being its last member. A pattern added after it is not tested until this bound
    // moves.
    for (int id = kPatPeerGroupDecl; id <= kPatVRF; ++id) {
      SCOPED_TRACE(::testing::Message() << "pattern " << id << " on \"" << line << "\"");
      // The groups are made anew for each line and pattern, so captures left from an earlier match
      // cannot make a later comparison pass or fail.
      detail::Groups want{}, got{}, fresh{};
      const bool matched = detail::MatchExpression(FrrPattern(static_cast<FrrPatternID>(id)), line, want);
      ASSERT_EQ(detail::MatchPattern(static_cast<FrrPatternID>(id), line, got), matched);
      if (matched) {
        // Captures are compared on a match alone; what MatchPattern leaves in `got` after a failed
        // match is not fixed by this test.
        EXPECT_EQ(got, want);
      }
      // The reader's own form on ASCII lines: straight into empty groups.
      if (IsASCII(line)) {
        ASSERT_EQ(detail::MatchASCIIFresh(static_cast<FrrPatternID>(id), line, fresh), matched);
        // This form has a stricter rule: after a failed match the groups must still be empty, so a
        // matcher may not write a capture before it knows that the whole line fits.
        EXPECT_EQ(fresh, matched ? want : detail::Groups{});
      }
    }
  }
}

// ---- pulled configuration ---------------------------------------------------------------------

// The words of a line as a byte-at-a-time reading finds them, on lines whose words and blank runs
// fall on and across the blocks the splitter classifies at once; the same words held in place.
TEST(Pull, SplitWordsFindsEveryWord) {
  // The reference reading. It shares IsBlank with the splitter, so the test checks where words
  // begin and end, not which bytes count as blank.
  auto plain = [](std::string_view line) {
    std::vector<std::string_view> out;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && detail::IsBlank(line[i])) ++i;
      size_t j = i;
      while (j < line.size() && !detail::IsBlank(line[j])) ++j;
      // Equal positions mean the blanks ran to the end of the line; without this test a line with
      // trailing blanks would yield an empty last word.
      if (j > i) out.push_back(line.substr(i, j - i));
      i = j;
    }
    return out;
  };
  // Beside blanks and letters there are control bytes outside the tab-to-carriage-return range,
  // bytes with the high bit set, which a signed comparison would misplace, and a NUL, built by
  // count because the literal "\0" would convert to an empty string.
  const std::string pieces[] = {" ", "\t", "\r", "\v", "\f", "\n", "a", "bc", "\x80", "\x08", "\x0e", "\x1f",
                                "\xff", "neighbor", "0123456789abcdef", std::string(1, '\0')};
  // Both receivers are reused from line to line, so words left over from a longer line would show
  // up as a mismatch.
  std::vector<std::string_view> got;
  detail::LineWords words;
  // Up to three 64-byte blocks, and more words than a line holds in place.
  testing::ForPiecedTexts(pieces, 6000, 200, 12345, [&](const std::string& line) {
    detail::SplitWords(line, got);
    ASSERT_EQ(got, plain(line)) << "on \"" << line << "\"";
    words.Split(line);
    ASSERT_EQ(std::vector<std::string_view>(words.begin(), words.end()), got) << "on \"" << line << "\"";
  });
  // Sixty words on one line exceed the room held in place, and the first and last are checked to
  // show that the words found before that point are kept.
  std::string many;
  for (int i = 0; i < 60; ++i) many += " w" + std::to_string(i);
  words.Split(many);
  ASSERT_EQ(words.size(), 60u);
  EXPECT_EQ(words[0], "w0");
  EXPECT_EQ(words[59], "w59");
}

TEST(Pull, WordIntReadsAsIntOrZero) {
  // 9223372036854775807 is the largest int64_t and the following value is one past it. The rest
  // are signs, leading zeros and words that are numbers only in part, where a quick reader could
  // drift from IntOrZero.
  for (std::string_view w : {"", "0", "7", "007", "65000", "999999999999999999", "9223372036854775807",
                             "9223372036854775808", "-5", "+5", "1x", "x1", "1.5"}) {
    EXPECT_EQ(detail::WordInt(w), base::IntOrZero(w)) << w;
  }
}

// The order of the lines matters here: a neighbour exists from its remote-as line on, and lines
// that name it earlier change nothing.
TEST(Pull, BGP) {
  const char* cfg =
      "router bgp 65001\n"
      " neighbor PG peer-group\n"
      " neighbor 10.0.0.9 peer-group PG\n"
      " neighbor PG remote-as 200\n"
      " neighbor 192.0.2.1 remote-as 100\n"
      " neighbor 192.0.2.1 description to  the   core\n"
      " neighbor 192.0.2.1 password s3cret\n"
      " neighbor 192.0.2.1 peer-group PG\n"
      " neighbor 192.0.2.1 ebgp-multihop 3\n"
      " neighbor 192.0.2.1 update-source lo\n"
      " neighbor 192.0.2.1 local-as 64999\n"
      " neighbor 192.0.2.1 passive\n"
      " neighbor 192.0.2.1 maximum-prefix 10\n"
      " neighbor eth0 remote-as external\n"
      " !\n"
      " address-family ipv4 unicast\n"
      "  neighbor 192.0.2.1 route-map RM-IN in\n"
      "  neighbor 192.0.2.1 route-map RM-IN in\n"
      "  neighbor PG route-map RM-OUT out\n"
      "  neighbor 192.0.2.1 activate\n"
      " exit-address-family\n"
      " address-family ipv6 unicast\n"
      "  neighbor 192.0.2.1 maximum-prefix 20\n"
      " exit-address-family\n"
      "exit\n"
      " neighbor 192.0.2.1 passive-ignored-outside\n"
      "router bgp 65001 vrf RED\n"
      " neighbor 198.51.100.1 remote-as 300\n";
  auto [neighbors, groups] = parseBGP(cfg);
  ASSERT_EQ(neighbors.size(), 2u);
  // Runs of blanks in the description shrink to one space because it is rebuilt from words. The
  // limit of 10 is read outside any address family and goes to v4; the 20 is read under ipv6 and
  // goes to v6. The repeated route-map line adds RM-IN once, and a family is recorded by the
  // neighbour lines inside it, here one for ipv4 and one for ipv6.
  EXPECT_EQ(neighbors[0], (DiscoveredNeighbor{.peer_ip = "192.0.2.1",
                                              .peer_asn = 100,
                                              .description = "to the core",
                                              .group = "PG",
                                              .address_families = {"ipv4", "ipv6"},
                                              .max_prefix_v4 = 10,
                                              .max_prefix_v6 = 20,
                                              .import_policies = {"RM-IN"},
                                              .local_address = "lo",
                                              .multihop = 3,
                                              .auth_key_present = true,
                                              .passive = true,
                                              .local_as = 64999}));
  // The second "router bgp" line opens reading again after "exit" had closed it, so a neighbour in
  // a VRF instance lands in the same list.
  EXPECT_EQ(neighbors[1], (DiscoveredNeighbor{.peer_ip = "198.51.100.1", .peer_asn = 300}));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0], (DiscoveredPeerGroup{
                           .name = "PG", .type = "external", .local_as = 200, .export_policies = {"RM-OUT"}, .neighbor_count = 1}));
  // eth0 holds neither "." nor ":", so remote-as files it as a group, and "external" reads as the
  // number 0.
  EXPECT_EQ(groups[1], (DiscoveredPeerGroup{.name = "eth0", .type = "external"}));
}

TEST(Pull, ListsOfTheCapturedConfiguration) {
  std::string cfg = Testdata("running_config.txt");
  std::vector<DiscoveredCommunity> comms = parseCommunityLists(cfg);
  // Lists come in first-seen order and members stay as written: no-export is not turned into
  // 65535:65281 as in the collected state. The type comes from the list's words, "expanded"
  // becoming "extended".
  EXPECT_THAT(comms, ElementsAre(DiscoveredCommunity{"CL-R", StringList{"^65001:.*$"}, "extended"},
                                 DiscoveredCommunity{"CL-X", StringList{"no-export", "65001:100"}, "standard"},
                                 DiscoveredCommunity{"customer-cl", StringList{"65001:200"}, "standard"},
                                 DiscoveredCommunity{"CL-L", StringList{"65001:1:1"}, "large"}));
  EXPECT_THAT(parseASPathLists(cfg),
              ElementsAre(DiscoveredASPathFilter{"AS1", std::vector<DiscoveredASPathEntry>{{"^65002_"}}}));
  std::vector<DiscoveredPrefixList> pls = parsePrefixLists(cfg);
  ASSERT_EQ(pls.size(), 3u);
  // The 0 is a "ge" that the line does not have.
  EXPECT_EQ(pls[0], (DiscoveredPrefixList{"PL-A", "ipv4",
                                          std::vector<DiscoveredPrefixEntry>{{"10.0.0.0/8", 0, 24}, {"172.16.0.0/12", 16, 24}}}));
  EXPECT_EQ(pls[2].family, "ipv6");
  std::vector<DiscoveredInterface> ifs = parseInterfaces(cfg);
  ASSERT_EQ(ifs.size(), 1u);
  EXPECT_EQ(ifs[0], (DiscoveredInterface{.name = "dut0", .description = "link to r2"}));
}

TEST(Pull, RouteMaps) {
  const char* cfg =
      "route-map RM-IN permit 10\n"
      " match ip address prefix-list PL-A\n"
      " match ipv6 address prefix-list PL-6\n"
      " set local-preference 200\n"
      " set community 65001:1 65001:2 additive\n"
      " set as-path prepend 65001 65001 65001\n"
      " set comm-list CL-DEL delete\n"
      " set metric x\n"
      " set large-community 1:2:3\n"
      " match as-path AS1\n"
      " match community CL-X\n"
      " match large-community CL-L\n"
      "exit\n"
      "!\n"
      " set metric 5\n"
      "route-map RM-IN deny 20\n"
      " description drop the rest\n"
      " on-match goto 30\n"
      "route-map short permit\n";
  std::vector<DiscoveredPolicy> got = parseRouteMaps(cfg);
  // "route-map short permit" has three words and no sequence number, so it makes no policy; both
  // RM-IN lines add a term to the same one.
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].terms->size(), 2u);
  const DiscoveredPolicyTerm& t = (*got[0].terms)[0];
  EXPECT_EQ(t.name, "seq-10");
  EXPECT_EQ(t.action, "accept");
  // The ip and ipv6 prefix-list matches share one key, so the later line wins and PL-6 replaces
  // PL-A.
  EXPECT_EQ(nlohmann::json(t.match).dump(),
            R"({"as_path":"AS1","community":"CL-X","large_community":"CL-L","prefix_list":"PL-6"})");
  // The prepend is stored as a count: six words less the three of "set as-path prepend" give 3.
  // "additive" is dropped from the communities, and the metric "x" reads as 0. It would be 5 if
  // the lone "!" did not close the term before " set metric 5"; "exit" does not close it.
  EXPECT_EQ(nlohmann::json(t.set).dump(),
            R"({"as_path_prepend":3,"community_add":["65001:1","65001:2"],"community_delete":"CL-DEL",)"
            R"("large_community_add":["1:2:3"],"local_preference":200,"med":0})");
  const DiscoveredPolicyTerm& t2 = (*got[0].terms)[1];
  // The description replaces the "seq-20" the term started with, as on-match replaces the "reject"
  // that came from deny.
  EXPECT_EQ(t2.name, "drop the rest");
  EXPECT_EQ(t2.action, "next-term");
}

TEST(Pull, Interfaces) {
  const char* cfg =
      "interface eth0\n"
      " description uplink one\n"
      " ip address 10.0.0.1/24\n"
      " ipv6 address 2001:db8::1/64\n"
      " mtu 9000\n"
      "exit\n"
      "!\n"
      " ip address 10.9.9.9/24\n"
      "interface eth1 vrf RED\n"
      "interface eth0\n"
      " ip address 10.0.1.1/24\n";
  EXPECT_THAT(parseInterfaces(cfg),
              ElementsAre(DiscoveredInterface{.name = "eth0",
                                              .description = "uplink one",
                                              .mtu = 9000,
                                              .ipv4 = {"10.0.0.1/24", "10.0.1.1/24"},
                                              .ipv6 = {"2001:db8::1/64"}},
                          DiscoveredInterface{.name = "eth1"}));
}

// ---- managed objects ----------------------------------------------------------------------------

TEST(Managed, PurgeLines) {
  // The expected text also fixes the order of the lines, which goes by kind of object and not by
  // place in the configuration, and the absence of a line break at the end. RM-IN has two terms
  // but gets one "no" line.
  struct Case {
    const char* name;
    const char* config;
    const char* want;
  } cases[] = {
      {"kinds in order, unmanaged kept",
       "route-map customer permit 10\nroute-map RM-IN permit 10\nroute-map RM-IN deny 20\n"
       "ip prefix-list PL-A seq 5 permit 10.0.0.0/8\nbgp as-path access-list AS1 seq 5 permit ^1_\n",
       "no route-map RM-IN\nno ip prefix-list PL-A\nno bgp as-path access-list AS1"},
      {"every kind",
       "bgp large-community-list expanded CL-L seq 5 permit 1:.*\nbgp community-list expanded tarn-cl-e seq 5 permit x\n"
       "bgp community-list standard CL-X seq 5 permit no-export\nipv6 prefix-list TARN-6 seq 5 permit ::/0\n"
       "ip prefix-list tarn-4 seq 5 permit 0.0.0.0/0\nroute-map X-EXPORT permit 5\nroute-map PEER-1-IMPORT deny 5\n",
       "no route-map X-EXPORT\nno route-map PEER-1-IMPORT\nno ip prefix-list tarn-4\nno ipv6 prefix-list TARN-6\n"
       "no bgp community-list standard CL-X\nno bgp community-list expanded tarn-cl-e\n"
       "no bgp large-community-list standard CL-L"},
      {"numbered and unmanaged community lists, case matters",
       "bgp community-list 100 seq 5 permit 1:1\nbgp community-list standard cust seq 5 permit 1:1\n"
       "route-map rm-in permit 10\nip prefix-list pl-a seq 5 permit 10.0.0.0/8\n! route-map RM-X permit 1\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildManagedPurgeLines(c.config), c.want);
  }
}

TEST(Managed, MissingObjects) {
  const char* artifact = "! Tarnwick managed\nroute-map RM-IN permit 10\nip prefix-list PL-A seq 5 permit 10.0.0.0/8\n";
  EXPECT_THAT(missingManagedObjects(artifact, "route-map RM-IN permit 10\nip prefix-list PL-A seq 5 permit 10.0.0.0/8\n"),
              IsEmpty());
  // A missing object is reported with its kind before its name, so lists of different kinds with
  // equal names can be told apart.
  EXPECT_THAT(missingManagedObjects(artifact, "route-map RM-IN permit 10\n"), ElementsAre("ip prefix-list PL-A"));
}

TEST(Managed, Daemons) {
  EXPECT_THAT(missingDaemons(" zebra bgpd staticd", {"zebra", "bgpd"}), IsEmpty());
  // Absent daemons are returned in the order they were asked for, not in that of the output.
  EXPECT_THAT(missingDaemons(" zebra staticd", {"zebra", "bgpd"}), ElementsAre("bgpd"));
  EXPECT_THAT(missingDaemons("", {"zebra", "bgpd"}), ElementsAre("zebra", "bgpd"));
}

TEST(Managed, RedactSecrets) {
  // Redaction runs from the value to the end of the line, so further words ("pw") and the key
  // number before "md5" go too. A keyword without a value stays as it is, and so does the misspelt
  // "passwrd". In the last case the "\r" vanishes with the value it follows, while untouched lines
  // keep theirs and the empty lines survive.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" neighbor 10.0.0.1 password s3cret pw", " neighbor 10.0.0.1 password <redacted>"},
      {"line 2: % Unknown command[4]:  neighbor 10.0.0.1 passwrd typo", "line 2: % Unknown command[4]:  neighbor 10.0.0.1 passwrd typo"},
      {"line 4: % Unknown command[25]:  neighbor X password hunter2", "line 4: % Unknown command[25]:  neighbor X password <redacted>"},
      {" ip ospf message-digest-key 1 md5 k", " ip ospf message-digest-key <redacted>"},
      {" ip ospf authentication-key k\n  key-string k2\n isis area-password md5 k3\nhostname x",
       " ip ospf authentication-key <redacted>\n  key-string <redacted>\n isis area-password <redacted>\nhostname x"},
      {"password", "password"},
      {"a\r\n\n password x\r\n\n", "a\r\n\n password <redacted>\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactSecrets(c.in), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::drivers::frr
