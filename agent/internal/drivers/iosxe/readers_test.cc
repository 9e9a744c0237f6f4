#include "agent/internal/drivers/iosxe/readers.h"

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/testing/helpers.h"

namespace tarnwick::drivers::iosxe {
namespace {

using nlohmann::json;

std::string Testdata(const std::string& name) { return testing::ReadSource("agent/internal/drivers/iosxe/testdata/" + name); }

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
  ADD_FAILURE() << key;
  return nullptr;
}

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
  for (const Case& c : cases) EXPECT_EQ(readCLI(c.key, text), json::parse(c.expected)) << c.key;
}

TEST(CLIReaders, BlankTextGivesEmptyValues) {
  for (const char* key : kKeys) {
    json got = readCLI(key, " \n\t\n");
    if (std::string_view(key) == "mpls") {
      EXPECT_EQ(got, json::parse(R"({"interfaces":[],"protocols":[]})"));
    } else if (std::string_view(key) == "firewall") {
      EXPECT_EQ(got, json::parse(R"({"bindings":[],"policies":[]})"));
    } else {
      EXPECT_TRUE(got.empty() && !got.is_null()) << key << " " << got.dump();
    }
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
  EXPECT_EQ(xeClassify("NULL0"), (std::pair<std::string, std::string>{"discard", ""}));
  EXPECT_EQ(xeClassify("Tunnel1"), (std::pair<std::string, std::string>{"interface", "Tunnel1"}));
  EXPECT_EQ(xeClassify("2001:DB8::1"), (std::pair<std::string, std::string>{"address", "2001:DB8::1"}));
}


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
  EXPECT_EQ(readNative("config", cut)["prefix_lists"], json::parse(R"(["PL-A","PL-B"])"));
  EXPECT_EQ(readNative("config", "<rpc-reply><data/></rpc-reply>"),
            json::parse(R"({"policies":[],"prefix_lists":[],"prefix_list_entries":{},"communities":[],
              "community_members":{},"as_path_sets":[],"as_path_members":{},"policy_bindings":[],"vrfs":[]})"));
}

}  // namespace
}  // namespace tarnwick::drivers::iosxe
