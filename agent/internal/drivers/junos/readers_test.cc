/*
 * Checks the set-format and XML readers against expected JSON, from a whole router configuration
 * down to single statements. The set-format tables name a reader by key; readSet looks up that
 * key, runs the reader on the text and returns its result as JSON for comparison. Other tests call
 * ReadSetConfig directly to check large inputs in a single pass, or call the XML readers on test
 * data and inline fragments. The lookup table is built once and never changed, so the tests can
 * run in any order.
 */
#include "agent/internal/drivers/junos/readers.h"

#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/internal/drivers/junos/test_util.h"

namespace tarnwick::drivers::junos {
namespace {

using nlohmann::json;

using testutil::Testdata;

// Each set-format reader by the observed key the driver stores its result under.
json readSet(std::string_view key, std::string_view text) {
  // The transparent comparator std::less<> lets find take the string_view key without building a
  // std::string. Each entry calls the separate Parse function of its reader, so a lookup exercises
  // that entry point and not the combined ReadSetConfig.
  static const std::map<std::string, std::function<json(std::string_view)>, std::less<>> readers = {
      {"firewall", [](std::string_view t) { return json(ParseJunosFirewall(t)); }},
      {"community_members", [](std::string_view t) { return json(ParseJunosCommunityMembers(t)); }},
      {"as_path_members", [](std::string_view t) { return json(ParseJunosAsPathMembers(t)); }},
      {"communities", [](std::string_view t) { return json(ParseJunosCommunityNames(t)); }},
      {"as_path_sets", [](std::string_view t) { return json(ParseJunosAsPathSetNames(t)); }},
      {"policy_bindings", [](std::string_view t) { return json(ParseJunosPolicyBindings(t)); }},
      {"bgp_groups", [](std::string_view t) { return json(ParseJunosBgpGroups(t)); }},
      {"bgp_neighbors_configured", [](std::string_view t) { return json(ParseJunosBgpNeighborsConfigured(t)); }},
      {"vrfs", [](std::string_view t) { return json(ParseJunosVRFs(t)); }},
      {"static_routes", [](std::string_view t) { return json(ParseJunosStaticRoutes(t)); }},
      {"mpls", [](std::string_view t) { return json(ParseJunosMPLS(t)); }},
      {"igp", [](std::string_view t) { return json(ParseJunosIGP(t)); }},
  };
  auto it = readers.find(key);
  // ADD_FAILURE is used because the fatal gtest assertions need a function returning void. It
  // records the failure and lets the caller go on; the null returned matches none of the expected
  // values, so a mistyped key cannot pass unnoticed.
  if (it == readers.end()) {
    ADD_FAILURE() << "no reader for " << key;
    return nullptr;
  }
  return it->second(text);
}

// Both fields are plain C strings so that the tables can be constexpr; the expected text is parsed
// only when a row runs.
struct GoldenCase {
  const char* key;
  const char* expected;
};

// What each reader makes of a whole router configuration (testdata/pe1.set): bracketed lists,
// deactivated statements, IPv6, routing instances, duplicates and host bits.
constexpr GoldenCase kPE1[] = {
    {"firewall", R"({"policies":[{"name":"PROTECT-RE","family":"ipv4"},{"name":"EGRESS-V4","family":"ipv4"},
       {"name":"V6-BOGONS","family":"ipv6"},{"name":"V6-RATE","family":"ipv6"}],
      "bindings":[{"interface":"ge-0/0/0.0","direction":"in","policy":"PROTECT-RE"},
       {"interface":"ge-0/0/0.0","direction":"out","policy":"EGRESS-V4"},
       {"interface":"lo0.0","direction":"in","policy":"PROTECT-RE"},
       {"interface":"ge-0/0/0.0","direction":"in","policy":"V6-BOGONS"},
       {"interface":"ge-0/0/0.0","direction":"in","policy":"V6-RATE"}]})"},
    {"community_members", R"({"COM-BLACKHOLE":["65535:666"],"COM-CUST":["65000:100"],
      "COM-LARGE":["large:65000:1:2"],"COM-MULTI":["65000:1","65000:2","65535:65281"],
      "COM-NUMERIC":["65000:100"],"RT-CUST-A":["target:65000:100"]})"},
    {"as_path_members", R"({"AG-TRANSIT":["^65001 .*","^65002( 65002)*$"],"AP-PRIVATE":["^6451[2-9]"]})"},
    {"communities", R"(["COM-CUST","COM-BLACKHOLE","COM-MULTI","COM-NUMERIC","COM-LARGE","RT-CUST-A"])"},
    {"as_path_sets", R"(["AG-TRANSIT","AP-PRIVATE"])"},
    {"policy_bindings", R"(["198.51.100.2|import|tarn-IMPORT-A","198.51.100.2|export|EXPORT-DEFAULT",
      "2001:db8:0:1::2|import|tarn-IMPORT-A","2001:db8:0:1::2|import|V6-EXTRA",
      "group:IBGP|export|NHS","group:IBGP|export|EXPORT-DEFAULT"])"},
    {"bgp_groups", R"({"CUST-A":["198.51.100.2","2001:db8:0:1::2"],"EMPTY":[],
      "IBGP":["10.255.0.2","10.255.0.3"],"OLD":["192.0.2.200"]})"},
    {"bgp_neighbors_configured", R"(["10.255.0.2","10.255.0.3","192.0.2.200","198.51.100.2","2001:db8:0:1::2"])"},
    {"vrfs", R"(["BETA","CUST-A"])"},
    {"static_routes", R"([
      {"vrf":"","prefix":"0.0.0.0/0","type":"address","next_hop":"192.0.2.0"},
      {"vrf":"","prefix":"100.126.0.0/16","type":"address","next_hop":"192.0.2.4"},
      {"vrf":"","prefix":"100.126.0.0/16","type":"address","next_hop":"192.0.2.6"},
      {"vrf":"","prefix":"100.127.0.0/16","type":"interface","next_hop":"ge-0/0/3.0"},
      {"vrf":"","prefix":"100.64.0.0/10","type":"reject","next_hop":""},
      {"vrf":"","prefix":"192.0.2.128/25","type":"discard","next_hop":""},
      {"vrf":"","prefix":"2001:db8:abcd::/48","type":"address","next_hop":"2001:db8:0:1::2"},
      {"vrf":"","prefix":"::/0","type":"discard","next_hop":""},
      {"vrf":"CUST-A","prefix":"10.10.0.0/16","type":"address","next_hop":"198.51.100.2"}])"},
    {"mpls", R"({"protocols":["ldp","mpls","rsvp","segment-routing"],"interfaces":["ge-0/0/0.0","ge-0/0/1.100"]})"},
    {"igp", R"([{"protocol":"isis","instance":"","interfaces":["ge-0/0/0.0"]},
      {"protocol":"ospf","instance":"","interfaces":["ge-0/0/0.0","lo0.0"]},
      {"protocol":"ospf","instance":"CUST-A","interfaces":["ge-0/0/1.100"]},
      {"protocol":"ospfv3","instance":"","interfaces":["ge-0/0/0.0"]}])"},
};

