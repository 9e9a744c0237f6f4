/*
 * Checks the IOS XE readers against stored router output and small handmade texts. Most results
 * are turned into JSON, so that lists, maps and structs can be compared with literals in one way.
 * Running-configuration readers are addressed by key through readCLI, which serves as the
 * yardstick for the single-pass ConfigReaders as well; the native-YANG ones go through readNative.
 * The hand-written line matchers are held against the RE2 patterns on lines built for odd cases.
 * Show output, operational replies and interface readers follow, with rows and ifaces flattening
 * their structs into arrays.
 */
#include "agent/internal/drivers/iosxe/readers.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/internal/drivers/iosxe/config_readers.h"
#include "agent/internal/drivers/iosxe/internal.h"
#include "agent/testing/helpers.h"

namespace tarnwick::drivers::iosxe {
namespace {

using nlohmann::json;

std::string Testdata(const std::string& name) { return testing::ReadSource("agent/internal/drivers/iosxe/testdata/" + name); }

// Runs the command-line reader that belongs to a key and converts its result to JSON. The keys are
// also the ones under which ConfigReaders stores its values, which lets one loop compare the two.
json readCLI(std::string_view key, std::string_view t) {
  if (key == "policies") return ParseIosXePolicyNames(t);
  if (key == "prefix_lists") return ParseIosXePrefixListNames(t);
  if (key == "prefix_list_entries") return ParseIosXePrefixEntries(t);
  if (key == "communities") return ParseIosXeCommunityNames(t);
  if (key == "community_members") return ParseIosXeCommunityMembers(t);
  if (key == "as_path_sets") return ParseIosXeAsPathNames(t);
  if (key == "as_path_members") return ParseIosXeAsPathMembers(t);
  if (key == "policy_bindings") return ParseIosXePolicyBindings(t);
  if (key == "bgp_groups") return ParseIosXeBgpGroups(t);
  if (key == "bgp_neighbors_configured") return ParseIosXeBgpNeighborsConfigured(t);
  if (key == "session_knobs") return ParseIosXeSessionKnobs(t);
  if (key == "vrfs") return ParseIosXeVRFs(t);
  if (key == "static_routes") return ParseIosXeStaticRoutes(t);
  if (key == "mpls") return ParseIosXeMPLS(t);
  if (key == "igp") return ParseIosXeIGP(t);
  if (key == "firewall") return ParseIosXeFirewall(t);
  // An unknown key fails the test, and the null returned with it differs from the empty lists and
  // objects that readers give for blank text.
  ADD_FAILURE() << key;
  return nullptr;
}

// Holds the same sixteen keys as readCLI. A reader added there but not here would be skipped by
// the single-pass and blank-text tests.
constexpr const char* kKeys[] = {"policies", "prefix_lists", "prefix_list_entries", "communities",
                                 "community_members", "as_path_sets", "as_path_members", "policy_bindings",
                                 "bgp_groups", "bgp_neighbors_configured", "session_knobs", "vrfs",
                                 "static_routes", "mpls", "igp", "firewall"};

// What each reader makes of a whole "show running-config" (testdata/running.cfg): quoted names,
// "!" lines inside interface blocks, VRF address families, masks that are not contiguous, host
// bits, duplicates, large communities and two communities on one line.
TEST(CLIReaders, RunningConfig) {
  struct Case {
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"policies", R"(["RM-IN","RM-OUT","RM-RR"])"},
      {"prefix_lists", R"(["PL-DEFAULT","PL-CUST","PL-BAD","PL6-CUST"])"},
      {"prefix_list_entries", R"({"PL-BAD":["10.0.0.0/8|8|8"],"PL-CUST":["10.1.0.0/16|16|24","10.2.0.0/16|20|24"],"PL-DEFAULT":["0.0.0.0/0|0|0"],"PL6-CUST":["2001:db8::/32|32|48"]})"},
      {"communities", R"(["CL-CUST","CL-NUM","CL-QUOTED","CL-REGEX"])"},
      {"community_members", R"({"'CL-QUOTED'":["65535:65281"],"CL-CUST":["65000:100 65000:200"],"CL-NUM":["65000:100"],"CL-REGEX":["_65000:[0-9]+_"],"LCL-1":["65000:1:2"]})"},
      {"as_path_sets", R"(["10","AP-Q"])"},
      {"as_path_members", R"({"\"AP-Q\"":["_65030$"],"10":["^65020_"]})"},
      {"policy_bindings", R"(["192.0.2.1|import|RM-IN","192.0.2.1|export|RM-OUT","RR|export|RM-RR"])"},
      {"bgp_groups", R"({"EMPTY-GROUP":[],"RR":["10.255.0.2","10.255.0.3"]})"},
      {"bgp_neighbors_configured", R"(["10.255.0.2","10.255.0.3","192.0.2.1","2001:DB8::2"])"},
      {"session_knobs", R"(["192.0.2.1/ipv4|default-originate","2001:DB8::2/ipv6|default-originate","198.51.100.9/ipv6|default-originate"])"},
      {"vrfs", R"(["CUST-A","CUST-B"])"},
      {"static_routes", R"([{"next_hop":"","prefix":"0.0.0.0/0","type":"discard","vrf":""},{"next_hop":"GigabitEthernet1","prefix":"10.8.0.0/16","type":"interface","vrf":""},{"next_hop":"10.0.0.2","prefix":"10.9.0.0/16","type":"address","vrf":""},{"next_hop":"2001:DB8::2","prefix":"2001:db8:100::/48","type":"address","vrf":""},{"next_hop":"192.168.1.1","prefix":"172.16.0.0/12","type":"address","vrf":"CUST-A"},{"next_hop":"","prefix":"::/0","type":"discard","vrf":"CUST-A"}])"},
      {"mpls", R"({"interfaces":["GigabitEthernet1"],"protocols":["ldp","rsvp","segment-routing"]})"},
      {"igp", R"([{"instance":"","interfaces":["GigabitEthernet1"],"protocol":"isis"},{"instance":"CORE","interfaces":["GigabitEthernet3"],"protocol":"isis"},{"instance":"1","interfaces":["GigabitEthernet1","GigabitEthernet3","Loopback0"],"protocol":"ospf"},{"instance":"10","interfaces":["GigabitEthernet3"],"protocol":"ospfv3"}])"},
      {"firewall", R"({"bindings":[{"direction":"in","interface":"GigabitEthernet1","policy":"ACL-IN"},{"direction":"out","interface":"GigabitEthernet1","policy":"ACL-OUT"},{"direction":"in","interface":"GigabitEthernet2","policy":"V6-FILTER"}],"policies":[{"family":"ipv4","name":"ACL-IN"},{"family":"ipv4","name":"ACL-OUT"},{"family":"ipv6","name":"V6-FILTER"}]})"},
  };
  std::string text = Testdata("running.cfg");
  // JSON objects compare without regard to key order while arrays compare element by element, so
  // the order of names and members is checked here and the order of map keys is not.
  for (const Case& c : cases) EXPECT_EQ(readCLI(c.key, text), json::parse(c.expected)) << c.key;
}

