// Readers over rows shaped like RouterOS 7 prints.
#include "agent/internal/drivers/mikrotik/readers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/drivers/mikrotik/driver.h"

namespace tarnwick::drivers::mikrotik {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using nlohmann::json;
using Lists = std::vector<std::vector<std::pair<std::string, std::string>>>;

// Each inner list is one row of attribute name and value pairs. The readers take spans over the
// result's row vector, and a span owns nothing, so the result must outlive any span still in use.
rosapi::Rows R(const Lists& lists) { return rosapi::Rows::FromLists(lists); }

// Connection rows followed by template rows, as the collector hands them to the BGP readers.
struct BgpRows {
  rosapi::Rows conns, templates;
  std::vector<rosapi::Row> all;
  // Template rows must come after the connection rows, because the BGP readers take both kinds in
  // one span and tell them apart by the mark alone.
  BgpRows(const Lists& c, const Lists& t) : conns(R(c)), templates(R(t)) {
    all = conns.rows;
    for (rosapi::Row r : templates.rows) {
      // The loop variable is a copy, so the mark does not reach the rows kept in `templates`.
      // CollectState builds its input the same way; if the marking changes there, it has to change
      // here too.
      r.overlay = {kKindAttr, kKindTemplate};
      all.push_back(r);
    }
  }
};

TEST(TextsTest, NumbersAndDurations) {
  // Each text goes through both parsers, so a case also pins what one parser makes of the other's
  // format: "90" is the number 90 but a duration of 0, and "45s" is 45 seconds but the number 0.
  struct Case {
    std::string text;
    int64_t dur, num;
  } cases[] = {{"1h2m3s", 3723, 0},     {"45s", 45, 0},          {"3m500ms", 180, 0},
               {"90", 0, 90},           {"1w2d3h", 788400, 0},  {" 42 ", 0, 42},
               {"-7", 0, -7},           {"+5", 0, 5},            {"99999999999999999999", 0, INT64_MAX},
               {"-99999999999999999999", 0, INT64_MIN}, {"4x", 0, 0}, {"", 0, 0}};
  // "1w2d3h" is 604800 + 172800 + 10800 = 788400 seconds, and "3m500ms" is 180 because the
  // milliseconds are dropped. The twenty-digit numbers do not fit 64 bits and must stop at the
  // limit of their sign.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mtParseDurationSeconds(c.text), c.dur);
    EXPECT_EQ(atoiOrZero(c.text), c.num);
  }
  // The result is the fixed lower-case phrase and not the note itself, so callers can compare it
  // without regard to how the router wrote the note.
  EXPECT_EQ(needsRecreate("Prefix Limit reached"), "prefix limit");
  EXPECT_EQ(needsRecreate("missing or disabled template"), "missing or disabled template");
  EXPECT_EQ(needsRecreate("established"), "");
}

TEST(TextsTest, RouterTime) {
  // Surrounding spaces are accepted on input, and formatting gives the text back without them.
  auto t = parseRouterTime(" 2026-12-26 10:00:00 ");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatRouterTime(*t), "2026-12-26 10:00:00");
  // Rejected here are a date with a month name, a date without a time, month 13, an empty text and
  // a "T" between date and time.
  for (const char* bad : {"dec/26/2026 10:00:00", "2026-12-26", "2026-13-01 00:00:00", "", "2026-12-26T10:00:00"}) {
    EXPECT_FALSE(parseRouterTime(bad)) << bad;
  }
}