TEST(SetReaders, WholeRouterConfiguration) {
  const std::string text = Testdata("pe1.set");
  // Every reader sees the same full text, so each must also pass over the statements meant for the
  // other eleven.
  for (const GoldenCase& c : kPE1) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(readSet(c.key, text), json::parse(c.expected));
  }
}

// Holds the promise that a reader finding nothing returns an empty list or map. Firewall and mpls
// go further: their objects keep both keys, each with an empty list.
TEST(SetReaders, EmptyTextGivesEmptyValuesNotNull) {
  constexpr GoldenCase kEmpty[] = {
      {"firewall", R"({"policies":[],"bindings":[]})"}, {"community_members", "{}"}, {"as_path_members", "{}"},
      {"communities", "[]"}, {"as_path_sets", "[]"}, {"policy_bindings", "[]"}, {"bgp_groups", "{}"},
      {"bgp_neighbors_configured", "[]"}, {"vrfs", "[]"}, {"static_routes", "[]"},
      {"mpls", R"({"protocols":[],"interfaces":[]})"}, {"igp", "[]"},
  };
  // The second text has line breaks but only blanks on its lines, so it goes through line
  // splitting without offering a single word to dispatch on.
  for (const char* text : {"", " \n\t\n "}) {
    for (const GoldenCase& c : kEmpty) {
      SCOPED_TRACE(std::string(c.key) + " of " + base::Quote(text));
      // Comparing the dumped text keeps null, [] and {} apart, and both sides pass through the
      // same serialiser, so spacing in the table does not matter.
      EXPECT_EQ(readSet(c.key, text).dump(), json::parse(c.expected).dump());
    }
  }
}