// Lines made to hit the corners of the line patterns: optional words that must be given back,
// keywords run on, doubled blanks, missing tokens, a blank or "\v" in odd places, bytes past
// ASCII.
std::string cornerLines() {
  // Some lines trace a single choice in a pattern. In "ip community-list standard permit 65000:1"
  // the optional "standard " is taken first, then given back because no second "permit" follows,
  // so the name is "standard". "neighbor a:b remote-as 1" matches as hex digits, a colon and word
  // characters; "g:1" fails since g is no hex digit, and ":1" since a character must stand before
  // the colon. "ab:x remote-asX" matches, as the pattern sets no word boundary after remote-as.
  // "le 24 ge 9" fails because ge may come only before le.
  std::string text =
      "neighbor 10.0.0.1 remote-as 65000\n"
      "neighbor 2001:db8::1 remote-as 65001\n"
      "neighbor a:b remote-as 1\n"
      "neighbor :1 remote-as 1\n"
      "neighbor abc remote-as 1\n"
      "neighbor 1x_y.z remote-as 1\n"
      "neighbor g:1 remote-as 1\n"
      "neighbor ab:x remote-asX\n"
      "neighbor 10.0.0.1  remote-as 1\n"
      "neighbor G peer-group\n"
      "neighbor G peer-group  \n"
      "neighbor 10.0.0.1 peer-group G\n"
      "neighbor 10.0.0.1 peer-group G H\n"
      "neighbor 10.0.0.1 peer-groupG\n"
      "  neighbor 10.0.0.2 route-map RM in\n"
      "neighbor 10.0.0.2 route-map RM inbound\n"
      "neighbor 10.0.0.2 route-map RM in-x\n"
      "neighbor 10.0.0.2 route-map RM out\n"
      "neighbor 10.0.0.2 route-map RM  in\n"
      "neighbor 10.0.0.2 route-map RM outx\n"
      "neighbor X default-originate\n"
      "neighbor X default-originate-x\n"
      "neighbor X default-originatex\n"
      "neighbor X default-originate route-map D\n"
      "address-family ipv4\n"
      "address-family ipv6 unicast\n"
      "address-family ipv4 unicast vrf A\n"
      "address-family ipv4 multicast\n"
      "address-family ipv6  unicast\n"
      "address-family ipv6 unicast  \n"
      "address-family\n"
      "ip access-list extended ACL-1\n"
      "ip access-list extended ACL-1 x\n"
      "ipv6 access-list V6\n"
      "ip access-list standard S\n"
      "interface Gi1\n"
      "interface Gi1 x\n"
      "interface\n"
      " ip access-group ACL-1 in\n"
      " ip access-group ACL-1 out \n"
      " ip access-group ACL-1 inx\n"
      " ipv6 traffic-filter V6 out\n"
      "ip community-list standard CL permit 65000:1\n"
      "ip community-list standard permit 65000:1\n"
      "ip community-list expanded CL permit _1_ permit x\n"
      "ip community-list CL permit    \n"
      "ip community-list CL permit\n"
      "ip community-list standard \n"
      "ip community-list standard  CL\n"
      "ip community-list 'Q' permit 1:1\n"
      "ip large-community-list standard L permit 1:2:3\n"
      "ip as-path access-list 10 permit ^1_\n"
      "ip as-path access-list 10 permit  \n"
      "ip as-path access-list 10 permit\n"
      "ip as-path access-list \"AP\" deny x\n"
      "ip prefix-list P seq 5 permit 10.0.0.0/8 ge 9 le 24\n"
      "ip prefix-list P seq 5 permit 10.0.0.0/8 le 24 ge 9\n"
      "ip prefix-list P seq 5 permit 10.0.0.0/8 ge 9\n"
      "ip prefix-list P seq 5 permit 10.0.0.0/8 le 9 \n"
      "ip prefix-list P seq 5 permit 10.0.0.0/8 ge x\n"
      "ip prefix-list P seq 5 permit 10.0.0.0/8 ge 1 le 2 x\n"
      "ip prefix-list P seq 5 permit 10.0.0.0/8 ge 5  le 6\n"
      "ip prefix-list P seq x permit 10.0.0.0/8\n"
      "ip prefix-list P permit 10.0.0.0/8\n"
      "ip prefix-list P deny 10.0.0.0/8 ge\n"
      "ip prefix-list P seq 5 permit\n"
      "ipv6 prefix-list P6 seq 5 permit 2001:db8::/32 le 48\n"
      "ip prefix-list P description x\n"
      "ip route 10.0.0.0 255.0.0.0 Null0\n"
      "ip route vrf V 10.0.0.0 255.0.0.0 Gi1 10.1.1.1\n"
      "ip route vrf 10.0.0.0 255.0.0.0 Gi1\n"
      "ip route 10.0.0.0 255.0.0.0 Gi1  10.1.1.1\n"
      "ip route 10.0.0.0 255.0.0.0\n"
      "ip route 10.0.0.0 255.0.0.0 \n"
      "ip route 10.0.0 255.0.0.0 x\n"
      "ip route 1.2.3.4.5 255.0.0.0 x\n"
      "ip route 10.0.0.0 255.0.255.0 x\n"
      "ipv6 route 2001:db8::/32 Null0\n"
      "ipv6 route vrf V 2001:db8::/32 Gi1 2001:db8::1\n"
      "ipv6 route vrf V 2001:db8::/32\n"
      "ipv6 route vrf V\n"
      "ipv6 route x y z w\n"
      "vrf definition A\n"
      "vrf definition \n"
      " vrf definition B\n"
      "route-map RM permit 10\n"
      "route-map \n"
      " route-map RM2 deny 5\n"
      "interface Gi2\n"
      " mpls ip\n"
      " ip ospf 1 area 0\n"
      " ospfv3 2 ipv6 area 0\n"
      " ip router isis CORE\n"
      "!\n"
      "router ospf 1\n"
      "router ospfv3 2\n"
      "router isis CORE\n"
      "mpls ldp router-id Lo0\n"
      "mpls traffic-eng tunnels\n"
      "segment-routing mpls\n"
      "ip route 10.0.0.0 255.0.0.0 Gi1 \xc3\xa9" "\n"
      "neighbor \xc3\xa9" " remote-as 1\n"
      "ip community-list standard C permit \xc3\xa9" " \n";
  // RE2's \s leaves out the vertical tab. A line that begins with one therefore does not match,
  // and in "interface Gi3\v" the tab becomes part of the name. A carriage return does count as
  // white space and stays out of the next hop "Gi1". The last two lines hold bytes that are not
  // valid UTF-8, which neither the dot nor \S accepts.
  for (const char* odd : {"\vneighbor A peer-group\n", "neighbor A peer-group\vB\n", "interface Gi3\v\n",
                          " \tip route 1.1.1.1 255.0.0.0 x\n", "ip route 10.0.0.0 255.0.0.0 Gi1\r\n",
                          "ip community-list C permit \xff\n", "neighbor \xe2\x82 remote-as 1\n"}) {
    text += odd;
  }
  return text;
}

