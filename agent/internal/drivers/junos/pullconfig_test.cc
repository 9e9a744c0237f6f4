/*
 * Runs the Junos configuration parsers on whole replies from test data and on short inline
 * snippets, and compares the records they return with expected JSON. Lists of records go through
 * asJSON first, so one comparison covers field values, list order and which optional fields are
 * written out at all: a key missing from the expected text must be missing from the result too.
 * The whole-reply tests show how rules combine in one configuration, while the snippet table
 * isolates one rule per row. Community classification and empty replies are checked directly on
 * the returned values. No test depends on another or leaves state behind.
 */
#include "agent/internal/drivers/junos/pullconfig.h"

#include <gtest/gtest.h>

#include "agent/internal/drivers/junos/test_util.h"

namespace tarnwick::drivers::junos {
namespace {

using nlohmann::json;
using testutil::Testdata;

// Each element is converted by the JSON conversion of its own type, so the comparison sees a
// record as it is serialised, not its C++ members.
template <class T>
json asJSON(const std::vector<T>& v) {
  // Starting from an explicit array makes an empty vector compare as [], which the snippet cases
  // expecting no records rely on; a default-constructed json would stay null.
  json out = json::array();
  for (const T& x : v) out.push_back(x);
  return out;
}

TEST(PullConfigParsers, PolicyOptions) {
  // One reply feeds all four parsers below, so each must pick its own objects out of text that
  // also holds the others'. The same community or list name occurs both where it is defined and
  // where a policy term refers to it.
  const std::string xml = Testdata("policy_options.xml");
  // References to communities inside policy terms give nothing; members keep their order.
  EXPECT_EQ(asJSON(parseCommunities(xml)), json::parse(R"([
      {"name":"COM-CUST","members":["65000:100"],"type":"standard"},
      {"name":"COM-BLACKHOLE","members":["65535:666"],"type":"standard"},
      {"name":"COM-MULTI","members":["65000:1","65000:2","no-export"],"type":"standard"},
      {"name":"COM-LARGE","members":["large:65000:1:2"],"type":"large"},
      {"name":"RT-CUST-A","members":["target:65000:100"],"type":"extended"}])"));
  // A list without items (and a reference inside a policy) is left out; prefixes as written.
  EXPECT_EQ(asJSON(parsePrefixLists(xml)), json::parse(R"([
      {"name":"tarn-PFX-CUSTOMER-A","family":"ipv4",
       "entries":[{"prefix":"198.51.100.0/24"},{"prefix":"203.0.113.0/24"},{"prefix":"198.51.100.0/24"}]},
      {"name":"PFX-V6-CUST","family":"ipv6","entries":[{"prefix":"2001:DB8:100::/48"}]},
      {"name":"RFL-BOGONS","family":"ipv4",
       "entries":[{"prefix":"10.0.0.0/8"},{"prefix":"172.16.0.0/12","le":24},{"prefix":"192.168.0.0/16","ge":16,"le":24}]}])"));
  // Standalone filters first, then groups; a group's members are no filters of their own.
  EXPECT_EQ(asJSON(parseASPaths(xml)), json::parse(R"([
      {"name":"AP-PRIVATE","entries":[{"regex":"^6451[2-9]"}]},
      {"name":"AG-TRANSIT","entries":[{"regex":"^65001 .*"},{"regex":"^65002( 65002)*$"},{"regex":"^65003$"}]}])"));
  // A policy without terms has two outcomes. OLD-POLICY has a bare action, which becomes one term
  // without a name; NHS yields no action and gets a null term list, yet the policy itself is still
  // reported. In t1 the next hop is the raw inner XML of its element, and the prepend stays one
  // string holding both AS numbers.
  EXPECT_EQ(asJSON(parsePolicyStatements(xml)), json::parse(R"([
      {"name":"tarn-IMPORT-A","terms":[
        {"name":"accept-cust","match":{"prefix_list":"tarn-PFX-CUSTOMER-A","community":"COM-CUST"},
         "action":"accept","set":{"local_preference":200,"community_add":"COM-CUST"}},
        {"name":"reject-rest","action":"reject"}]},
      {"name":"EXPORT-DEFAULT","terms":[
        {"name":"t1","match":{"protocol":"aggregate","route_filter":["0.0.0.0/0"]},"action":"accept",
         "set":{"med":50,"as_path_prepend":"65000 65000","next_hop":"<self/>"}},
        {"name":"t2","match":{"route_filter_list":"RFL-BOGONS","as_path_group":"AG-TRANSIT"},"action":"next-term",
         "set":{"community_delete":"COM-BLACKHOLE"}}]},
      {"name":"OLD-POLICY","terms":[{"action":"reject"}]},
      {"name":"NHS","terms":null}])"));
}

// Groups and neighbours come from a single parse, and neighbor_count must agree with the second
// list: IBGP and CUST-A count 2 each and own two of the four neighbours. EMPTY shows that a group
// without neighbours is still reported, with a count of 0 instead of no count.
TEST(PullConfigParsers, BGP) {
  BGPConfig bgp = parseBGPConfig(Testdata("bgp.xml"));
  // A group's local_as is written only where there is one: IBGP has 65000, while CUST-A and EMPTY
  // carry no such key. Flags such as bfd_enabled and graceful_restart likewise appear here only
  // when true.
  EXPECT_EQ(asJSON(bgp.groups), json::parse(R"([
      {"name":"IBGP","type":"internal","local_as":65000,"export_policies":["NHS","EXPORT-DEFAULT"],
       "address_families":["ipv4","ipv6"],"neighbor_count":2,"cluster":"10.255.0.1","bfd_enabled":true},
      {"name":"CUST-A","type":"external","import_policies":["tarn-IMPORT-A"],"neighbor_count":2,
       "graceful_restart":true},
      {"name":"EMPTY","type":"external","neighbor_count":0}])"));
  // An internal neighbour without peer-as takes the group's AS; own policy lists replace the
  // group's, never merge; a neighbour's own local-as is its alone.
  EXPECT_EQ(asJSON(bgp.neighbors), json::parse(R"([
      {"peer_ip":"10.255.0.2","peer_asn":65000,"description":"rr client pe2","group":"IBGP",
       "export_policies":["NHS","EXPORT-DEFAULT"],"local_as":65000},
      {"peer_ip":"10.255.0.3","peer_asn":65000,"group":"IBGP","export_policies":["NHS"],
       "auth_key_present":true,"local_as":65000},
      {"peer_ip":"198.51.100.2","peer_asn":65100,"group":"CUST-A","address_families":["ipv4"],
       "max_prefix_v4":500,"import_policies":["tarn-IMPORT-A"],"multihop":2,"local_as":64999},
      {"peer_ip":"2001:db8:0:1::2","peer_asn":65100,"group":"CUST-A","address_families":["ipv4","ipv6"],
       "max_prefix_v4":1000,"max_prefix_v6":200,"import_policies":["tarn-IMPORT-A","V6-EXTRA"],"passive":true}])"));
}

// Interfaces are reported per logical unit, named interface, dot, unit number. Both admin_up and
// oper_up are false in all the results, and mtu and the address lists appear only where there is a
// value. For example, ge-0/0/0.0 has all three, while ge-0/0/1.100 has just one IPv4 list and no
// description to inherit.
TEST(PullConfigParsers, InterfacesAndDefaults) {
  // Management and loopback interfaces are skipped; units without addresses give nothing; a unit
  // without a description of its own takes the interface's, never a sibling unit's; a VRRP
  // "track <interface>" inside a unit does not cut its interface short, and an interface-range
  // is no interface.
  EXPECT_EQ(asJSON(parseInterfaces(Testdata("interfaces.xml"))), json::parse(R"([
      {"name":"ge-0/0/0.0","description":"transit-a","admin_up":false,"oper_up":false,"mtu":9192,
       "ipv4":["192.0.2.1/31"],"ipv6":["2001:db8:0:1::1/64"]},
      {"name":"ge-0/0/1.100","admin_up":false,"oper_up":false,"ipv4":["198.51.100.1/30"]},
      {"name":"ae0.0","description":"lag to dist-1","admin_up":false,"oper_up":false,"ipv4":["203.0.113.1/31"]},
      {"name":"ge-0/0/4.0","description":"vrrp to lan","admin_up":false,"oper_up":false,"ipv4":["192.0.2.65/26"]}])"));
  // A static default with a next hop is no originated default; one that discards is.
  EXPECT_EQ(asJSON(parseRoutingOptionsDefaults(Testdata("routing_options.xml"))), json::parse(R"([
      {"family":"ipv4","type":"generate"},{"family":"ipv6","type":"aggregate"},
      {"family":"ipv6","type":"static_discard"}])"));
}

// The type is judged from the whole member list. Counting colons is not enough, as
// target:65000:100 and 65000:1:2 have two each, yet the first is extended and the second large.
// One large member after a standard one still makes the list large, and a list without members
// falls back to standard.
TEST(PullConfigParsers, CommunityTypes) {
  struct Case {
    std::vector<std::string> members;
    const char* want;
  };
  const Case kCases[] = {
      {{"target:65000:100"}, "extended"}, {{"origin:65000:1"}, "extended"},
      {{"65000:1:2"}, "large"},           {{"65000:1", "65000:2"}, "standard"},
      {{"no-export", "65000:1:2"}, "large"}, {{"65000:1:2", "target:1:1"}, "large"},
      {{}, "standard"},
  };
  for (const Case& c : kCases) {
    // The rows have no names, so the member list itself identifies the failing one.
    SCOPED_TRACE(json(c.members).dump());
    EXPECT_EQ(classifyCommunityType(c.members), c.want);
  }
}

// Each row hands its XML to one parser and states the complete result, so a stray extra record or
// field fails the row as surely as a missing one.
TEST(PullConfigParsers, Snippets) {
  struct Case {
    const char* name;
    // Wrapping each parser to return json lets parsers with different record types share one
    // table.
    std::function<json(std::string_view)> parse;
    const char* xml;
    const char* want;
  };
  auto policies = [](std::string_view x) { return asJSON(parsePolicyStatements(x)); };
  auto neighbours = [](std::string_view x) { return asJSON(parseBGPConfig(x).neighbors); };
  auto interfaces = [](std::string_view x) { return asJSON(parseInterfaces(x)); };
  // Several rows pin which value wins. With a prefix-list and a prefix-list-filter in one term,
  // the filter's name PLF replaces PL. A neighbour's own peer-as 65020 overrides the group's
  // 65010, which its sibling inherits. A final then becomes a nameless last term, after the named
  // ones. A metric of x is no number and is dropped while local preference 120 beside it stays.
  // Multihop without a ttl counts as 1. In a route-filter list, orlonger adds no bound and upto
  // /24 gives le 24. The skipped dsc and em0 have addresses, so their names decide.
  const Case kCases[] = {
      {"termless policy without action", policies, "<policy-statement><name>P</name><then><next-hop>192.0.2.1</next-hop></then></policy-statement>",
       R"([{"name":"P","terms":null}])"},
      {"prefix-list-filter names the list", policies,
       "<policy-statement><name>P</name><term><name>t</name><from><prefix-list><name>PL</name></prefix-list>"
       "<prefix-list-filter><filter-name>PLF</filter-name><orlonger/></prefix-list-filter></from><then><accept/></then></term></policy-statement>",
       R"([{"name":"P","terms":[{"name":"t","match":{"prefix_list":"PLF"},"action":"accept"}]}])"},
      {"prefix-list-filter as Junos writes it", policies,
       "<policy-statement><name>P</name><term><name>t</name><from>"
       "<prefix-list-filter><list_name>PLF</list_name><orlonger/></prefix-list-filter></from><then><accept/></then></term></policy-statement>",
       R"([{"name":"P","terms":[{"name":"t","match":{"prefix_list":"PLF"},"action":"accept"}]}])"},
      {"final then after the terms", policies,
       "<policy-statement><name>P</name><term><name>t</name><from><protocol>bgp</protocol></from><then><accept/></then></term>"
       "<then><reject/></then></policy-statement>",
       R"([{"name":"P","terms":[{"name":"t","match":{"protocol":"bgp"},"action":"accept"},{"action":"reject"}]}])"},
      {"group peer-as holds for its neighbours", neighbours,
       "<group><name>G</name><type>external</type><peer-as>65010</peer-as><neighbor><name>192.0.2.1</name></neighbor>"
       "<neighbor><name>192.0.2.2</name><peer-as>65020</peer-as></neighbor></group>",
       R"([{"peer_ip":"192.0.2.1","peer_asn":65010,"group":"G"},{"peer_ip":"192.0.2.2","peer_asn":65020,"group":"G"}])"},
      {"flat local-preference and next policy", policies,
       "<policy-statement><name>P</name><term><name>t</name><then><local-preference>120</local-preference>"
       "<metric>x</metric><next-policy/></then></term></policy-statement>",
       R"([{"name":"P","terms":[{"name":"t","action":"next-policy","set":{"local_preference":120}}]}])"},
      {"multihop without ttl", neighbours, "<group><name>G</name><neighbor><name>192.0.2.1</name><multihop/></neighbor></group>",
       R"([{"peer_ip":"192.0.2.1","peer_asn":0,"group":"G","multihop":1}])"},
      {"neighbour without address is left out", neighbours, "<group><name>G</name><neighbor><description>x</description></neighbor></group>",
       "[]"},
      {"unit 0 keeps its suffix, other units theirs", interfaces,
       "<interface><name>et-0/0/1</name><unit><name>0</name><family><inet6><address><name>2001:db8::1/64</name></address></inet6></family></unit>"
       "<unit><name>7</name><family><inet><address><name>192.0.2.1/24</name></address></inet></family></unit></interface>",
       R"([{"name":"et-0/0/1.0","admin_up":false,"oper_up":false,"ipv6":["2001:db8::1/64"]},
           {"name":"et-0/0/1.7","admin_up":false,"oper_up":false,"ipv4":["192.0.2.1/24"]}])"},
      {"route-filter list members as Junos writes them", [](std::string_view x) { return asJSON(parsePrefixLists(x)); },
       "<route-filter-list><name>R</name><rf_list><address>10.0.0.0/8</address><orlonger/></rf_list>"
       "<rf_list><address>172.16.0.0/12</address><upto>/24</upto></rf_list></route-filter-list>",
       R"([{"name":"R","family":"ipv4","entries":[{"prefix":"10.0.0.0/8"},{"prefix":"172.16.0.0/12","le":24}]}])"},
      {"internal interfaces are skipped", interfaces,
       "<interface><name>dsc</name><unit><name>0</name><family><inet><address><name>192.0.2.9/32</name></address></inet></family></unit></interface>"
       "<interface><name>em0</name><unit><name>0</name><family><inet><address><name>192.0.2.8/32</name></address></inet></family></unit></interface>",
       "[]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Array order counts in this comparison, object key order does not.
    EXPECT_EQ(c.parse(c.xml), json::parse(c.want));
  }
}

// Covers both an empty string and a well-formed reply whose configuration element is empty. Each
// parser must answer with an empty list, without throwing, since an exception would fail the test.
TEST(PullConfigParsers, EmptyReplies) {
  for (const char* xml : {"", "<rpc-reply><data><configuration/></data></rpc-reply>"}) {
    SCOPED_TRACE(xml);
    EXPECT_TRUE(parseCommunities(xml).empty());
    EXPECT_TRUE(parsePrefixLists(xml).empty());
    EXPECT_TRUE(parseASPaths(xml).empty());
    EXPECT_TRUE(parsePolicyStatements(xml).empty());
    EXPECT_TRUE(parseBGPConfig(xml).groups.empty());
    EXPECT_TRUE(parseInterfaces(xml).empty());
    EXPECT_TRUE(parseRoutingOptionsDefaults(xml).empty());
  }
}

}  // namespace
}  // namespace tarnwick::drivers::junos