// One statement, or a few joined by line breaks, with the reader key to run them through and the
// complete result expected.
struct LineCase {
  const char* name;
  const char* key;
  const char* text;
  const char* expected;
};

// A community member given as one number is split into two 16-bit halves: 65536 is 1 times 65536
// plus 0, so it reads 1:0, and the 1:0 on the next line is then a duplicate and adds nothing. A
// well-known name turns into its number, no-advertise into 65535:65282. The as-path row with two
// group expressions needs the raw string delimiter j, because its pattern contains a closing
// parenthesis followed by a quote, which would end a plain raw string early.
constexpr LineCase kLineCases[] = {
    {"ospf3 with area and interface", "igp", "set protocols ospf3 area 0.0.0.0 interface ge-0/0/1.0",
     R"([{"protocol":"ospfv3","instance":"","interfaces":["ge-0/0/1.0"]}])"},
    {"ospf3 on all interfaces", "igp", "set protocols ospf3 area 0.0.0.0 interface all",
     R"([{"protocol":"ospfv3","instance":"","interfaces":[]}])"},
    {"ospf3 in a routing instance", "igp", "set routing-instances RED protocols ospf3 area 0 interface ge-0/0/1.0",
     R"([{"protocol":"ospfv3","instance":"RED","interfaces":["ge-0/0/1.0"]}])"},
    {"vrf static route to an address", "static_routes",
     "set routing-instances RED routing-options static route 10.1.0.0/16 next-hop 192.0.2.9",
     R"([{"vrf":"RED","prefix":"10.1.0.0/16","type":"address","next_hop":"192.0.2.9"}])"},
    {"qualified next hop", "static_routes",
     "set routing-options static route 10.2.0.0/16 qualified-next-hop 192.0.2.7 preference 7",
     R"([{"vrf":"","prefix":"10.2.0.0/16","type":"address","next_hop":"192.0.2.7"}])"},
    {"next-hop keyword without value", "static_routes", "set routing-options static route 10.3.0.0/16 next-hop",
     "[]"},
    {"default instance sorts first", "static_routes",
     "set routing-instances A routing-options static route 10.0.0.0/8 reject\n"
     "set routing-options static route 10.0.0.0/8 reject",
     R"([{"vrf":"","prefix":"10.0.0.0/8","type":"reject","next_hop":""},
         {"vrf":"A","prefix":"10.0.0.0/8","type":"reject","next_hop":""}])"},
    {"group import with a neighbour import of the same policy", "policy_bindings",
     "set protocols bgp group G import P\nset protocols bgp group G neighbor 192.0.2.1 import P",
     R"(["192.0.2.1|import|P"])"},
    {"group import next to a neighbour export", "policy_bindings",
     "set protocols bgp group G import P\nset protocols bgp group G neighbor 192.0.2.1 export P",
     R"(["192.0.2.1|export|P","group:G|import|P"])"},
    {"a neighbour listed in two groups", "policy_bindings",
     "set protocols bgp group A neighbor 192.0.2.1 import P\nset protocols bgp group B neighbor 192.0.2.1 import P\n"
     "set protocols bgp group A import P\nset protocols bgp group B import P\nset protocols bgp group B import Q",
     R"(["192.0.2.1|import|P","group:B|import|Q"])"},
    {"bracketed group import list", "policy_bindings", "set protocols bgp group G import [ A B ]",
     R"(["group:G|import|A","group:G|import|B"])"},
    {"per-family neighbour export", "policy_bindings",
     "set protocols bgp group G neighbor 2001:db8::1 family inet6 unicast export OUT6",
     R"(["2001:db8::1|export|OUT6"])"},
    {"routing-instance bgp is not read", "policy_bindings",
     "set routing-instances RED protocols bgp group G import P", "[]"},
    {"output filter list", "firewall",
     "set interfaces xe-0/0/0 unit 5 family inet filter output-list [ F1  F2 ]",
     R"({"policies":[],"bindings":[{"interface":"xe-0/0/0.5","direction":"out","policy":"F1"},
         {"interface":"xe-0/0/0.5","direction":"out","policy":"F2"}]})"},
    {"same filter name in both families", "firewall",
     "set firewall family inet filter F term a then accept\nset firewall family inet6 filter F term a then accept\n"
     "set firewall family inet filter F term b then reject",
     R"({"policies":[{"name":"F","family":"ipv4"},{"name":"F","family":"ipv6"}],"bindings":[]})"},
    {"numeric, well-known and bracketed members", "community_members",
     "set policy-options community C members 65536\nset policy-options community C members 1:0\n"
     "set policy-options community D members [ no-advertise 0 ]",
     R"({"C":["1:0"],"D":["65535:65282","0:0"]})"},
    {"quoted community names", "communities",
     "set policy-options community \"C 1\" members 1:1\nset policy-options community 'Q' members 1:2",
     R"(["C 1","Q"])"},
    {"members of a quoted community name", "community_members",
     "set policy-options community \"C 1\" members [ 1:1 1:2 ]", R"({"C 1":["1:1","1:2"]})"},
    {"filter without a family is an inet filter", "firewall", "set firewall filter F term a then accept",
     R"({"policies":[{"name":"F","family":"ipv4"}],"bindings":[]})"},
    {"standalone as-path", "as_path_sets", "set policy-options as-path AP \"^65000$\"", R"(["AP"])"},
    {"as-path group expressions as written", "as_path_members",
     "set policy-options as-path-group G as-path p1 \"^65000 (.*)\"\nset policy-options as-path-group G as-path p2 \".* 64512$\"",
     R"j({"G":["^65000 (.*)",".* 64512$"]})j"},
    {"segment routing and family mpls units", "mpls",
     "set protocols source-packet-routing srgb start-label 16000\nset interfaces et-0/0/1 unit 7 family mpls",
     R"({"protocols":["segment-routing"],"interfaces":["et-0/0/1.7"]})"},
    {"bgp group without neighbours", "bgp_groups", "set protocols bgp group LONELY type external",
     R"({"LONELY":[]})"},
    {"only vrf instances", "vrfs",
     "set routing-instances V instance-type vrf\nset routing-instances VR instance-type virtual-router",
     R"(["V"])"},
    {"deactivate lines are not set lines", "bgp_neighbors_configured",
     "deactivate protocols bgp group G neighbor 192.0.2.9\nset protocols bgp group G neighbor 192.0.2.8",
     R"(["192.0.2.8"])"},
};

