/*
 * Pins down how replies turn into device state, and above all how far a bad member's damage
 * spreads. The small tables call the text helpers directly. The larger tests put handwritten JSON
 * into one or two replies of a fresh StateReplies, run fillState on a fresh DeviceState and
 * compare which results are present. A result that fails to decode is expected to be absent while
 * its neighbours from the same reply stay, so each case breaks one member and lists the survivors.
 */
#include <gtest/gtest.h>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/srlinux/internal.h"

namespace tarnwick::drivers::srlinux {
namespace {

// Known states are matched whatever their letter case and with or without the dash; a state that
// is not known, such as "down", comes back unchanged.
TEST(SessionState, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"established", "Established"}, {"OPEN-CONFIRM", "OpenConfirm"}, {"opensent", "OpenSent"},
      {"open-sent", "OpenSent"},      {"Idle", "Idle"},                {"down", "down"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeSRLSessionState(in), want) << in;
}

// The time may have a space before it and a remark in brackets after it. One hour and five seconds
// make 3600 + 5 = 3605, while the label stops at minutes. A moment that is now, in the future or
// unreadable gives zero and an empty label, never a negative count.
TEST(Uptime, Table) {
  auto now = std::chrono::system_clock::now();
  std::string hour_ago = base::FormatRFC3339(now - std::chrono::hours(1) - std::chrono::seconds(5), true);
  EXPECT_EQ(srlUptime(" " + hour_ago + " (1 hour ago)"), (std::pair<int64_t, std::string>{3605, "1h0m"}));
  EXPECT_EQ(srlUptime(base::FormatRFC3339(now, true)), (std::pair<int64_t, std::string>{0, ""}));
  EXPECT_EQ(srlUptime(base::FormatRFC3339(now + std::chrono::hours(1), true)), (std::pair<int64_t, std::string>{0, ""}));
  EXPECT_EQ(srlUptime("never"), (std::pair<int64_t, std::string>{0, ""}));
}

TEST(Numbers, Table) {
  EXPECT_EQ(srlCount("12"), 12);
  // A fraction is not cut down to 1 but counts as no number at all.
  EXPECT_EQ(srlCount("1.5"), 0);
  EXPECT_EQ(srlCount(""), 0);
  // The largest 64-bit value must survive exactly, which a detour through a double would not
  // allow.
  EXPECT_EQ(numOrZero("9223372036854775807"), 9223372036854775807);
  EXPECT_EQ(numOrZero("x"), 0);
  EXPECT_EQ(parseMaskLengthRange(" 8 .. 24 "), (std::pair<int64_t, int64_t>{8, 24}));
  EXPECT_EQ(parseMaskLengthRange("exact"), (std::pair<int64_t, int64_t>{0, 0}));
  // One bad end voids the whole range; the readable 8 is not kept.
  EXPECT_EQ(parseMaskLengthRange("8..x"), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(identityValue(" srl_nokia-common:ipv4-unicast "), "ipv4-unicast");
  EXPECT_EQ(srlIfaceKind("irb0"), "other");
  EXPECT_EQ(srlIfaceKind("ethernet-1/1"), "physical");
}

// Strict decoding: a member of the wrong type fails only the shape that reads it.
TEST(BGPReply, ShapesDecodeApart) {
  struct Case {
    const char* name;
    const char* reply;
    bool neighbors;
    bool bindings;
    const char* reason;
  };
  // The number in quotes is accepted, since 64-bit values may come that way. A numeric router-id
  // costs only the bindings, because the neighbor list doesn't read it. Both results read the
  // neighbor list and peer-as, so a fault there takes both.
  const Case cases[] = {
      {"peer-as as string", R"({"srl_nokia-bgp:neighbor":[{"peer-address":"a","peer-as":"65001"}]})", true, true, ""},
      {"router-id of wrong type", R"({"router-id":5,"neighbor":[{"peer-address":"a"}]})", true, false, ""},
      {"neighbor not a list", R"({"neighbor":{"peer-address":"a"}})", false, false, "response could not be parsed"},
      {"peer-as not a number", R"({"neighbor":[{"peer-address":"a","peer-as":"x"}]})", false, false,
       "response could not be parsed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceState st;
    StateReplies r;
    r.bgp.json = c.reply;
    // Valid JSON with the wrong root type. It is the same in every case, so the two routing policy
    // errors below must appear however the BGP reply fares.
    r.routing_policy.json = "[]";
    fillState(st, r);
    EXPECT_EQ(st.bgp_neighbors.has_value(), c.neighbors);
    EXPECT_EQ(st.observed_config.contains("policy_bindings"), c.bindings);
    auto it = st.domain_errors.find("bgp_neighbors");
    // A missing entry is compared as an empty reason, so the good cases also prove that no error
    // was recorded.
    EXPECT_EQ(it == st.domain_errors.end() ? "" : it->second, c.reason);
    EXPECT_EQ(st.domain_errors.at("policy_names"), "response could not be parsed");
    EXPECT_EQ(st.domain_errors.at("prefix_lists"), "response could not be parsed");
  }
}

// One read of the network-instance reply feeds four results; a member of the wrong type fails
// only the results that read it, and a reply that is not JSON fails them all.
TEST(NetworkInstanceReply, PartsDecodeApart) {
  // A fragment without outer braces: the pieces here are joined by commas inside one
  // network-instance entry. Some names carry a module prefix and some don't, and both forms must
  // be read.
  const std::string good_protocols =
      R"("protocols":{"srl_nokia-ldp:ldp":{"discovery":{"interfaces":{"interface":[{"name":"e1.0"}]}}},)"
      R"("srl_nokia-ospf:ospf":{"instance":[{"name":"main","area":[{"interface":[{"interface-name":"e1.0"}]}]}]}})";
  const std::string good_static =
      R"("next-hop-groups":{"group":[{"name":"G","nexthop":[{"ip-address":"192.0.2.1"}]}]},)"
      R"("static-routes":{"route":[{"prefix":"10.0.0.0/8","next-hop-group":"G"}]})";
  // Each argument is one or more complete members, so a case can swap a single part and leave the
  // others good.
  auto reply = [&](std::string type, std::string statics, std::string protocols) {
    return R"({"srl_nokia-network-instance:network-instance":[{"name":"blue",)" + type + "," + statics + "," +
           protocols + "}]}";
  };
  const std::string type = R"("type":"srl_nokia-network-instance:ip-vrf")";
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> present;
  };
  // Losses follow who reads the member: a bad type costs only vrfs and a bad ldp only mpls, but
  // protocols as a string costs both igp and mpls. The name feeds all four results. In the last
  // case the comma comes after a complete root value, so everything already read must still be
  // thrown away.
  const Case cases[] = {
      {"all good", reply(type, good_static, good_protocols), {"igp", "mpls", "static_routes", "vrfs"}},
      {"type a number", reply(R"("type":5)", good_static, good_protocols), {"igp", "mpls", "static_routes"}},
      {"next hop an object", reply(type, R"("next-hop-groups":{"group":[{"nexthop":[{"ip-address":{}}]}]})", good_protocols),
       {"igp", "mpls", "vrfs"}},
      {"ldp a list", reply(type, good_static, R"("protocols":{"ldp":[]})"), {"igp", "static_routes", "vrfs"}},
      {"ospf interface a number", reply(type, good_static, R"("protocols":{"ospf":{"instance":[{"area":[{"interface":[7]}]}]}})"),
       {"mpls", "static_routes", "vrfs"}},
      {"protocols a string", reply(type, good_static, R"("protocols":"x")"), {"static_routes", "vrfs"}},
      {"name a number", R"({"network-instance":[{"name":1,"type":"ip-vrf"}]})", {}},
      {"not JSON", reply(type, good_static, good_protocols) + ",", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceState st;
    StateReplies r;
    r.network_instance.json = c.reply;
    fillState(st, r);
    std::vector<std::string> got;
    // Collected in the same order as the expected lists are written, since the vectors are
    // compared position by position.
    for (const char* k : {"igp", "mpls", "static_routes", "vrfs"}) {
      if (st.observed_config.contains(k)) got.push_back(k);
    }
    EXPECT_EQ(got, c.present);
  }
  // The table checks presence only; the good reply is run once more to check what the results
  // contain.
  DeviceState st;
  StateReplies r;
  r.network_instance.json = cases[0].reply;
  fillState(st, r);
  EXPECT_EQ(st.observed_config.at("vrfs"), nlohmann::json::parse(R"(["blue"])"));
  EXPECT_EQ(st.observed_config.at("static_routes").size(), 1u);
  // Comparing the dumped text fixes the key order and the exact members, so an extra key would
  // fail too.
  EXPECT_EQ(st.observed_config.at("mpls").dump(), R"({"interfaces":["e1.0"],"protocols":["ldp"]})");
}

// The four results of the BGP reply, each failing only on the members it reads.
TEST(BGPReply, ResultsDecodeApart) {
  struct Case {
    const char* name;
    const char* reply;
    std::vector<std::string> present;  // of bgp_neighbors, bgp_groups, bgp_neighbors_configured, policy_bindings
  };
  // Here the faults sit at different depths. A description is read only for the bindings and route
  // counts only for the sessions, while peer-group is needed by all but the configured list and
  // peer-address by all four. A null root counts as absent: three results are still present, but
  // there are no bindings.
  const Case cases[] = {
      {"good", R"({"group":[{"group-name":"G"}],"neighbor":[{"peer-address":"a","peer-group":"G","received-routes":1}]})",
       {"bgp_neighbors", "bgp_groups", "bgp_neighbors_configured", "policy_bindings"}},
      {"peer-group a number", R"({"neighbor":[{"peer-address":"a","peer-group":1}]})", {"bgp_neighbors_configured"}},
      {"session-state a list", R"({"neighbor":[{"peer-address":"a","session-state":[]}]})",
       {"bgp_groups", "bgp_neighbors_configured", "policy_bindings"}},
      {"group-name a number", R"({"group":[{"group-name":1}],"neighbor":[{"peer-address":"a"}]})",
       {"bgp_neighbors", "bgp_neighbors_configured"}},
      {"neighbor description an object", R"({"neighbor":[{"peer-address":"a","description":{}}]})",
       {"bgp_neighbors", "bgp_groups", "bgp_neighbors_configured"}},
      {"sent-routes not a number", R"({"neighbor":[{"afi-safi":[{"sent-routes":"x"}]}]})",
       {"bgp_groups", "bgp_neighbors_configured", "policy_bindings"}},
      {"afi-safi admin-state a number", R"({"neighbor":[{"afi-safi":[{"admin-state":1}]}]})",
       {"bgp_neighbors", "bgp_groups", "bgp_neighbors_configured"}},
      {"peer-address a number", R"({"neighbor":[{"peer-address":1}]})", {}},
      {"null", "null", {"bgp_neighbors", "bgp_groups", "bgp_neighbors_configured"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceState st;
    StateReplies r;
    r.bgp.json = c.reply;
    fillState(st, r);
    std::vector<std::string> got;
    // The sessions have a field of their own, while the other three are keys of observed_config;
    // they are pushed first to match the expected order.
    if (st.bgp_neighbors) got.push_back("bgp_neighbors");
    for (const char* k : {"bgp_groups", "bgp_neighbors_configured", "policy_bindings"}) {
      if (st.observed_config.contains(k)) got.push_back(k);
    }
    EXPECT_EQ(got, c.present);
  }
}

TEST(StateReplies, MissingPayloadsAndChassis) {
  DeviceState st;
  StateReplies r;
  // An empty type is still reported as an empty model, whereas the empty serial number adds no
  // fact.
  r.chassis.json = R"({"type":"","serial-number":""})";
  r.interfaces.json = std::nullopt;
  fillState(st, r);
  EXPECT_EQ(st.router_facts, (TextMap{{"model", ""}, {"vendor", "Nokia"}}));
  EXPECT_FALSE(st.interfaces);
  // A missing interfaces payload leaves the result unset without recording an error, unlike the
  // BGP and routing policy replies checked next.
  EXPECT_FALSE(st.domain_errors.contains("interfaces"));
  EXPECT_EQ(st.domain_errors.at("bgp_neighbors"), "no JSON payload in the gNMI response");
  EXPECT_EQ(st.domain_errors.at("policy_names"), "no JSON payload in the gNMI response");
  // The BGP reply's missing payload is reported under bgp_neighbors, and its groups are left out
  // rather than stored as an empty map.
  EXPECT_FALSE(st.observed_config.contains("bgp_groups"));
}

}  // namespace
}  // namespace tarnwick::drivers::srlinux
