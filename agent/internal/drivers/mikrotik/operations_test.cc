// State collection, pulled configuration and the BGP operations against the scripted router.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/drivers/mikrotik/driver.h"
#include "agent/internal/drivers/mikrotik/test_peer.h"

namespace tarnwick::drivers::mikrotik {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Router tables for the tests below, which run state collection, configuration pull, prefix
// queries and session resets through the driver. Each test starts from these rows; some then
// replace a menu or plant a fault, and several check the commands the router logged as well as the
// result. The rows are linked: a session's name ties routes and advertisements to it, and its
// remote address ties it to a connection, so editing one row can shift expected values in several
// tests.
const char* kRouter = R"({"menus": {
  "/routing/bgp/connection": [
    {"name": "tarn-p1", "remote.address": "192.0.2.1", "remote.as": "65001", "as": "65000", "vrf": "main",
     "local.address": "192.0.2.254", "templates": "tarn-t", "template": "tarn-t", "input.filter": "tarn-in",
     "output.filter-chain": "tarn-out", "comment": "tarnwick, uplink to transit", "disabled": "false", "inactive": "false"},
    {"name": "tarn-p6", "remote.address": "2001:db8::2", "remote.as": "65006", "vrf": "cust",
     "comment": "tarnwick", "disabled": "false", "inactive": "false"},
    {"name": "tarn-stuck", "remote.address": "192.0.2.9", "remote.as": "65009", "templates": "tarn-t",
     "comment": "tarnwick", ".about": "Prefix Limit reached", "disabled": "false", "inactive": "false"},
    {"name": "tarn-off", "remote.address": "192.0.2.1", "remote.as": "65001", "disabled": "true", "inactive": "true"},
    {"name": "no-address", "templates": "tarn-t", "disabled": "false"}],
  "/routing/bgp/template": [{"name": "default", "builtin": "true"}, {"name": "tarn-t", "input.filter": "tarn-in"}],
  "/routing/bgp/session": [
    {"name": "tarn-p1-1", "remote.address": "192.0.2.1", "remote.as": "65001", "remote.id": "10.0.0.1",
     "established": "true", "uptime": "1h2m3s", "prefix-count": "99", "remote.hold-time": "1m30s",
     "remote.keepalive-time": "30s", "remote.messages": "1234", "remote.capabilities": "mp,rr,as4", "remote.afi": ""},
    {"name": "", "remote.address": "2001:db8::2", "established": "false", "prefix-count": "4"}],
  "/routing/route": [
    {"dst-address": "10.0.0.0/8", "bgp.session": "tarn-p1-1", "contribution": "active"},
    {"dst-address": "10.1.0.0/16", "bgp.session": "tarn-p1-1", "contribution": "active"},
    {"dst-address": "10.2.0.0/16", "bgp.session": "tarn-p1-1", "contribution": "candidate"},
    {"dst-address": "2001:db8:1::/48", "bgp.session": "tarn-p1-1", "contribution": "active"}],
  "/routing/bgp/advertisements": [
    {"peer": "tarn-p1-1", "dst": "192.0.2.0/24", "nexthop": "192.0.2.254"},
    {"peer": "tarn-p1-1", "dst": "2001:db8:ff::/48"},
    {"peer": "other", "dst": "198.51.100.0/24"}],
  "/ip/firewall/address-list": [
    {"list": "tarn-a", "address": "192.0.2.0/24", "comment": "tarnwick"},
    {"list": "tarn-a", "address": "192.0.2.128/25", "comment": "tarnwick"},
    {"list": "tarn-b", "address": "192.0.2.0/24", "comment": "tarnwick. x"}],
  "/routing/filter/rule": [
    {"chain": "tarn-in", "rule": "if (dst in 10.0.0.0/8 && dst-len in 8-24) { accept }", "comment": "tarnwick"}],
  "/interface": [{"name": "ether1", "type": "ether", "running": "true", "disabled": "false", "mtu": "1500"}],
  "/ip/address": [{"address": "192.0.2.254/24", "interface": "ether1", "disabled": "false"}]
}})";

// GoogleTest constructs the fixture anew for each test, so kRouter is handed to PeerTest every
// time and a test may change rows without restoring them.
class OperationsTest : public testutil::PeerTest {
 protected:
  OperationsTest() : PeerTest(kRouter) {}