// The hand-written matchers give exactly the patterns' matches and groups.
TEST(CLIReaders, MatchersAgreeWithThePatterns) {
  // The handmade lines bring the rare cases and the stored configuration brings the ordinary ones,
  // so agreement is tested on both.
  const std::string text = cornerLines() + Testdata("running.cfg");
  int matched = 0;
  detail::ForEachLine(text, [&](std::string_view line) {
    // Starts at 1 because id 0 has no pattern. Each line is tried against the whole table,
    // show-output patterns included, so a matcher that accepts a foreign line is noticed too.
    for (int id = 1; id < kPatCount; ++id) {
      Groups fast{}, re{};
      // MatchLine is the hand-written matcher under test, and MatchLineRE2 supplies the reference
      // answer for the same line.
      const bool a = MatchLine(static_cast<PatternID>(id), line, fast);
      const bool b = MatchLineRE2(static_cast<PatternID>(id), line, re);
      // PrintToString escapes control characters and odd bytes, which would otherwise be invisible
      // in a failure message.
      SCOPED_TRACE(::testing::Message() << "pattern " << id << " on " << ::testing::PrintToString(std::string(line)));
      // A failed ASSERT returns from the lambda, not from the test: the remaining patterns are
      // skipped for this line and the next line is still tried.
      ASSERT_EQ(a, b);
      matched += a;
      // Compares capture groups when there is a match and leaves out group 0, the whole match. A
      // group that took no part must be empty on both sides.
      for (size_t i = 1; a && i < re.size(); ++i) EXPECT_EQ(fast[i], re[i]) << "group " << i;
    }
  });
  // Without this the test would also pass if both matchers rejected everything.
  EXPECT_GT(matched, 100);  // the lines do reach the matchers
}

// The one pass hands each reader the lines it reads: what it stores is what each reader gives
// alone, also where the text begins indented and blocks end on odd white space.
TEST(CLIReaders, OnePassStoresWhatEachReaderGives) {
  // The later texts begin with blanks. A single reader trims the whole text first, which takes the
  // indentation off its first line and no other, so a pattern that demands column 0, such as "ip
  // route", can match there. The third text is exactly that case, and the one pass has to reach
  // the same answer.
  for (const std::string& text : {cornerLines() + Testdata("running.cfg"),
                                  "  mpls ldp\n interface Gi9\n ip access-group A in\n" + cornerLines(),
                                  std::string("\n\n ip route 10.0.0.0 255.0.0.0 Null0 \n\t")}) {
    // A fresh object for each text, read once and then given up to Store as an rvalue, so nothing
    // carries over from one text to the next.
    ConfigReaders all;
    all.Read(text);
    DeviceState st;
    std::move(all).Store(st);
    for (const char* key : kKeys) {
      SCOPED_TRACE(key);
      // at throws for a key that was not stored, so a forgotten reader fails the test instead of
      // adding a null.
      EXPECT_EQ(st.observed_config.at(key), readCLI(key, text));
    }
    // Route-map and prefix-list names are stored a second time in fields of their own, which have
    // to agree with the keyed values.
    EXPECT_EQ(json(*st.policy_names), readCLI("policies", text));
    EXPECT_EQ(json(*st.prefix_lists), readCLI("prefix_lists", text));
  }
}

TEST(CLIReaders, BlankTextGivesEmptyValues) {
  for (const char* key : kKeys) {
    json got = readCLI(key, " \n\t\n");
    // The mpls and firewall values are objects with two fixed lists, so with nothing found the
    // object itself is not empty; the two lists inside it are.
    if (std::string_view(key) == "mpls") {
      EXPECT_EQ(got, json::parse(R"({"interfaces":[],"protocols":[]})"));
    } else if (std::string_view(key) == "firewall") {
      EXPECT_EQ(got, json::parse(R"({"bindings":[],"policies":[]})"));
    } else {
      // A JSON null also reports itself as empty, hence the separate check that a reader gave an
      // empty list or map and not null.
      EXPECT_TRUE(got.empty() && !got.is_null()) << key << " " << got.dump();
    }
  }
}