// The policy binding rows fix how groups and neighbours interact. Neighbour bindings come first,
// even when the group's line precedes them in the text. A group binding is left out when a
// neighbour under that group binds the same policy in the same direction: import P on both leaves
// one entry, while import P on the group and export P on the neighbour leaves two. In the
// two-group row, P disappears for both A and B and only Q of group B remains.
TEST(SetReaders, Lines) {
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(c.name);
    // Some rows expect a partial or empty result on purpose. An ospf3 interface of all still
    // reports the instance, with no interface names, while a next-hop keyword without a value
    // yields no route. A second term of the same filter adds no second policy, but the same filter
    // name under inet and inet6 counts as two.
    EXPECT_EQ(readSet(c.key, c.text), json::parse(c.expected));
  }
}

// Thousands of objects and long member lists, as a large configuration has them: each name and
// member once, in first-seen order.
TEST(SetReaders, ManyObjects) {
  std::string text;
  // Names wrap at 3000, so the last 2000 lines repeat names already seen. C7 is set at i = 7 and i
  // = 3007; these leave remainders 0 and 4 when divided by 7, hence its two members 0:1 and 4:1.
  for (int i = 0; i < 5000; ++i) text += fmt::format("set policy-options community C{} members {}:1\n", i % 3000, i % 7);
  // Sixty lines give 40 distinct members, because i = 40 to 59 repeat 65000:0 to 65000:19.
  // First-seen order must keep 65000:39 last, which a reader moving repeated members to the end
  // would break.
  for (int i = 0; i < 60; ++i) text += fmt::format("set policy-options community LONG members 65000:{}\n", i % 40);
  SetConfigReadings r = ReadSetConfig(text);
  // The 3000 numbered names plus LONG. This has to be an ASSERT, as the indexing below would run
  // past the end of a shorter list.
  ASSERT_EQ(r.communities.size(), 3001u);
  EXPECT_EQ(r.communities.front(), "C0");
  EXPECT_EQ(r.communities[2999], "C2999");
  EXPECT_EQ(r.communities.back(), "LONG");
  EXPECT_EQ(r.community_members.at("C7"), (std::vector<std::string>{"0:1", "4:1"}));
  const std::vector<std::string>& long_list = r.community_members.at("LONG");
  ASSERT_EQ(long_list.size(), 40u);
  EXPECT_EQ(long_list.back(), "65000:39");

  // A neighbour with many policies, each bound twice: each binding once, in order.
  std::string bgp;
  // The second round repeats all 30 bindings of the first, so the neighbour must still end up with
  // exactly 30.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 30; ++i) bgp += fmt::format("set protocols bgp group G neighbor 192.0.2.1 import P{}\n", i);
  }
  // The neighbour already imports P29, so the group's import of it is left out; nobody else
  // imports Q, so that one stays. The total is 30 + 1 = 31, with the group's entry last.
  bgp += "set protocols bgp group G import P29\nset protocols bgp group G import Q\n";
  std::vector<std::string> bindings = ReadSetConfig(bgp).policy_bindings;
  ASSERT_EQ(bindings.size(), 31u);
  EXPECT_EQ(bindings[29], "192.0.2.1|import|P29");
  EXPECT_EQ(bindings[30], "group:G|import|Q");
}