  // Copies the first row with that name as it stands at the time of the call, so fetch it again
  // after an operation. A missing row gives a null value, whose fields compare unequal to the
  // expected text.
  json row(const std::string& menu, const std::string& name) {
    for (const json& r : peer_->Menu(menu)) {
      if (r.value("name", "") == name) return r;
    }
    return nullptr;
  }
};

TEST_F(OperationsTest, CollectState) {
  Outcome<DeviceState> st = drv_->CollectState(ctx_, {});
  ASSERT_TRUE(st.ok()) << st.error.Message();
  // The connection without a remote address is left out, and tarn-off shows the same session
  // figures as tarn-p1 because both have 192.0.2.1. ReceivedPrefixes is 3 for the three active
  // routes of tarn-p1-1; neither its candidate route nor its prefix-count of 99 enters. The
  // nameless session cannot be matched to routes, and there the expected 4 is its prefix-count.
  // 1h2m3s is 3600 + 120 + 3 = 3723 seconds. A VRF appears only for cust, not for main.
  EXPECT_EQ(json(*st.value.bgp_neighbors), json::parse(R"([
    {"PeerIP":"192.0.2.1","State":"Established","ASN":"65001","ReceivedPrefixes":3,"AdvertisedPrefixes":2,
     "Uptime":"1h2m3s","UptimeSeconds":3723},
    {"PeerIP":"2001:db8::2","State":"unknown","ASN":"65006","ReceivedPrefixes":4,"AdvertisedPrefixes":0,
     "Uptime":"","UptimeSeconds":0,"vrf":"cust"},
    {"PeerIP":"192.0.2.9","State":"unknown","ASN":"65009","ReceivedPrefixes":0,"AdvertisedPrefixes":0,"Uptime":"","UptimeSeconds":0},
    {"PeerIP":"192.0.2.1","State":"Established","ASN":"65001","ReceivedPrefixes":3,"AdvertisedPrefixes":2,
     "Uptime":"1h2m3s","UptimeSeconds":3723}])"));
  // tarn-a has two rows but is listed once. tarn-b, whose comment reads "tarnwick. x" and not
  // plain "tarnwick", is not listed.
  EXPECT_THAT(*st.value.prefix_lists, ElementsAre("tarn-a"));
  EXPECT_THAT(*st.value.policy_names, ElementsAre("tarn-in"));
  EXPECT_EQ(st.value.router_facts["board_name"], "CHR");
  // Grouping follows the templates attribute. The member without a remote address is listed by its
  // connection name, and tarn-p6, which names no template, is in no group.
  EXPECT_EQ(st.value.observed_config["bgp_groups"],
            json::parse(R"({"tarn-t":["192.0.2.1","192.0.2.9","no-address"]})"));
  // The entry is derived from the rule text and filed under its chain: the prefix, then the lower
  // and upper bounds of "dst-len in 8-24".
  EXPECT_EQ(st.value.observed_config["prefix_list_entries"], json::parse(R"({"tarn-in":["10.0.0.0/8|8|24"]})"));
  EXPECT_EQ(st.value.observed_config["mpls"], json::parse(R"({"protocols":[],"interfaces":[]})"));
  // kRouter has no VRF or MPLS rows, so this also requires that a menu with nothing in it is not
  // reported as an error.
  EXPECT_TRUE(st.value.domain_errors.empty());
  // Routes are counted by the router, and the advertisement table is read once for all neighbours.
  EXPECT_EQ(sent("/routing/bgp/advertisements/print"), 1);
  // In a log entry, element 0 is the command and element 1 its first argument.
  for (const json& s : peer_->Log()) {
    if (s[0] == "/routing/route/print") {
      EXPECT_EQ(s[1], "=count-only=");
    }
  }
  // Collecting state must leave the router unchanged, so every command logged up to this point has
  // to be a print.
  for (const json& s : peer_->Log()) {
    std::string cmd = s[0];
    EXPECT_TRUE(cmd.ends_with("/print")) << cmd;
  }
}