// Names and members written again far from their first line, long lists and names that share a
// long beginning: each kept once, where it was first written (lists) or in byte order.
TEST(CLIReaders, RepeatsFarApart) {
  // The second round repeats the names and members of the first after 40 steps. Just the route-map
  // sequence numbers differ, 0 to 39 and then 100 to 139, so those lines are new while their names
  // are not.
  std::string text;
  std::string members, names;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40; ++i) {
      text += "ip as-path access-list LONG permit _" + std::to_string(i) + "_\n";
      text += "ip as-path access-list SHORT permit _" + std::to_string(i % 3) + "_\n";
      // Names count down from RM-39 to RM-0, so the first-written order cannot be mistaken for a
      // sorted one.
      text += "route-map RM-" + std::to_string(39 - i) + " permit " + std::to_string(round * 100 + i) + "\n";
      // The remainder by 25 leaves 25 distinct interfaces; numbers 0 to 14 come up again within
      // the same round.
      text += "interface GigabitEthernet0/0/" + std::to_string(i % 25) + "\n mpls ip\n!\n";
      // The expected lists are built from the first round alone, since the second must add
      // nothing.
      if (round == 0) {
        members += (i ? ",\"_" : "\"_") + std::to_string(i) + "_\"";
        names += (i ? ",\"RM-" : "\"RM-") + std::to_string(39 - i) + "\"";
      }
    }
  }
  // SHORT receives i % 3 and so cycles through three members 80 times in all, yet keeps just
  // "_0_", "_1_" and "_2_".
  EXPECT_EQ(readCLI("as_path_members", text), json::parse(R"({"LONG":[)" + members + R"(],"SHORT":["_0_","_1_","_2_"]})"));
  EXPECT_EQ(readCLI("policies", text), json::parse("[" + names + "]"));
  json interfaces = readCLI("mpls", text)["interfaces"];
  ASSERT_EQ(interfaces.size(), 25u);
  EXPECT_TRUE(std::is_sorted(interfaces.begin(), interfaces.end())) << interfaces.dump();
  EXPECT_EQ(interfaces[0], "GigabitEthernet0/0/0");
  EXPECT_EQ(interfaces[1], "GigabitEthernet0/0/1");
  // Byte order, not numeric order: "0/0/10" comes directly after "0/0/1" and ahead of "0/0/2".
  EXPECT_EQ(interfaces[2], "GigabitEthernet0/0/10");
}

// Many names of awkward shapes, in a shuffled order and repeated: names that share long
// beginnings of several lengths, that differ only well past their shared beginning, that begin
// other names, and a last one that shares almost nothing with the rest. The sorted lists, the
// lists in first-written order and the members under each name are what plain containers give.
TEST(CLIReaders, ManyNamesInByteOrderAndAsFirstWritten) {
  // Runs once with a modest number of names and once with far more, so that the outcome may not
  // depend on how many a reader has to hold.
  for (int count : {60, 700}) {
    SCOPED_TRACE(count);
    std::vector<std::string> shapes;
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      // Each shape contains its own number, so no two are equal. Number 5 gives "VRF-5", which
      // begins "VRF-53-53" from number 53. Number 2 puts two x after the shared beginning, and
      // number 52 puts none, because 52 is a multiple of 13.
      switch (i % 5) {
        case 0: shapes.push_back("VRF-" + n); break;
        case 1: shapes.push_back("VRF-SHARED-BEGINNING-" + n); break;
        case 2: shapes.push_back("VRF-SHARED-BEGINNING-" + std::string(i % 13, 'x') + "-" + n); break;
        case 3: shapes.push_back("VRF-" + n + "-" + n); break;  // "VRF-3" begins it
        default: shapes.push_back("VRF-SHARED-BEGINNING-" + std::string(12, 'y') + n); break;
      }
    }
    std::vector<std::string> order;
    // The seed is fixed by the count, so a failure shows up again on the next run.
    std::mt19937 rng(static_cast<unsigned>(count));
    for (int round = 0; round < 3; ++round) {
      std::vector<std::string> once = shapes;
      std::shuffle(once.begin(), once.end(), rng);
      // The rounds append the full shuffled list, then half of another shuffle, then a third. For
      // 60 names that makes 60 + 30 + 20 = 110 lines of names, with repeats at irregular
      // distances.
      order.insert(order.end(), once.begin(), once.begin() + static_cast<ptrdiff_t>(once.size() / (round + 1)));
    }
    // Written last but first in byte order, so it must end the policies list and open the vrfs
    // list.
    order.push_back("A");
    std::string text;
    std::set<std::string> sorted;
    std::vector<std::string> first;
    std::map<std::string, std::vector<std::string>> members;
    for (size_t k = 0; k < order.size(); ++k) {
      const std::string& n = order[k];
      // The member depends on the position k and not on the name, so a repeated name may bring a
      // new member or one it already has.
      const std::string member = "_" + std::to_string(k % 7) + "_";
      // The same name goes to three readers at once: vrfs sorts its names, policies keeps them as
      // first written, and as_path_members groups the members below them.
      text += "vrf definition " + n + "\nroute-map " + n + " permit 10\nip as-path access-list " + n + " permit " +
              member + "\n";
      // insert reports whether the name is new, so one call feeds both the sorted reference and
      // the first-written one.
      if (sorted.insert(n).second) first.push_back(n);
      std::vector<std::string>& m = members[n];
      // A plain linear search keeps the reference in first-written order and free of duplicates
      // without relying on the containers under test.
      if (std::find(m.begin(), m.end(), member) == m.end()) m.push_back(member);
    }
    EXPECT_EQ(readCLI("vrfs", text), json(std::vector<std::string>(sorted.begin(), sorted.end())));
    EXPECT_EQ(readCLI("policies", text), json(first));
    EXPECT_EQ(readCLI("as_path_members", text), json(members));
  }
}