TEST(BgpConfigTest, GroupsNeighboursAndBindings) {
  BgpRows rows({{{".id", "*1"}, {"name", "tarn-p1"}, {"remote.address", "192.0.2.1"}, {"remote.as", "65001"},
                 {"templates", "tarn-a, tarn-b"}, {"input.filter", "A"}, {"output.filter-chain", "B"}},
                {{".id", "*2"}, {"name", "tarn-p2"}, {"templates", "tarn-a,default,tarn-ghost"}, {"input.filter", "C"}},
                {{".id", "*3"}, {"name", "tarn-p3"}, {"remote-address", "192.0.2.3"}, {"templates", "tarn-a"}}},
               {{{".id", "*1"}, {"name", "default"}},
                {{".id", "*2"}, {"name", "tarn-a"}, {"builtin", "false"}, {"input.filter", "A"}},
                {{".id", "*3"}, {"name", "tarn-empty"}, {"builtin", "no"}},
                {{".id", "*4"}, {"name", "\"tarn-b\""}, {"output.filter", "X"}}});
  // A connection listed under several templates joins each group, and "default" forms none. A
  // group exists without members (tarn-empty) and without a template row (tarn-ghost), and quotes
  // around a name are dropped. Only "remote.address" supplies the member's address here: tarn-p2
  // has none and tarn-p3 spells it "remote-address", so both are listed by connection name.
  MemberMap groups = ParseMikrotikBgpGroups(rows.all);
  EXPECT_EQ(json(groups), json::parse(R"({"tarn-a":["192.0.2.1","tarn-p2","tarn-p3"],"tarn-b":["192.0.2.1"],
                                           "tarn-empty":[],"tarn-ghost":["tarn-p2"]})"));
  EXPECT_THAT(ParseMikrotikBgpNeighborsConfigured(rows.all), ElementsAre("192.0.2.1", "192.0.2.3"));
  // Connections bind under their address, or their name when they have none, and templates under
  // "group:" plus the name. Both "output.filter-chain" and "output.filter" give an export binding.
  // Rows without filters, such as tarn-p3 and tarn-empty, add nothing.
  EXPECT_THAT(ParseMikrotikPolicyBindings(rows.all),
              ElementsAre("192.0.2.1|import|A", "192.0.2.1|export|B", "tarn-p2|import|C", "group:tarn-a|import|A",
                          "group:tarn-b|export|X"));
}

// An explicit "builtin" attribute decides over the name, even when its value is quoted: "false"
// keeps a row called default from counting as built in. Only without the attribute does the name
// "default" decide.
TEST(BgpConfigTest, BuiltinRow) {
  rosapi::Rows rows = R({{{"builtin", "yes"}}, {{"builtin", "\"false\""}}, {{}}});
  EXPECT_TRUE(isBuiltinRow(rows.rows[0], "x"));
  EXPECT_FALSE(isBuiltinRow(rows.rows[1], "default"));
  EXPECT_TRUE(isBuiltinRow(rows.rows[2], "default"));
  EXPECT_FALSE(isBuiltinRow(rows.rows[2], "x"));
}

TEST(FirewallTest, ChainsAndBindingsPerFamily) {
  Lists rows = {
      {{".id", "*1"}, {"chain", "input"}, {"action", "jump"}, {"jump-target", "tarn-mgmt"}, {"in-interface", "ether1"},
       {"comment", "tarn:mgmt"}},
      {{".id", "*2"}, {"chain", "input"}, {"action", "jump"}, {"jump-target", "tarn-mgmt"}, {"in-interface", "ether1"},
       {"comment", "tarn:mgmt again"}},
      {{".id", "*3"}, {"chain", "forward"}, {"action", "jump"}, {"jump-target", "tarn-out"}, {"out-interface", "ether2"},
       {"comment", "tarn:out"}},
      {{".id", "*4"}, {"chain", "tarn-mgmt"}, {"action", "accept"}, {"protocol", "tcp"}, {"comment", "tarn:mgmt"}},
      {{".id", "*5"}, {"chain", "operator"}, {"action", "accept"}, {"comment", "ops"}},
      {{".id", "*6"}, {"chain", "input"}, {"action", "jump"}, {"jump-target", "tarn-x"}, {"comment", "tarn:none"}},
  };
  // Rows *1 and *2 differ only in id and comment, so they must merge into one binding. Row *5
  // lacks the "tarn:" comment, and row *6 jumps without naming an interface, so neither leaves a
  // trace in the result.
  rosapi::Rows r = R(rows);
  ObservedFirewall v4 = ParseMikrotikFilters("ip", r.rows), v6 = ParseMikrotikFilters("ipv6", r.rows);
  // tarn-mgmt is a policy because row *4 is a rule inside that chain. tarn-out is only a jump
  // target here, so it shows up in a binding but not among the policies. The built-in chains input
  // and forward are not policies, although their rows carry the comment.
  EXPECT_EQ(json(v4), json::parse(R"({"policies":[{"name":"tarn-mgmt","family":"ipv4"}],
      "bindings":[{"interface":"ether1","direction":"in","policy":"tarn-mgmt"},
                  {"interface":"ether2","direction":"out","policy":"tarn-out"}]})"));
  // The same rows give the other family name, which shows that the family comes from the argument
  // and not from the rows.
  EXPECT_EQ(v6.policies[0].family, "ipv6");
}