TEST_F(OperationsTest, EmptyConnectionTableWritesNoBgpKeys) {
  // An empty table is a successful read: the neighbour list is present but empty, while the three
  // keys built from connections must be absent, not empty. The vrfs key must still be there, so
  // the omission is confined to BGP.
  peer_->Load({{"menus", {{"/routing/bgp/connection", json::array()}}}});
  Outcome<DeviceState> st = drv_->CollectState(ctx_, {});
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st.value.bgp_neighbors->empty());
  for (const char* k : {"policy_bindings", "bgp_groups", "bgp_neighbors_configured"}) {
    EXPECT_FALSE(st.value.observed_config.contains(k)) << k;
  }
  EXPECT_TRUE(st.value.observed_config.contains("vrfs"));
}

TEST_F(OperationsTest, CancelledCollectionEndsPromptly) {
  // The stall lasts 30 seconds and the context 300 milliseconds, so finishing within 5 seconds
  // shows that the deadline, not the end of the stall, released the call. The expected error is
  // for interfaces, a section other than the stalled one.
  peer_->Fault({{"cmd", "/routing/bgp/session/print"}, {"kind", "stall"}, {"after_words", 1}, {"seconds", 30}});
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  Outcome<DeviceState> st = drv_->CollectState(ctx, {});
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(st.value.domain_errors.contains("interfaces"));
}

TEST_F(OperationsTest, PullConfig) {
  Outcome<DiscoveredConfig> c = drv_->PullConfig(ctx_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.value.neighbors);
  // Four of the five connections: no-address is skipped, while the disabled tarn-off still counts
  // as configuration.
  EXPECT_EQ(c.value.neighbors->size(), 4u);
  EXPECT_EQ((*c.value.neighbors)[0].group, "tarn-t");
  ASSERT_TRUE(c.value.peer_groups);
  // One member, because the pull goes by the template attribute, which only tarn-p1 has. The state
  // test finds three under templates. Index 0 is tarn-t since the default template is skipped.
  EXPECT_EQ((*c.value.peer_groups)[0].neighbor_count, 1);
  ASSERT_TRUE(c.value.prefix_lists);
  // The fw- prefix marks a firewall address list. It comes first here because kRouter has no
  // routing filter lists to precede it.
  EXPECT_EQ((*c.value.prefix_lists)[0].name, "fw-tarn-a");
  EXPECT_FALSE(c.value.communities);  // nothing found: no list
  EXPECT_TRUE(c.value.collected_at.ends_with("Z"));
}

TEST_F(OperationsTest, PrefixQueriesAndDetail) {
  Outcome<PrefixList> rx = drv_->GetReceivedPrefixes(ctx_, "192.0.2.1");
  ASSERT_TRUE(rx.ok());
  EXPECT_THAT(*rx.value, ElementsAre("10.0.0.0/8", "10.1.0.0/16", "2001:db8:1::/48"));
  Outcome<PrefixList> tx = drv_->GetAdvertisedPrefixes(ctx_, "192.0.2.1");
  ASSERT_TRUE(tx.ok());
  EXPECT_THAT(*tx.value, ElementsAre("192.0.2.0/24", "2001:db8:ff::/48"));
  // Both peers must get the same unsupported error, since neither offers a session name by which
  // routes could be found.
  for (const char* peer : {"192.0.2.77", "2001:db8::2"}) {  // no session; a session without a name
    SCOPED_TRACE(peer);
    Outcome<PrefixList> none = drv_->GetReceivedPrefixes(ctx_, peer);
    EXPECT_EQ(none.error.Message(),
              "unsupported: GetReceivedPrefixes (peer not present) is not implemented for platform mikrotik");
  }
  Outcome<BGPNeighborDetail> d = drv_->GetNeighborDetail(ctx_, "192.0.2.1");
  ASSERT_TRUE(d.ok());
  // The hold time 1m30s becomes 90 seconds. last_error carries the connection's comment without
  // its leading "tarnwick, ", and peer_group is the connection's name, not its template. The
  // accepted counts split the three active routes by family: two IPv4 and one IPv6.
  EXPECT_EQ(json(d.value), json::parse(R"({"peer_ip":"192.0.2.1","peer_asn":"65001","peer_router_id":"10.0.0.1",
    "peer_group":"tarn-p1","local_ip":"192.0.2.254","local_asn":"65000","state":"Established","uptime":"1h2m3s",
    "last_error":"uplink to transit","hold_time_negotiated":90,"keepalive_negotiated":30,
    "capabilities":["mp","rr","as4"],"messages_received":1234,
    "address_families":[{"family":"ipv4-unicast","accepted":2,"advertised":1},
                        {"family":"ipv6-unicast","accepted":1,"advertised":1}]})"));
  // Unlike the prefix queries, the detail query succeeds for the nameless session, but it has no
  // per-family counts to give.
  Outcome<BGPNeighborDetail> v6 = drv_->GetNeighborDetail(ctx_, "2001:db8::2");
  ASSERT_TRUE(v6.ok());
  EXPECT_TRUE(v6.value.address_families.empty());
}