TEST(CLIReaders, MaskAndNextHop) {
  struct Case {
    const char* mask;
    int len;
  };
  for (Case c : {Case{"255.255.255.0", 24}, Case{"0.0.0.0", 0}, Case{"255.255.255.255", 32}, Case{"255.0.255.0", -1},
                 Case{"::ffff:255.255.255.0", -1}, Case{"ffff::", -1}, Case{"", -1}, Case{"255.255.256.0", -1}}) {
    EXPECT_EQ(xeMaskToLen(c.mask), c.len) << c.mask;
  }
  // Null0 is recognised in capitals too and its name is dropped. Interface names and addresses
  // come back exactly as written, upper case included.
  EXPECT_EQ(xeClassify("NULL0"), (std::pair<std::string, std::string>{"discard", ""}));
  EXPECT_EQ(xeClassify("Tunnel1"), (std::pair<std::string, std::string>{"interface", "Tunnel1"}));
  EXPECT_EQ(xeClassify("2001:DB8::1"), (std::pair<std::string, std::string>{"address", "2001:DB8::1"}));
}


// An absent result becomes JSON null, which keeps "not a NETCONF reply" apart from "a reply with
// nothing in it". A key other than the three tested first selects the general configuration
// reader, whose nine fields appear under the names that readCLI uses.
json readNative(std::string_view key, std::string_view t) {
  auto opt = [](const auto& o) { return o ? json(*o) : json(nullptr); };
  if (key == "static_routes") return opt(ParseIosXeNativeStaticRoutes(t));
  if (key == "mpls") return opt(ParseIosXeNativeMPLS(t));
  if (key == "igp") return opt(ParseIosXeNativeIGP(t));
  std::optional<NativeObserved> n = ParseIosXeNativeConfig(t);
  if (!n) return nullptr;
  return json{{"policies", n->PolicyNames},       {"prefix_lists", n->PrefixLists},
              {"prefix_list_entries", n->PrefixListEntries}, {"communities", n->Communities},
              {"community_members", n->CommunityMembers},   {"as_path_sets", n->AsPathSets},
              {"as_path_members", n->AsPathMembers},        {"policy_bindings", n->PolicyBindings},
              {"vrfs", n->Vrfs}};
}

// The native-YANG reply (testdata/native.xml): lists named twice, both prefix-list entry forms,
// entries without a parsable prefix, bindings without a direction, two next hops, a mask that is
// not contiguous, the routing-instance tree with special next hops, an "mpls" before the
// interface's name, "ospf" without an id.
TEST(NativeReaders, RunningConfig) {
  struct Case {
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"config", R"({"as_path_members":{"10":["^65020_"]},"as_path_sets":["10"],"communities":["CL-CUST","CL-REGEX"],"community_members":{"CL-CUST":["65000:100","65000:200","65535:65281"],"CL-REGEX":["_65000:[0-9]+_ & more"]},"policies":["RM-IN","RM-OUT"],"policy_bindings":["192.0.2.1|export|RM-OUT","192.0.2.1|import|RM-IN","2001:db8::2||RM-IN"],"prefix_list_entries":{"PL-CUST":["10.1.0.0/16|16|24","10.2.0.0/16|20|24"],"PL-EMPTY":[],"PL6-CUST":["2001:db8::/32|32|48"]},"prefix_lists":["PL-CUST","PL-EMPTY","PL6-CUST"],"vrfs":["CUST-A","CUST-B"]})"},
      {"static_routes", R"([{"next_hop":"","prefix":"0.0.0.0/0","type":"discard","vrf":""},{"next_hop":"10.0.0.2","prefix":"10.9.0.0/16","type":"address","vrf":""},{"next_hop":"GigabitEthernet1","prefix":"10.9.0.0/16","type":"interface","vrf":""},{"next_hop":"","prefix":"192.0.2.0/24","type":"discard","vrf":""},{"next_hop":"10.0.0.2","prefix":"198.51.100.0/24","type":"address","vrf":""},{"next_hop":"2001:DB8::2","prefix":"2001:db8:100::/48","type":"address","vrf":""},{"next_hop":"192.168.1.1","prefix":"172.16.0.0/12","type":"address","vrf":"CUST-A"},{"next_hop":"","prefix":"2001:db8:9::/48","type":"reject","vrf":"CUST-B"}])"},
      {"mpls", R"({"interfaces":["GigabitEthernet1"],"protocols":["ldp","rsvp"]})"},
      {"igp", R"([{"instance":"CORE","interfaces":[],"protocol":"isis"},{"instance":"","interfaces":[],"protocol":"ospf"},{"instance":"1","interfaces":[],"protocol":"ospf"}])"},
  };
  std::string text = Testdata("native.xml");
  for (const Case& c : cases) EXPECT_EQ(readNative(c.key, text), json::parse(c.expected)) << c.key;
}

TEST(NativeReaders, NotNetconfOrCutShort) {
  for (const char* key : {"config", "static_routes", "mpls", "igp"}) {
    // Markup alone is not enough: "<data/>" begins with neither "<?xml" nor "<rpc-reply", so it
    // counts as absent just like blank or plain text.
    for (const char* text : {"", "  \n", "<data/>", "Building configuration..."}) {
      EXPECT_TRUE(readNative(key, text).is_null()) << key << " " << text;
    }
  }
  // A fault part way through: what came before counts, finished as for a whole reply; the
  // entry whose seq never closed gives no key.
  const char* cut = R"(<rpc-reply><data><native><ip><prefix-list>
      <prefixes><name>PL-B</name><seq><no>5</no><action>permit</action><ip>10.0.0.0/8</ip></seq></prefixes>
      <prefixes><name>PL-A</name><seq><no>5</no><action>permit</action><ip>10.1.0.0/16</ip></bogus></seq>)";
  EXPECT_EQ(readNative("config", cut)["prefix_list_entries"], json::parse(R"({"PL-B":["10.0.0.0/8|8|8"]})"));
  // The names are sorted even after a fault: PL-B was written first and still comes second.
  EXPECT_EQ(readNative("config", cut)["prefix_lists"], json::parse(R"(["PL-A","PL-B"])"));
  // A well-formed reply without data is present with empty fields, not absent.
  EXPECT_EQ(readNative("config", "<rpc-reply><data/></rpc-reply>"),
            json::parse(R"({"policies":[],"prefix_lists":[],"prefix_list_entries":{},"communities":[],
              "community_members":{},"as_path_sets":[],"as_path_members":{},"policy_bindings":[],"vrfs":[]})"));
}