TEST(RoutingFilterTest, PrefixEntriesCommunitiesAndPolicyNames) {
  rosapi::Rows rules = R({
      {{".id", "*1"}, {"chain", "tarn-in"}, {"rule", "if (dst in 10.0.0.0/8 && dst-len in 8-24) { accept }"},
       {"comment", "tarnwick"}},
      {{".id", "*2"}, {"chain", "tarn-in"}, {"rule", "if (dst in 10.1.0.0/16) { accept }"}, {"comment", "tarnwick. uplinks"}},
      {{".id", "*3"}, {"chain", "tarn-in"}, {"rule", "if (dst in 10.1.0.0/16) { reject }"}},
      {{".id", "*4"}, {"chain", "tarn-comm"},
       {"rule", "if (bgp-communities includes 100:200 || bgp-large-communities includes 100:1:2) { accept }"},
       {"comment", "tarn:comm"}},
      {{".id", "*5"}, {"chain", "ops"}, {"rule", "accept"}, {"comment", "set by tarnwick"}},
      {{".id", "*6"}, {"chain", ""}, {"rule", "if (dst in 192.0.2.0/24) { accept }"}},
  });
  // Rule *1 has its own length range, 8 to 24. Rule *2 has none, so both bounds become the prefix
  // length 16. Rule *3 names the same prefix and must not add a second entry, though its action
  // differs. The ops chain stays as a key with an empty list, and the row with an empty chain is
  // skipped.
  EXPECT_EQ(json(ParseMikrotikPrefixEntries(rules.rows)),
            json::parse(R"({"tarn-in":["10.0.0.0/8|8|24","10.1.0.0/16|16|16"],"tarn-comm":[],"ops":[]})"));
  // Rule *4 names two communities, one standard and one large. Both must be found, so the reader
  // cannot stop at the first match.
  EXPECT_EQ(json(ParseMikrotikCommunityMembers(rules.rows)),
            json::parse(R"({"tarn-in":[],"tarn-comm":["100:200","100:1:2"],"ops":[]})"));
  // The comment must begin with the marker: "tarnwick. uplinks" counts, while "set by tarnwick"
  // does not and keeps ops out. Two commented rules of tarn-in give one name.
  EXPECT_THAT(ParseMikrotikPolicyNames(rules.rows), ElementsAre("tarn-in", "tarn-comm"));
}

