/*
 * Runs the running-configuration readers over a sample leaf configuration and over small or odd
 * texts, and compares every result as JSON so that lists, maps and structs are checked in one way.
 * readKey picks a reader by observed key, and the kLeaf1 table supplies both the expected values
 * and the list of keys to visit. The same texts go through ConfigReaders, where Read must come
 * before Store, to show that the single pass gives what the separate readers give. cornerText
 * joins all the sample texts with lines made to be hard to match, and those lines also set the
 * fast matchers against RE2.
 */
#include "agent/internal/drivers/eos/readers.h"

#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "agent/internal/drivers/eos/test_util.h"

namespace tarnwick::drivers::eos {
namespace {

using nlohmann::json;
using testutil::Testdata;

// Each reader by the observed key the driver stores its result under.
json readKey(std::string_view key, std::string_view text) {
  // Built on the first call and kept for later ones. std::less<> lets find() take the string_view
  // key directly, without making a std::string. Each lambda turns its reader's own return type
  // into json, so a reader whose struct has no JSON conversion can't be added here.
  static const std::map<std::string, std::function<json(std::string_view)>, std::less<>> readers = {
      {"policies", [](std::string_view t) { return json(ParseEosPolicyNames(t)); }},
      {"prefix_lists", [](std::string_view t) { return json(ParseEosPrefixListNames(t)); }},
      {"communities", [](std::string_view t) { return json(ParseEosCommunityNames(t)); }},
      {"large_communities", [](std::string_view t) { return json(ParseEosLargeCommunityNames(t)); }},
      {"as_path_sets", [](std::string_view t) { return json(ParseEosAsPathNames(t)); }},
      {"policy_bindings", [](std::string_view t) { return json(ParseEosPolicyBindings(t)); }},
      {"bgp_groups", [](std::string_view t) { return json(ParseEosBgpGroups(t)); }},
      {"bgp_neighbors_configured", [](std::string_view t) { return json(ParseEosBgpNeighborsConfigured(t)); }},
      {"vrfs", [](std::string_view t) { return json(ParseEosVRFs(t)); }},
      {"static_routes", [](std::string_view t) { return json(ParseEosStaticRoutes(t)); }},
      {"firewall", [](std::string_view t) { return json(ParseEosFirewall(t)); }},
      {"mpls", [](std::string_view t) { return json(ParseEosMPLS(t)); }},
      {"igp", [](std::string_view t) { return json(ParseEosIGP(t)); }},
      {"prefix_list_entries", [](std::string_view t) { return json(ParseEosPrefixEntries(t)); }},
      {"community_members", [](std::string_view t) { return json(ParseEosCommunityMembers(t)); }},
      {"as_path_members", [](std::string_view t) { return json(ParseEosAsPathMembers(t)); }},
      {"session_knobs", [](std::string_view t) { return json(ParseEosSessionKnobs(t)); }},
  };
  auto it = readers.find(key);
  if (it == readers.end()) {
    // ADD_FAILURE records the failure and goes on. FAIL and the ASSERT macros return without a
    // value, which doesn't compile in a function that returns json.
    ADD_FAILURE() << "no reader for " << key;
    // A JSON null equals none of the expected arrays and objects, so the caller's comparison fails
    // too.
    return nullptr;
  }
  return it->second(text);
}

// One observed key and the JSON it must hold. The text is parsed before comparing, so its line
// breaks and the order of object members don't matter, but the order of array elements does:
// "SPINE|import|RM-IN" must stay first among the bindings.
struct Case {
  const char* key;
  const char* expected;
};

// What each reader makes of a whole leaf configuration (testdata/leaf1.cfg): both peer-group
// spellings, quoted and regexp community lists, a deny member, duplicates, host bits, Null0 in
// either case, IPv6, a VRF, a top-level access-group, two OSPF processes.
constexpr Case kLeaf1[] = {
    {"policies", R"(["RM-IN","RM-OUT"])"},
    {"prefix_lists", R"(["PL-CUST","PL6-CUST"])"},
    {"communities", R"(["CL-CUST","CL-QUOTED","CL-REGEX"])"},
    {"large_communities", R"(["LCL-A"])"},
    {"as_path_sets", R"(["AP-TRANSIT"])"},
    {"policy_bindings", R"(["SPINE|import|RM-IN","10.0.0.0|import|RM-IN","2001:db8:0:2::2|export|RM-OUT"])"},
    {"bgp_groups", R"({"EMPTY-GROUP":[],"SPINE":["10.0.0.0","10.0.0.2"]})"},
    {"bgp_neighbors_configured", R"(["10.0.0.0","10.0.0.2","172.20.0.2","2001:db8:0:2::2"])"},
    {"vrfs", R"(["CUST-A","MGMT"])"},
    {"static_routes", R"([
       {"vrf":"","prefix":"0.0.0.0/0","type":"address","next_hop":"192.0.2.254"},
       {"vrf":"","prefix":"10.8.0.0/16","type":"address","next_hop":"10.0.0.0"},
       {"vrf":"","prefix":"10.9.0.0/16","type":"discard","next_hop":""},
       {"vrf":"","prefix":"2001:db8:ff::/48","type":"address","next_hop":"2001:db8:0:2::2"},
       {"vrf":"CUST-A","prefix":"172.20.0.0/16","type":"interface","next_hop":"Ethernet3"}])"},
    {"firewall", R"({"policies":[{"name":"EDGE-IN","family":"ipv4"},{"name":"V6-EDGE","family":"ipv6"}],
       "bindings":[{"interface":"Ethernet1","direction":"in","policy":"EDGE-IN"},
                   {"interface":"Ethernet2","direction":"in","policy":"V6-EDGE"}]})"},
    {"mpls", R"({"protocols":["ldp","mpls"],"interfaces":["Ethernet1"]})"},
    {"igp", R"([{"protocol":"isis","instance":"CORE","interfaces":["Ethernet1","Loopback0"]},
       {"protocol":"ospf","instance":"1","interfaces":["Ethernet1"]},
       {"protocol":"ospf","instance":"2","interfaces":["Ethernet1"]},
       {"protocol":"ospfv3","instance":"","interfaces":["Ethernet2"]}])"},
    {"prefix_list_entries", R"({"PL-CUST":["10.1.0.0/16|16|24","10.2.0.0/16|16|16","0.0.0.0/0|0|0"],
       "PL6-CUST":["2001:db8::/32|48|64"]})"},
    {"community_members", R"({"'CL-QUOTED'":["65535:65281"],"CL-CUST":["65000:100"],"CL-REGEX":["_65000:.*_"],
       "LCL-A":["65000:1:2"]})"},
    {"as_path_members", R"({"AP-TRANSIT":["^65001_","^65002$"]})"},
    {"session_knobs", R"(["10.0.0.0/ipv4|default-originate","2001:db8:0:2::2/ipv6|default-originate"])"},
};