// Flattens each neighbour into an array: address, state, AS number, received, advertised, uptime
// text, uptime seconds, VRF. The expected rows below depend on this order.
json rows(const std::vector<BGPNeighborState>& v) {
  json out = json::array();
  for (const BGPNeighborState& n : v) {
    out.push_back({n.peer_ip, n.state, n.asn, n.received_prefixes, n.advertised_prefixes, n.uptime, n.uptime_seconds, n.vrf});
  }
  return out;
}

// A summary as the router prints it: two-word states, "never", and an IPv6 neighbour whose
// address is longer than its column, wrapped onto a line of its own.
TEST(ShowReaders, BGPSummary) {
  // The VRF argument is copied into each row. "1d04h" is 86400 + 4 * 3600 = 100800 seconds, and
  // "never" becomes an empty text with 0 seconds. The advertised count stays 0, as the summary
  // table prints received prefixes only.
  EXPECT_EQ(rows(parseIOSXEBGPSummary(Testdata("bgp_summary.txt"), "CUST-A")), json::parse(R"j([
    ["10.255.0.2","Established","65000",12,0,"1d04h",100800,"CUST-A"],
    ["10.255.0.3","Idle (Admin)","65000",0,0,"",0,"CUST-A"],
    ["192.0.2.1","Active","65020",0,0,"01:02:03",3723,"CUST-A"],
    ["2001:db8:ffff:1234:5678:9abc:def0:1","Established","65010",7,0,"3d04h",273600,"CUST-A"],
    ["198.51.100.7","Idle (PfxCt)","65030",0,0,"00:00:12",12,"CUST-A"]])j"));
  EXPECT_TRUE(parseIOSXEBGPSummary("10.0.0.1 4 65000 1 1 1 0 0 never Idle\n", "").empty());  // no header
}

TEST(ShowReaders, Uptime) {
  struct Case {
    const char* text;
    int64_t seconds;
  };
  // Years count 365 days: "1y2w" is 31536000 + 1209600 = 32745600. A part that cannot be read adds
  // nothing and the rest still counts, so "1:x:3" is 3600 + 3 and "2w3x4d" is two weeks and four
  // days. A bare "5" has neither a unit nor a colon and gives 0.
  for (Case c : {Case{"01:02:03", 3723}, Case{"1y2w", 32745600}, Case{"3d04h", 273600}, Case{"5", 0},
                 Case{"never", 0}, Case{"", 0}, Case{"1:x:3", 3603}, Case{"2w3x4d", 1555200}}) {
    EXPECT_EQ(parseIOSXEUptimeSeconds(c.text), c.seconds) << c.text;
  }
}

TEST(ShowReaders, VRFList) {
  auto run = [](const char* out) {
    return [out](std::string_view cmd) -> base::Result<std::string> {
      EXPECT_EQ(cmd, "show vrf brief");
      return std::string(out);
    };
  };
  // The header row and the line that begins with a percent sign give no name, and CUST-A is listed
  // once although it appears again after that line.
  EXPECT_EQ(listIOSXEVRFs(run("  Name              Default RD            Protocols   Interfaces\n"
                              "  CUST-A            65000:1               ipv4        Gi2\n"
                              "  CUST-B            65000:2               ipv4,ipv6   Gi3\n"
                              "                                                      Gi4\n"
                              "% Some VRFs are hidden\n  CUST-A   65000:1  ipv4\n")),
            (std::vector<std::string>{"CUST-A", "CUST-B", "Gi4"}));
  // A failed command gives an empty list; the error itself does not come through this function.
  EXPECT_TRUE(listIOSXEVRFs([](std::string_view) -> base::Result<std::string> {
                return std::unexpected(base::Errorf("closed"));
              }).empty());
}

TEST(ShowReaders, NeighborPrefixCounts) {
  auto got = parseIOSXEAllNeighborsPrefixes(Testdata("neighbors.txt") + "\n" +
                                            "BGP neighbor is 10.255.0.2,  remote AS 65000\n    Prefixes Current: 1 1\n");
  // The pair is received, then advertised, the reverse of the columns in the "Prefixes Current"
  // line. The section appended above adds 1 to each, so the stored file accounts for 14 and 6.
  EXPECT_EQ(got["10.255.0.2"], (std::pair<int64_t, int64_t>{15, 7}));  // three sections summed
  EXPECT_EQ(got["192.0.2.1"], (std::pair<int64_t, int64_t>{0, 0}));
}