TEST(InventoryTest, StaticRoutesVrfsMplsIgp) {
  rosapi::Rows v4 = R({
      {{".id", "*1"}, {"dst-address", "0.0.0.0/0"}, {"gateway", "192.0.2.1@main"}, {"routing-table", "main"},
       {"static", "true"}, {"dynamic", "false"}},
      {{".id", "*2"}, {"dst-address", "10.9.0.0/16"}, {"blackhole", ""}, {"routing-table", "cust"}, {"static", "true"}},
      {{".id", "*3"}, {"dst-address", "10.8.0.0/16"}, {"gateway", "ether2"}, {"routing-table", "main"}, {"static", "true"}},
      {{".id", "*4"}, {"dst-address", "10.7.0.1/16"}, {"gateway", "ether2"}, {"static", "true"}},
      {{".id", "*5"}, {"dst-address", "10.6.0.0/16"}, {"gateway", "ether2"}, {"static", "true"}, {"dynamic", "true"}},
  });
  rosapi::Rows v6 = R({{{".id", "*1"}, {"dst-address", "2001:db8::/32"}, {"gateway", "fe80::1%ether1"}, {"static", "true"}}});
  // The "@main" suffix is cut from the gateway, and the table "main", or none at all, reads as an
  // empty vrf. An empty "blackhole" attribute is enough for a discard route. Row *4 has host bits
  // set beyond its /16 and row *5 is dynamic, so both are left out. The cust route is second in
  // the input but last in the result, so input order is not kept.
  EXPECT_EQ(json(mikrotikStaticRoutes(v4.rows, v6.rows)), json::parse(R"([
      {"vrf":"","prefix":"0.0.0.0/0","type":"address","next_hop":"192.0.2.1"},
      {"vrf":"","prefix":"10.8.0.0/16","type":"interface","next_hop":"ether2"},
      {"vrf":"","prefix":"2001:db8::/32","type":"interface","next_hop":"fe80::1%ether1"},
      {"vrf":"cust","prefix":"10.9.0.0/16","type":"discard","next_hop":""}])"));

  rosapi::Rows vrfs = R({{{"name", "main"}, {"builtin", "true"}}, {{"name", "cust"}}, {{"name", "blue"}}, {{"name", "cust"}}});
  // The built-in main row is dropped, the repeated cust appears once, and the names come out
  // sorted.
  EXPECT_THAT(mikrotikVrfNames(vrfs.rows), ElementsAre("blue", "cust"));

  rosapi::Rows mpls_if = R({{{"interface", "ether1"}, {"disabled", "false"}}, {{"interface", "all"}},
                            {{"interface", "ether9"}, {"disabled", "true"}}});
  rosapi::Rows ldp = R({{{"lsr-id", "10.0.0.1"}, {"disabled", "false"}}});
  ObservedMPLS m = mikrotikMPLS(mpls_if.rows, ldp.rows);
  // The entry "all" is not reported as an interface name and the disabled ether9 is ignored, which
  // leaves ether1. The enabled LDP row adds "ldp" to the protocols.
  EXPECT_THAT(m.protocols, ElementsAre("ldp", "mpls"));
  EXPECT_THAT(m.interfaces, ElementsAre("ether1"));

  rosapi::Rows inst = R({{{"name", "default-v2"}, {"version", "2"}}, {{"name", "v3"}, {"version", "3"}},
                         {{"name", "off"}, {"disabled", "true"}}});
  rosapi::Rows areas = R({{{"name", "backbone"}, {"instance", "default-v2"}}, {{"name", "b6"}, {"instance", "v3"}}});
  rosapi::Rows tmpl = R({{{"area", "backbone"}, {"interfaces", "ether2, ether1,all"}}, {{"area", "b6"}, {"interfaces", "ether3"}},
                         {{"area", "backbone"}, {"interfaces", "ether9"}, {"disabled", "true"}}});
  rosapi::Rows isis = R({{{"name", "core"}}});
  rosapi::Rows isis_t = R({{{"instance", "core"}, {"interfaces", "ether4"}}});
  // An OSPF template names an area and the area names the instance, so ether3 reaches v3 through
  // b6; an IS-IS template names its instance directly. Version 3 is reported as "ospfv3". The
  // disabled instance, the disabled template and the entry "all" leave nothing behind, and the
  // interfaces of an instance are sorted.
  EXPECT_EQ(json(mikrotikIGP(inst.rows, areas.rows, tmpl.rows, isis.rows, isis_t.rows)), json::parse(R"([
      {"protocol":"isis","instance":"core","interfaces":["ether4"]},
      {"protocol":"ospf","instance":"default-v2","interfaces":["ether1","ether2"]},
      {"protocol":"ospfv3","instance":"v3","interfaces":["ether3"]}])"));
}