TEST_F(OperationsTest, ResetSessions) {
  struct Case {
    std::string peer, mode;
    std::vector<std::string> logs;
  } cases[] = {
      {"192.0.2.1", "SOFT",
       {"disabled connection tarn-p1", "re-enabled connection tarn-p1",
        "MikroTik BGP reset issued for peer 192.0.2.1 (mode=SOFT)"}},
      {"192.0.2.9", "hard",
       {"removed stuck connection tarn-stuck (Prefix Limit reached)", "re-added connection tarn-stuck (cleared lockout)",
        "MikroTik BGP reset issued for peer 192.0.2.9 (mode=hard)"}},
      {"2001:DB8::2", "hard",
       {"disabled connection tarn-p6", "re-enabled connection tarn-p6",
        "MikroTik BGP reset issued for peer 2001:DB8::2 (mode=hard)"}},
  };
  // The cases share one router and run in order, so the checks after the loop see the combined
  // effect of all three resets.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    Outcome<DriverResult> r = drv_->ResetSession(ctx_, c.peer, c.mode);
    ASSERT_TRUE(r.ok()) << r.error.Message();
    EXPECT_EQ(r.value.logs, c.logs);
  }
  // The connection disabled before the reset stays disabled; the others are up again.
  EXPECT_EQ(row("/routing/bgp/connection", "tarn-off")["disabled"], "true");
  EXPECT_EQ(row("/routing/bgp/connection", "tarn-p1")["disabled"], "false");
  // This row was deleted and created again, so its AS number and template show that the old
  // settings were carried over into the new one.
  json stuck = row("/routing/bgp/connection", "tarn-stuck");
  EXPECT_EQ(stuck["remote.as"], "65009");
  EXPECT_EQ(stuck["templates"], "tarn-t");
  EXPECT_EQ(stuck["disabled"], "false");
}

TEST_F(OperationsTest, ResetFailures) {
  // An unknown peer is reported in both the error and the result's error list, and no disable
  // command may have been sent.
  Outcome<DriverResult> none = drv_->ResetSession(ctx_, "192.0.2.200", "hard");
  EXPECT_EQ(none.error.Message(), "peer 192.0.2.200 not present in /routing/bgp/connection");
  EXPECT_THAT(none.value.errors, ElementsAre("no /routing/bgp/connection found with remote.address=192.0.2.200"));
  EXPECT_EQ(sent("/routing/bgp/connection/disable"), 0);

  // Only the enable command fails, after the disable has gone through, so the message must name
  // the connection that is now left down.
  peer_->Fault({{"cmd", "/routing/bgp/connection/enable"}, {"kind", "trap"}, {"message", "failure: simulated"}});
  Outcome<DriverResult> r = drv_->ResetSession(ctx_, "192.0.2.1", "hard");
  EXPECT_FALSE(r.value.success);
  EXPECT_EQ(r.error.Message(),
            "re-enable failed; left disabled: tarn-p1: /routing/bgp/connection/enable: failure: simulated");

  // The add follows the removal, so when it fails the connection is gone from the router, and the
  // error has to say so and tell the operator how to get it back.
  peer_->Fault({{"cmd", "/routing/bgp/connection/add"}, {"kind", "trap"}, {"message", "failure: simulated"}});
  r = drv_->ResetSession(ctx_, "192.0.2.9", "hard");
  EXPECT_FALSE(r.value.success);
  EXPECT_THAT(r.value.errors.at(0), HasSubstr("re-add failed: /routing/bgp/connection/add: failure: simulated — "
                                              "connection was removed; trigger a redeploy to restore it"));
}

}  // namespace
}  // namespace tarnwick::drivers::mikrotik