TEST(ShowReaders, NeighborDetail) {
  auto d = ParseIOSXENeighborDetail(Testdata("neighbors.txt"), "10.255.0.2");
  // Stops the test before the result is dereferenced, which an error result would not allow.
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->peer_asn, "65000");
  EXPECT_EQ(d->peer_description, "rr-1 core");
  EXPECT_EQ(d->peer_router_id, "10.255.0.2");
  EXPECT_EQ(d->state, "Established");
  EXPECT_EQ(d->uptime, "1d04h");
  EXPECT_EQ(d->hold_time_negotiated, 90);
  EXPECT_EQ(d->keepalive_negotiated, 30);
  EXPECT_EQ(d->capabilities, (StringList{"route-refresh", "four-octets-asn", "address-family-ipv4-unicast"}));
  // VPNv4 has no counts; the next neighbour's section is read too, as the output stands.
  ASSERT_EQ(d->address_families.size(), 3u);
  EXPECT_EQ(d->address_families[0], (BGPNeighborAF{.family = "ipv4-unicast", .accepted = 12, .advertised = 5}));
  EXPECT_EQ(d->address_families[1].family, "ipv4 multicast");

  // The output writes the address in capitals and the query in lower case, and they still count as
  // the same peer. The state line has no "up for" part, so the longer established pattern cannot
  // match it and the plain state pattern is needed.
  auto active = ParseIOSXENeighborDetail("BGP neighbor is 2001:DB8::2,  remote AS 65010\n  BGP state = Idle\n", "2001:db8::2");
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->state, "Idle");
  struct Case {
    const char* text;
    const char* peer;
    const char* error;
  };
  // Two failures with texts of their own: no neighbour line at all, and a neighbour line for a
  // different peer. Apart from case, addresses are compared as text, so "2001:db8:0::2" is not
  // taken for "2001:db8::2" although both spell one address.
  for (Case c : {Case{"% No such neighbor\n", "10.0.0.9", "unsupported: GetNeighborDetail (peer not present) is not implemented for platform iosxe"},
                 Case{"BGP neighbor is 2001:db8:0::2,  remote AS 1\n", "2001:db8::2", "unsupported: GetNeighborDetail (peer mismatch) is not implemented for platform iosxe"}}) {
    auto r = ParseIOSXENeighborDetail(c.text, c.peer);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(ShowReaders, Routes) {
  const char* text =
      "BGP table version is 42, local router ID is 10.255.0.1\n"
      "Status codes: s suppressed, d damped, h history, * valid, > best, i - internal,\n"
      "     Network          Next Hop            Metric LocPrf Weight Path\n"
      " *>   10.1.0.0/16      192.0.2.1                0             0 65020 i\n"
      " *                     192.0.2.9                0             0 65021 i\n"
      " *>i  10.1.0.0/16      10.255.0.2               0    100      0 i\n"
      " r>   10.3.0.0/16      192.0.2.1                0             0 65020 i\n"
      "\t*>  10.4.0.0/16      192.0.2.1\n"
      " *>   2001:DB8:1::/48\n"
      "                       2001:DB8::2              0             0 65010 i\n"
      "Total number of prefixes 3\n";
  EXPECT_EQ(ParseIOSXEAdvertisedRoutes(text), (std::vector<std::string>{"10.1.0.0/16", "2001:DB8:1::/48"}));
}

TEST(ShowReaders, OperReplies) {
  const char* bgp = R"(<rpc-reply message-id="100"><data><bgp-state-data xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-bgp-oper">
    <neighbors><neighbor><afi-safi>ipv4-unicast</afi-safi><vrf-name>default</vrf-name><neighbor-id>10.255.0.2</neighbor-id>
      <up-time>1w2d</up-time><session-state>fsm-established</session-state>
      <prefix-activity><sent><current-prefixes>5</current-prefixes></sent><received><current-prefixes>12</current-prefixes></received></prefix-activity></neighbor>
    <neighbor><afi-safi>vpnv4-unicast</afi-safi><vrf-name>default</vrf-name><neighbor-id>10.255.0.2</neighbor-id></neighbor>
    <neighbor><afi-safi>ipv6-unicast</afi-safi><vrf-name>CUST-A</vrf-name><neighbor-id>2001:DB8::2</neighbor-id>
      <up-time>never</up-time><session-state>fsm-weird</session-state></neighbor></neighbors>
    <address-families><address-family><afi-safi>ipv4-unicast</afi-safi><vrf-name>default</vrf-name>
      <bgp-neighbor-summaries><bgp-neighbor-summary><id>10.255.0.2</id><as>65000</as></bgp-neighbor-summary>
      <bgp-neighbor-summary><id>2001:db8::2</id><as>65010</as></bgp-neighbor-summary></bgp-neighbor-summaries></address-family></address-families>
    </bgp-state-data></data></rpc-reply>)";
  // The AS numbers come from the summaries further down the reply and are matched to neighbours by
  // id without regard to case. The vpnv4 neighbour is dropped, the VRF "default" becomes an empty
  // name, and "fsm-weird" passes through unchanged. "1w2d" is 604800 + 172800 = 777600 seconds.
  EXPECT_EQ(rows(parseXEBGPOper(bgp)), json::parse(R"j([["10.255.0.2","Established","65000",12,5,"1w2d",777600,""],
    ["2001:db8::2","fsm-weird","65010",0,0,"",0,"CUST-A"]])j"));
  EXPECT_TRUE(parseXEBGPOper("<rpc-reply><data/></rpc-reply>").empty());
}

// Flattens each interface into an array: name, kind, description, admin and oper state, MTU, VLAN,
// IPv4, IPv6, parent, LAG members, VRF. The expected rows below follow this order.
json ifaces(const std::vector<DiscoveredInterface>& v) {
  json out = json::array();
  for (const DiscoveredInterface& i : v) {
    out.push_back({i.name, i.kind, i.description, i.admin_up, i.oper_up, i.mtu, i.vlan, i.ipv4, i.ipv6, i.parent,
                   i.lag_members, i.vrf});
  }
  return out;
}