TEST(InterfacesTest, CollectedInterfaces) {
  rosapi::Rows ifs = R({
      {{".id", "*1"}, {"name", "ether1"}, {"type", "ether"}, {"mtu", "1500"}, {"running", "true"}, {"disabled", "false"},
       {"comment", "uplink"}},
      {{".id", "*2"}, {"name", "bond1"}, {"type", "bond"}, {"running", "false"}, {"disabled", "true"}},
      {{".id", "*3"}, {"name", "vlan100"}, {"type", "vlan"}, {"running", "true"}},
      {{".id", "*4"}, {"name", "lo-mgmt"}, {"type", "bridge"}},
      {{".id", "*5"}, {"name", "bond2"}, {"type", "bond"}},
  });
  rosapi::Rows bonds = R({{{"name", "bond1"}, {"slaves", "ether2,ether3"}}, {{"name", "bond2"}, {"slaves", "none"}}});
  rosapi::Rows vlans = R({{{"name", "vlan100"}, {"vlan-id", "100"}, {"interface", "bond1"}}});
  rosapi::Rows v4 = R({{{"address", "192.0.2.1/24"}, {"interface", "ether1"}, {"disabled", "false"}},
                       {{"address", "198.51.100.1/24"}, {"interface", "ether1"}, {"disabled", "true"}}});
  rosapi::Rows v6 = R({{{"address", "2001:db8::1/64"}, {"interface", "vlan100"}}});
  std::vector<DiscoveredInterface> got = buildDiscoveredInterfaces(ifs.rows, bonds.rows, vlans.rows, v4.rows, v6.rows);
  // A missing "disabled" means administratively up, and a missing "running" means operationally
  // down, as bond2 shows. lo-mgmt is a bridge by type but becomes a loopback by its name. Slaves
  // given as "none" yield no members, and the disabled address of ether1 is not listed.
  EXPECT_EQ(json(got), json::parse(R"([
      {"name":"ether1","kind":"physical","description":"uplink","admin_up":true,"oper_up":true,"mtu":1500,"ipv4":["192.0.2.1/24"]},
      {"name":"bond1","kind":"lag","admin_up":false,"oper_up":false,"lag_members":["ether2","ether3"]},
      {"name":"vlan100","kind":"subinterface","admin_up":true,"oper_up":true,"vlan":100,"ipv6":["2001:db8::1/64"],"parent":"bond1"},
      {"name":"lo-mgmt","kind":"loopback","admin_up":true,"oper_up":false},
      {"name":"bond2","kind":"lag","admin_up":true,"oper_up":false}])"));
}

TEST(PullReadersTest, NeighboursTemplatesAndLists) {
  rosapi::Rows conns = R({
      {{".id", "*1"}, {"name", "tarn-p1"}, {"remote.address", "192.0.2.1"}, {"remote.as", "65001"}, {"local.as", "65000"},
       {"template", "tarn-a"}, {"address-families", "ip,ipv6,l2vpn"}, {"input.filter", "in"}, {"output.filter-chain", "out"},
       {"multihop", "yes"}, {"tcp-md5-key", "x"}, {"local.address", "192.0.2.254"}, {"comment", "transit"}},
      {{".id", "*2"}, {"name", "old"}, {"remote-address", "192.0.2.2"}, {"remote-as", "65002"}},
      {{".id", "*3"}, {"name", "nowhere"}},
  });
  std::vector<DiscoveredNeighbor> ns = parseMikrotikNeighbors(conns.rows);
  // The dashed attribute names of the second row work as well as the dotted ones, and the row
  // without an address is skipped. "ip" becomes "ipv4", the unlisted family l2vpn is dropped,
  // multihop "yes" becomes 1, and the MD5 key is reported only as present, without its value.
  EXPECT_EQ(json(ns), json::parse(R"([
      {"peer_ip":"192.0.2.1","peer_asn":65001,"description":"transit","group":"tarn-a","address_families":["ipv4","ipv6"],
       "import_policies":["in"],"export_policies":["out"],"local_address":"192.0.2.254","multihop":1,
       "auth_key_present":true,"local_as":65000},
      {"peer_ip":"192.0.2.2","peer_asn":65002}])"));
  rosapi::Rows tmpl = R({{{"name", "default"}}, {{"name", "tarn-a"}, {"builtin", "false"}, {"local.as", "65000"}},
                         {{"name", "tarn-b"}, {"output.filter", "o"}}});
  // The counts come from the neighbours parsed above: one of them has the group tarn-a and none
  // has tarn-b. The template named default is left out even though it has no "builtin" attribute.
  EXPECT_EQ(json(parseMikrotikTemplates(tmpl.rows, ns)), json::parse(R"([
      {"name":"tarn-a","type":"external","local_as":65000,"neighbor_count":1},
      {"name":"tarn-b","type":"external","export_policies":["o"],"neighbor_count":0}])"));

  rosapi::Rows comm = R({{{"list", "tarn-c"}, {"communities", "65000:1,65000:2,65000:3"}},
                         {{"list", "tarn-c"}, {"communities", "65000:1:2"}}, {{"name", "other"}, {"community", "1:1"}}});
  // Rows with the same list name merge into one community list. A comma-separated value stays one
  // member and is not split. The third row shows that "name" and "community" are read when "list"
  // and "communities" are missing.
  EXPECT_EQ(json(parseMikrotikCommunities(comm.rows)), json::parse(R"([
      {"name":"tarn-c","members":["65000:1,65000:2,65000:3","65000:1:2"],"type":"large"},
      {"name":"other","members":["1:1"],"type":"standard"}])"));

  rosapi::Rows al = R({{{"list", "l"}, {"address", "2001:db8::/32"}}, {{"list", "l"}, {"address", "10.0.0.0/8"}}});
  // A list carries a single family even when its entries mix both; this one, which starts with an
  // IPv6 prefix, is expected as ipv6.
  EXPECT_EQ(json(parseMikrotikPrefixLists(al.rows)),
            json::parse(R"([{"name":"l","family":"ipv6","entries":[{"prefix":"2001:db8::/32"},{"prefix":"10.0.0.0/8"}]}])"));
  // The firewall reader puts "fw-" before the list name, so the same list name read from the two
  // menus does not collide.
  EXPECT_EQ(parseMikrotikFWAddressLists(al.rows)[0].name, "fw-l");
}