// The carriage return sits on the last word of the line, and the two checks put a different kind
// of word there: the closing bracket of a list and a filter name. Left in place, it would make the
// name F followed by a carriage return, which matches no filter.
TEST(SetReaders, CRLFLineEndings) {
  // A reply relayed with CR LF ends still reads the same names.
  EXPECT_EQ(json(ParseJunosPolicyBindings("set protocols bgp group G import [ A B ]\r\n")),
            json::parse(R"(["group:G|import|A","group:G|import|B"])"));
  EXPECT_EQ(json(ParseJunosFirewall("set interfaces ge-0/0/0 unit 0 family inet filter input F\r\n")),
            json::parse(R"({"policies":[],"bindings":[{"interface":"ge-0/0/0.0","direction":"in","policy":"F"}]})"));
}

// ---- XML readers ------------------------------------------------------------------------------

TEST(XMLReaders, PrefixEntries) {
  EXPECT_EQ(json(ParseJunosPrefixEntries(Testdata("policy_options.xml"))), json::parse(R"({
      "EMPTY-LIST": [],
      "PFX-V6-CUST": ["2001:db8:100::/48|48|48"],
      "RFL-BOGONS": ["10.0.0.0/8|8|32", "172.16.0.0/12|12|24", "192.168.0.0/16|16|24"],
      "tarn-PFX-CUSTOMER-A": ["198.51.100.0/24|24|24", "203.0.113.0/24|24|24"]})"));
}