TEST(InterfaceReaders, ShowOutputs) {
  // Three outputs are merged into one list of interfaces. For "GigabitEthernet1/0/3.100" the part
  // after the dot gives VLAN 100 and the part before it the parent. LAG members appear in the
  // short lower-case form, such as "gi1/0/1", and the MTU stays 0 for the whole list.
  EXPECT_EQ(ifaces(parseIOSXEInterfaces(Testdata("ip_int_brief.txt"), Testdata("int_description.txt"),
                                        Testdata("etherchannel.txt"))),
            json::parse(R"j([
    ["GigabitEthernet0/0","mgmt","mgmt - oob",true,true,0,0,["192.168.255.1"],[],"",[],""],
    ["GigabitEthernet1/0/1","physical","to sw2 Te1/1",true,true,0,0,[],[],"",[],""],
    ["GigabitEthernet1/0/2","physical","",true,false,0,0,[],[],"",[],""],
    ["GigabitEthernet1/0/3.100","subinterface","",false,false,0,100,["10.10.100.1"],[],"GigabitEthernet1/0/3",[],""],
    ["Port-channel1","lag","lag to sw2",true,true,0,0,["10.0.0.1"],[],"",["gi1/0/1","gi1/0/2"],""],
    ["Loopback0","loopback","",true,true,0,0,["10.255.0.1"],[],"",[],""],
    ["Vlan10","other","",true,false,0,0,["10.20.0.1"],[],"",[],""]])j"));
  EXPECT_EQ(*parseIOSXEEtherChannel(Testdata("etherchannel.txt")),
            (MemberMap{{"po1", {"gi1/0/1", "gi1/0/2"}}, {"po2", {"te1/1/1", "te1/1/2"}}}));
  // Blank input gives an absent result, which differs from the present but empty map expected at
  // the end of this test for output without descriptions.
  EXPECT_FALSE(parseIOSXEDescriptions(" \n").has_value());
  EXPECT_FALSE(parseIOSXEEtherChannel("").has_value());
  // The description column at 55 and a line of 40 characters: no description.
  std::string header = std::string(55, ' ');
  // Overwrites the first nine blanks and keeps the length at 55, so the word Description starts at
  // column 55. The data line is 7 + 33 = 40 characters long and ends before that column, so
  // cutting at the header's position must not run past its end.
  header.replace(0, 9, "Interface");
  EXPECT_TRUE(parseIOSXEDescriptions(header + "Description\nGi1/0/1" + std::string(33, ' ') + "\n")->empty());
}

TEST(InterfaceReaders, KindsAndNames) {
  struct Case {
    const char* name;
    const char* kind;
    const char* shortname;
  };
  // The kind depends on more than the type word: port 0/0 is management where 0/1 is physical, and
  // a dot makes "Port-channel1.5" a subinterface rather than a lag. Known type words shrink to a
  // short prefix, as "TenGigabitEthernet1/1" to "te1/1", while "Serial0/1" is merely put in lower
  // case.
  for (Case c : {Case{"LO0", "loopback", "lo0"}, Case{"Vlan10", "other", "vl10"}, Case{"GigabitEthernet0/0", "mgmt", "gi0/0"},
                 Case{"GigabitEthernet0/1", "physical", "gi0/1"}, Case{"TenGigabitEthernet1/1", "physical", "te1/1"},
                 Case{"Tunnel0", "other", "tu0"}, Case{"Port-channel1.5", "subinterface", "po1.5"},
                 Case{"Serial0/1", "other", "serial0/1"}, Case{"Management1", "mgmt", "mgmt1"}}) {
    EXPECT_EQ(iosxeIfKind(c.name), c.kind) << c.name;
    EXPECT_EQ(normalizeIOSXEIfName(c.name), c.shortname) << c.name;
  }
}

TEST(InterfaceReaders, Operational) {
  const char* reply = R"(<rpc-reply><data><interfaces xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-interfaces-oper">
    <interface><name>GigabitEthernet1.20</name><admin-status>if-state-up</admin-status><oper-status>if-oper-state-ready</oper-status>
      <description> core </description><mtu>9000</mtu><vrf>CUST-A</vrf><ipv4>10.0.0.1</ipv4><ipv4-subnet-mask>255.255.255.0</ipv4-subnet-mask>
      <ipv6-addrs>FE80::1/64</ipv6-addrs><ipv6-addrs>2001:db8::1/64</ipv6-addrs><ipv6-addrs>junk</ipv6-addrs></interface>
    <interface><name>Gi2</name><admin-status>if-state-down</admin-status><ipv4>10.0.1.1</ipv4><ipv4-subnet-mask>255.0.255.0</ipv4-subnet-mask></interface>
    <interface><name>Gi3</name><ipv4>0.0.0.0</ipv4></interface><interface><name> </name></interface>
    </interfaces></data></rpc-reply>)";
  // The second value tells whether the container was in the reply at all, whatever it held. An
  // empty container at the end of this test gives true, a reply without one false.
  auto [got, found] = parseXEIfOper(reply);
  EXPECT_TRUE(found);
  EXPECT_EQ(ifaces(got), json::parse(R"j([
    ["GigabitEthernet1.20","subinterface","core",true,true,9000,20,["10.0.0.1/24"],["2001:db8::1/64","junk"],"GigabitEthernet1",[],"CUST-A"],
    ["Gi2","other","",false,false,0,0,["10.0.1.1"],[],"",[],""],
    ["Gi3","other","",false,false,0,0,[],[],"",[],""]])j"));
  EXPECT_FALSE(parseXEIfOper("<rpc-reply><data/></rpc-reply>").second);
  EXPECT_TRUE(parseXEIfOper("<rpc-reply><data><interfaces/></data></rpc-reply>").second);
}

TEST(InterfaceReaders, NativeChannelMembers) {
  std::vector<DiscoveredInterface> got{{.name = "Port-channel1"}, {.name = "Port-channel9"}, {.name = "GigabitEthernet1"}};
  // A member known beforehand, there to show that the configuration's members replace the list and
  // are not appended to it.
  got[0].lag_members = {"gi9"};
  enrichXEInterfacesFromNativeConfig(got, Testdata("native.xml"));
  // Members found in the configuration carry full interface names, unlike the short ones read from
  // the EtherChannel output.
  EXPECT_EQ(got[0].lag_members, (StringList{"GigabitEthernet1", "GigabitEthernet2"}));
  EXPECT_TRUE(got[1].lag_members.empty());  // a port-channel in a group is no member
}

}  // namespace
}  // namespace tarnwick::drivers::iosxe