TEST(PullReadersTest, FilterRulesAndInterfaces) {
  rosapi::Rows rules = R({
      {{"chain", "A"}, {"rule", "if (dst in 10.0.0.0/8) { accept }"}, {"set-bgp-local-pref", "200"}, {"action", "accept"},
       {"bgp-as-path", "^65001_"}},
      {{"chain", "B"}, {"set-bgp-local-pref", "high"}, {"append-bgp-communities", "65000:9"}},
      {{"chain", "A"}, {"set-bgp-med", "-5"}, {"bgp-as-path", "^65001_"}},
  });
  // Terms are grouped by chain in first-seen order and numbered within the chain, so the third row
  // becomes rule-2 of A. The preference "high" is not a number and is left out rather than
  // reported as 0, while the negative med is kept.
  EXPECT_EQ(json(parseMikrotikFilterRules(rules.rows)), json::parse(R"([
      {"name":"A","terms":[{"name":"rule-1","match":{"rule_text":"if (dst in 10.0.0.0/8) { accept }","as_path":"^65001_"},
                            "action":"accept","set":{"local_preference":200}},
                           {"name":"rule-2","match":{"as_path":"^65001_"},"set":{"med":-5}}]},
      {"name":"B","terms":[{"name":"rule-1","set":{"community_add":"65000:9"}}]}])"));
  // The expression serves as the filter's name, so the two rules that use it give a single filter.
  EXPECT_EQ(json(parseMikrotikASPathFilters(rules.rows)),
            json::parse(R"([{"name":"^65001_","entries":[{"regex":"^65001_"}]}])"));

  rosapi::Rows ifs = R({{{"name", "ether1"}, {"mtu", "1500"}}, {{"name", "lo"}}, {{"name", "ether2"}}, {{"name", "ether3"}}});
  rosapi::Rows v4 = R({{{"address", "192.0.2.1/24"}, {"interface", "ether1"}}, {{"address", "127.0.0.1/8"}, {"interface", "lo"}}});
  rosapi::Rows v6 = R({{{"address", "FE80::1/64"}, {"interface", "ether2"}}, {{"address", "2001:db8::1/64"}, {"interface", "ether1"}}});
  // Only ether1 is expected: lo is left out despite its address, ether2 has just a link-local one
  // (recognised in upper case too), and ether3 has none. Unlike in buildDiscoveredInterfaces, a
  // row without "disabled" reads as administratively down here.
  EXPECT_EQ(json(parseMikrotikInterfaces(ifs.rows, v4.rows, v6.rows)), json::parse(R"([
      {"name":"ether1","admin_up":false,"oper_up":false,"mtu":1500,"ipv4":["192.0.2.1/24"],"ipv6":["2001:db8::1/64"]}])"));
}

}  // namespace
}  // namespace tarnwick::drivers::mikrotik