TEST(EosReaders, WholeConfiguration) {
  const std::string text = Testdata("leaf1.cfg");
  for (const Case& c : kLeaf1) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(readKey(c.key, text), json::parse(c.expected));
  }
}

// The one-pass reader stores exactly what each reader gives alone, under every key.
TEST(EosReaders, OnePassStoresEveryKey) {
  // A named string that outlives the readers: Read takes a view, and PrefixEntriesReader keeps its
  // current list name as a string_view between lines.
  const std::string text = Testdata("leaf1.cfg");
  ConfigReaders all;
  all.Read(text);
  DeviceState st;
  // Store is rvalue-qualified and moves the collected results out, so it is called once, after the
  // last Read.
  std::move(all).Store(st);
  // Catches a key that is stored but has no row in kLeaf1; the loop below catches the reverse.
  // Since the table's keys are distinct, the two checks together prove that the key sets are
  // equal.
  EXPECT_EQ(st.observed_config.size(), std::size(kLeaf1));
  for (const Case& c : kLeaf1) {
    SCOPED_TRACE(c.key);
    // Stops the test with the key in the trace; at() on a missing key would throw instead.
    ASSERT_TRUE(st.observed_config.contains(c.key));
    EXPECT_EQ(st.observed_config.at(c.key), json::parse(c.expected));
  }
  // Route-map and prefix-list names are stored twice, under their keys and in these two fields.
  // Both fields are dereferenced, so Store has to set them.
  EXPECT_EQ(json(*st.policy_names), json::parse(R"(["RM-IN","RM-OUT"])"));
  EXPECT_EQ(json(*st.prefix_lists), json::parse(R"(["PL-CUST","PL6-CUST"])"));
}