TEST(XMLReaders, PrefixEntryBounds) {
  struct Case {
    const char* name;
    const char* xml;
    const char* expected;
  };
  // Members as Junos writes them (<rf_list>), and the <route-filter> form.
  constexpr Case kCases[] = {
      {"orlonger", "<route-filter-list><name>L</name><rf_list><address>10.0.0.0/8</address><orlonger/></rf_list></route-filter-list>",
       "10.0.0.0/8|8|32"},
      {"upto", "<route-filter-list><name>L</name><rf_list><address>10.0.0.0/8</address><upto>/24</upto></rf_list></route-filter-list>",
       "10.0.0.0/8|8|24"},
      {"range", "<route-filter-list><name>L</name><rf_list><address>10.0.0.0/8</address><prefix-length-range>/16-/24</prefix-length-range></rf_list></route-filter-list>",
       "10.0.0.0/8|16|24"},
      {"route-filter form", "<route-filter-list><name>L</name><route-filter><address>10.0.0.0/8</address><upto>/24</upto></route-filter></route-filter-list>",
       "10.0.0.0/8|8|24"},
      {"prefix-list item", "<prefix-list><name>L</name><prefix-list-item><name>10.1.0.0/16</name></prefix-list-item></prefix-list>",
       "10.1.0.0/16|16|16"},
      {"ipv6 orlonger", "<route-filter-list><name>L</name><rf_list><address>2001:db8::/32</address><orlonger/></rf_list></route-filter-list>",
       "2001:db8::/32|32|128"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The nested braces build an object with the single name L holding a one-element array, so an
    // extra list or an extra key also fails the row.
    EXPECT_EQ(json(ParseJunosPrefixEntries(c.xml)), json({{"L", {c.expected}}}));
  }
  // A route-filter list and a prefix list of one name merge into one list, each key once.
  EXPECT_EQ(json(ParseJunosPrefixEntries(
                "<route-filter-list><name>M</name><route-filter><address>10.1.0.0/16</address></route-filter></route-filter-list>"
                "<prefix-list><name>M</name><prefix-list-item><name>10.1.0.0/16</name></prefix-list-item>"
                "<prefix-list-item><name>not-a-prefix</name></prefix-list-item></prefix-list>")),
            json::parse(R"({"M":["10.1.0.0/16|16|16"]})"));
}

// Descriptions are not inherited here, unlike in parseInterfaces: ae0 has an entry with lag to
// dist-1 and ae0.0 has none, where parseInterfaces gives ae0.0 that description.
TEST(XMLReaders, InterfaceConfigAndLAGMembers) {
  const std::string xml = Testdata("interfaces.xml");
  // An entry exists only where there is a description or a VLAN id; ge-0/0/1.100 qualifies by its
  // VLAN alone. The id does not come from the unit number, as unit 200 with VLAN 210 shows.
  std::map<std::string, junosIfConfig> want = {
      {"ge-0/0/0", {"uplink to core-1", 0}},   {"ge-0/0/0.0", {"transit-a", 0}},
      {"ge-0/0/1.100", {"", 100}},             {"ge-0/0/1.200", {"customer b", 210}},
      {"ae0", {"lag to dist-1", 0}},           {"ge-0/0/4.0", {"vrrp to lan", 0}},
  };
  // The VRRP "track <interface>" inside ge-0/0/4 does not end its block early, and the
  // interface-range is no interface.
  EXPECT_EQ(parseJunosInterfaceConfig(xml), want);
  EXPECT_EQ(json(parseJunosLAGMembers(xml)), json::parse(R"({"ae0":["ge-0/0/2","xe-0/1/0"]})"));
  // An interface and unit with neither value leave the map empty instead of adding blank entries.
  EXPECT_TRUE(parseJunosInterfaceConfig("<interfaces><interface><name>ge-1/0/0</name><unit><name>0</name></unit></interface></interfaces>").empty());
}

// One leading slash and surrounding blanks are accepted. Anything else in front of the digits,
// such as a letter or a second slash, gives 0 and not a partly read number.
TEST(SmallFunctions, JunosLen) {
  struct Case {
    const char* in;
    int64_t want;
  };
  constexpr Case kCases[] = {{"/24", 24}, {" 16 ", 16}, {"", 0}, {"/", 0}, {"x24", 0}, {"//24", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(junosLen(c.in), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::drivers::junos