// Small texts for the edge cases of single readers.
constexpr struct {
  const char* name;
  // Selects the reader through readKey. That reader runs alone, so a row shows its behaviour
  // without help from the other readers.
  const char* key;
  // Has to end in a newline, because cornerText appends the rows one after another and an open
  // last line would run into the next row's first line.
  const char* text;
  const char* expected;
} kEdges[] = {
    {"neighbour route-map is a binding, not a name", "policies", "router bgp 1\n   neighbor 10.0.0.1 route-map RM-IN in\n",
     "[]"},
    {"neighbour route-map binding", "policy_bindings", "   neighbor 10.0.0.1 route-map RM-IN in\n",
     R"(["10.0.0.1|import|RM-IN"])"},
    {"CRLF lines", "bgp_groups", "router bgp 1\r\n   neighbor G peer group\r\n   neighbor 10.0.0.1 peer group G\r\n",
     R"({"G":["10.0.0.1"]})"},
    {"group only used", "bgp_groups", "   neighbor 10.0.0.9 peer-group ONLY-USED\n", R"({"ONLY-USED":["10.0.0.9"]})"},
    {"peer-group name before remote-as", "bgp_neighbors_configured",
     "   neighbor PG remote-as 1\n   neighbor fe80::1 remote-as 2\n   neighbor BEEF remote-as 3\n", R"(["fe80::1"])"},
    {"double-quoted name", "as_path_sets", "ip as-path access-list \"AP\" permit ^1_\n", R"(["AP"])"},
    {"one-line prefix-list statement not read", "prefix_list_entries",
     "ip prefix-list P seq 10 permit 10.0.0.0/8\n", "{}"},
    {"block ends at a top-level line", "prefix_list_entries",
     "ip prefix-list P\n   seq 10 permit 10.0.0.0/8\nhostname x\n   seq 20 permit 11.0.0.0/8\n",
     R"({"P":["10.0.0.0/8|8|8"]})"},
    {"default-originate before any family", "session_knobs", "   neighbor 10.0.0.1 default-originate\n", "[]"},
    {"family carries past its block", "session_knobs",
     "   address-family ipv6\n      neighbor a default-originate\n!\nrouter bgp 2\n   neighbor b default-originate\n",
     R"(["a/ipv6|default-originate","b/ipv6|default-originate"])"},
    {"mpls ip with trailing blanks at top level", "mpls", "mpls ip  \n", R"({"protocols":[],"interfaces":[]})"},
    {"bang keeps the interface for mpls", "mpls", "interface Ethernet9\n!\n   mpls ip\n",
     R"({"protocols":[],"interfaces":["Ethernet9"]})"},
    {"segment routing", "mpls", "router isis X\n   segment-routing mpls\n",
     R"({"protocols":["segment-routing"],"interfaces":[]})"},
    {"access-group after a top-level line", "firewall",
     "interface Ethernet1\nhostname x\n   ip access-group A in\n", R"({"policies":[],"bindings":[]})"},
    {"ACL once per family", "firewall", "ip access-list A\nip access-list A\nipv6 access-list A\n",
     R"({"policies":[{"name":"A","family":"ipv4"},{"name":"A","family":"ipv6"}],"bindings":[]})"},
    {"interface then address", "static_routes", "ip route 10.0.0.0/8 Ethernet1 192.0.2.1 200\n",
     R"([{"vrf":"","prefix":"10.0.0.0/8","type":"address","next_hop":"192.0.2.1"}])"},
    {"indented route is not a route", "static_routes", "   ip route 10.0.0.0/8 Null0\n", "[]"},
    {"large members canonical", "community_members", "ip large-community-list L permit 65000:1:1\n",
     R"({"L":["65000:1:1"]})"},
    {"numeric member canonical", "community_members", "ip community-list C permit 65536\n", R"({"C":["1:0"]})"},
    {"empty text", "igp", "  \n\n", "[]"},
};

// Each row starts with a fresh reader, so no open block, interface or address family carries over
// from the row before. In cornerText the same rows do follow one another, and such state can
// carry.
TEST(EosReaders, EdgeCases) {
  for (const auto& c : kEdges) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readKey(c.key, c.text), json::parse(c.expected));
  }
}

// The leaf configuration, every edge row and then the corner lines, as one text. Used where two
// ways of reading are compared with each other, so it needs no expected values and new lines can
// be added freely.
std::string cornerText() {
  std::string text = Testdata("leaf1.cfg");
  for (const auto& c : kEdges) text += c.text;
  // The lines vary one thing at a time: doubled or trailing blanks, a missing last word, "ge" and
  // "le" in both orders, near-miss keywords such as "inx", and address-like words such as ":1" and
  // "1x::". RE2's \s leaves out the vertical tab that C's isspace accepts, so the \v lines expose
  // a matcher that mixes them up. Bytes that aren't valid UTF-8 are included because RE2 reads
  // text as UTF-8 by default. The literal is split before "f X" because a hex escape would
  // otherwise take the f as another digit.
  text += "neighbor ::1 remote-as 1\nneighbor :1 remote-as 1\nneighbor a:b remote-as 2\nneighbor 1x:: remote-as\n"
          "neighbor G remote-asX\n neighbor 0 remote-as\nneighbor  1.1.1.1 remote-as 1\n"
          "ip community-list standard permit x\nip community-list standard \nip community-list regexp R permit  \n"
          "ip community-list expanded\nip large-community-list standard L permit 1:2:3 \n"
          "ip as-path access-list A permit  any\nip as-path access-list A permit any\n"
          "ip as-path access-list A permit x any  \nip as-path access-list A permit x  any\n"
          "ip as-path access-list A permit  \nip as-path access-list A permit\n"
          "   seq 10 permit 10.0.0.0/8 ge 9 le 7\n   seq 10 permit 10.0.0.0/8 le 7 ge 9\n"
          "   seq 10 permit 1/8 ge x\n\tseq 1 deny p le 32 \r\nseq 1 permit p\n   seq 1 permit p ge 1 le\n"
          "   seq 1 permit p ge 12 le 13 x\n   seq x permit p\n   seq 1  permit p\n"
          "address-family ipv4 unicast\naddress-family ipv4 multicast\naddress-family ipv6  unicast\n"
          "address-family ipv6 unicast  \r\naddress-family\n"
          "ip route vrf X 10.0.0.0/8\nip route vrf X 10.0.0.0/8 Null0\nip route 1/8 a  b\nipv6 route x y z w\n"
          "ip route  x y\nip route vrf  X a b\nip route vrf X a b c\nipv6 routex\n"
          "neighbor 1.1.1.1 route-map RM inbound\nneighbor 1.1.1.1 route-map RM in-x\n"
          "neighbor 1.1.1.1 route-map RM out\nneighbor 1.1.1.1 route-map RM  in\n"
          "neighbor X default-originate-x\nneighbor X default-originate always\nneighbor X default-originatex\n"
          "interface Ethernet1 \ninterface\nipv6 access-group A out\r\nip access-group A inx\n"
          "neighbor A peer group  \nneighbor A peer-group B C\nip prefix-list P seq 5 permit x\n"
          "ipv6 prefix-list\tP\nvrf instance\nroute-map\n\fneighbor A peer group\nneighbor A\vB peer group\n"
          "neighbor A peer group\vB\n"
          "ip route \x8e\x8d" "f X a b\nneighbor \xe2\x82 peer group\nip community-list \xff permit \xfe \n";
  return text;
}

// The hand-written matchers (with their leads and needles) give exactly the patterns' matches
// and groups, on whole configurations and on lines made to hit their corners.
TEST(EosReaders, MatchersAgreeWithThePatterns) {
  const std::string text = cornerText();
  int matched = 0;
  cli::ForEachLine(text, [&](const cli::Line& l) {
    // The labels run from R1 to R20. The bound is written out, so a pattern added to the table is
    // compared only once this number is raised.
    for (int label = 1; label <= 20; ++label) {
      // Cleared for each label, so groups left by an earlier match can't take part in the
      // comparison.
      cli::Groups fast{}, re{};
      const bool a = Pattern(label).Match(l, fast);
      const bool b = Pattern(label).MatchRE2(l.raw, re);
      // PrintToString escapes control characters and odd bytes, which keeps the failing line
      // readable.
      SCOPED_TRACE(::testing::Message() << "R" << label << " on " << ::testing::PrintToString(std::string(l.raw)));
      // Inside the lambda this returns from the lambda only: the remaining labels of this line are
      // skipped and the walk goes on with the next line.
      ASSERT_EQ(a, b);
      matched += a;
      if (!a) continue;
      // Entry 0 isn't compared; the readers' captures start at 1.
      for (size_t i = 1; i < re.size(); ++i) EXPECT_EQ(fast[i], re[i]) << "group " << i;
    }
  });
  EXPECT_GT(matched, 100);  // the lines do reach the matchers
}

// The one pass hands each reader every line it can use: on the corner lines, with blocks opened
// and ended by odd white space, it stores what each reader gives alone.
TEST(EosReaders, OnePassMatchesEachReaderOnCornerLines) {
  // The added lines put a vertical tab or form feed where a block's indentation or its ending line
  // is judged, and a tab beside the "neighbor" keyword. A pass that sorts lines by their first
  // characters could drop or misplace them before a reader sees them.
  const std::string text = cornerText() +
                           "interface Ethernet7\n   \vmpls ip\n   \vsegment-routing mpls\n \vip ospf x\n\t\vospfv3 x\n"
                           "router isis I\nip prefix-list Q\n\fseq 5 permit 10.0.0.0/8\n   seq 6 permit 11.0.0.0/8\n"
                           "\vhostname y\n   seq 7 permit 12.0.0.0/8\nneighbor\tG peer group\nneighbor G\tpeer group\n"
                           "neighbor 10.0.0.9  remote-as 1\n";
  ConfigReaders all;
  all.Read(text);
  DeviceState st;
  std::move(all).Store(st);
  // Only the keys of kLeaf1 are used here. Its expected values belong to the plain leaf
  // configuration, so the other side of the comparison is the single reader run on the same text.
  for (const Case& c : kLeaf1) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(st.observed_config.at(c.key), readKey(c.key, text));
  }
}

// One character that isn't a digit makes the whole text 0: "2x" doesn't give 2, and a sign isn't
// accepted. A result of 0 therefore doesn't tell "0" from a text that can't be read.
TEST(EosReaders, AtoiTakesDigitsOnly) {
  EXPECT_EQ(atoiEos("24"), 24);
  EXPECT_EQ(atoiEos(""), 0);
  EXPECT_EQ(atoiEos("2x"), 0);
  EXPECT_EQ(atoiEos("-1"), 0);
}

}  // namespace
}  // namespace tarnwick::drivers::eos
