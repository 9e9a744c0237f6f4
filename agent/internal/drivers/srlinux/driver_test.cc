/*
 * Runs the driver against a test router on the loopback address, with TLS certificates from a test
 * CA. The fixture creates the certificates, starts the router, loads a small configuration and
 * points the process-wide CA bundle at the test CA; a driver has to connect after that, because
 * Connect reads the bundle. Tests then check both sides: what the driver returns, and which
 * requests the router recorded or what its configuration became. Larger decoded results are
 * compared with golden files.
 */
#include "agent/internal/drivers/srlinux/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent/internal/client/client.h"
#include "agent/internal/drivers/router_tls.h"
#include "agent/internal/drivers/srlinux/test_router.h"
#include "agent/testing/helpers.h"

namespace tarnwick::drivers::srlinux {
namespace {

using nlohmann::json;

// A small router: one interface with a subinterface, the default instance with BGP, a policy.
json routerConfig() {
  return R"({
    "interface": [{"name": "ethernet-1/1", "admin-state": "enable", "mtu": 9232, "description": "to spine",
                   "subinterface": [{"index": 0, "admin-state": "enable",
                                     "ipv4": {"address": [{"ip-prefix": "192.0.2.1/31"}]}}]}],
    "network-instance": [{"name": "default", "type": "srl_nokia-network-instance:default",
      "protocols": {"bgp": {"autonomous-system": 65000, "router-id": "10.0.0.1",
        "group": [{"group-name": "SPINE", "peer-as": 65100, "export-policy": ["EXPORT"]}],
        "neighbor": [{"peer-address": "192.0.2.0", "peer-group": "SPINE", "peer-as": 65100}]}}}],
    "routing-policy": {"policy": [{"name": "EXPORT", "default-action": {"policy-result": "accept"}}]}
  })"_json;
}

// Gives each test its own certificates and router, with a driver made on demand by connect().
class SrlDriverTest : public ::testing::Test {
 protected:
  // The order matters: the router needs the certificates, and the bundle path needs the CA file
  // that comes with them.
  void SetUp() override {
    pki_ = tarnwick::testing::TestPKI::Create();
    router_ = std::make_unique<testing::GNMIRouter>(*pki_);
    router_->SetConfig(routerConfig());
    SetRouterCABundle(pki_->ca_file());
  }
  // The bundle path belongs to the process, not to the fixture, so it is cleared to keep one
  // test's CA from reaching the next.
  void TearDown() override { SetRouterCABundle(""); }

  std::unique_ptr<Driver> connect(std::string user = "admin", std::string pass = "secret") {
    auto drv = std::make_unique<Driver>();
    base::Error err = drv->Connect(ctx_, {.host = "127.0.0.1", .port = router_->port(), .platform = "srlinux"},
                                   {.username = user, .password = pass});
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_TRUE(err.ok()) << err.Message();
    return drv;
  }

  static client::Artifact artifact(std::string text) {
    client::Artifact a;
    a.platform = "srlinux";
    a.config_text = std::move(text);
    return a;
  }

  // Counts the Set calls the router recorded, each comparison adding 0 or 1; reads are left out.
  int sets() const {
    int n = 0;
    for (const auto& r : router_->Requests()) n += r.rpc == "Set";
    return n;
  }

  base::Context ctx_ = base::Context::Background();
  // Declared before the router, which is constructed from it, so that it is destroyed after the
  // router.
  std::unique_ptr<tarnwick::testing::TestPKI> pki_;
  std::unique_ptr<testing::GNMIRouter> router_;
};

// Port 0 becomes 57400, while an explicit port is kept even when it is an unusual one such as 22.
// The empty request list shows that connecting sends no call.
TEST_F(SrlDriverTest, ConnectDefaultsThePortAndDialsNothing) {
  Driver drv;
  ASSERT_TRUE(drv.Connect(ctx_, {.host = "127.0.0.1", .port = 0}, {}).ok());
  EXPECT_EQ(drv.target().port, 57400);
  Driver other;
  ASSERT_TRUE(other.Connect(ctx_, {.host = "127.0.0.1", .port = 22}, {}).ok());
  EXPECT_EQ(other.target().port, 22);
  EXPECT_TRUE(router_->Requests().empty());

  // A malformed host is the exception to late failure: it is refused by Connect itself, before any
  // call is made.
  base::Error bad = Driver().Connect(ctx_, {.host = "a b", .port = 1}, {});
  EXPECT_EQ(bad.Message(), R"(gnmi dial a b:1: invalid host "a b")");
}

// Connect succeeds in all three cases, and the fault only appears with the first call. An empty CA
// path leaves the system roots, which do not include the test CA, so the certificate case fails in
// the TLS handshake and is reported as Unavailable, like the unreachable port.
TEST_F(SrlDriverTest, FirstCallReportsTransportAndLoginFailures) {
  struct Case {
    const char* name;
    std::string ca;
    int port;
    std::string pass;
    const char* want;
  };
  const Case cases[] = {
      {"unreachable", pki_->ca_file(), 1, "secret", "rpc error: code = Unavailable"},
      {"certificate not trusted", "", router_->port(), "secret", "rpc error: code = Unavailable"},
      {"wrong password", pki_->ca_file(), router_->port(), "wrong",
       "rpc error: code = Unauthenticated desc = authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to precede Connect, which takes the trust roots at that moment.
    SetRouterCABundle(c.ca);
    Driver drv;
    ASSERT_TRUE(drv.Connect(ctx_, {.host = "127.0.0.1", .port = c.port}, {.username = "admin", .password = c.pass}).ok());
    auto h = drv.HealthCheck(ctx_);
    // The outcome is ok although the router could not be used: the failure is carried in the
    // health result.
    ASSERT_TRUE(h.ok());
    EXPECT_FALSE(h.value.healthy);
    ASSERT_EQ(h.value.errors.size(), 1u);
    // Finding the text at position 0 makes this a test of the beginning only, since the rest of a
    // transport message can vary.
    EXPECT_EQ(h.value.errors[0].rfind(std::string(R"(gnmi get "/system/information": )") + c.want, 0), 0u)
        << h.value.errors[0];
  }
}

TEST_F(SrlDriverTest, HealthCheckReadsPrefixedVersion) {
  // Written without module prefixes; the router adds them to its replies, so the driver has to
  // drop them to find "version".
  router_->SetState(R"({"system": {"information": {"version": "v23.10.1"}}})"_json);
  auto drv = connect();
  auto h = drv->HealthCheck(ctx_);
  EXPECT_TRUE(h.value.healthy);
  EXPECT_EQ(h.value.router_facts, (TextMap{{"host", "127.0.0.1"}, {"platform", "srlinux"}, {"version", "v23.10.1"}}));
  auto reqs = router_->Requests();
  // Exactly one request also confirms that connect() sent none.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].paths, std::vector<std::string>{"/system/information"});
  EXPECT_EQ(reqs[0].type, 2);      // STATE
  EXPECT_EQ(reqs[0].encoding, 4);  // JSON_IETF
}

TEST_F(SrlDriverTest, StalledCallsEndWithTheCallersContext) {
  router_->Stall(true);
  auto drv = connect();
  {
    auto [ctx, cancel] = base::WithCancel(ctx_);
    // The thread is declared after the context, so it is joined before the context goes away when
    // the block ends.
    std::jthread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto got = drv->DebugGetJSON(ctx, "/interface", "all");
    // Five seconds lies far above the 200 ms cancel and far below the call's own 30 s limit, so
    // passing means that the cancellation ended the call.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), R"(gnmi get "/interface": rpc error: code = Canceled desc = CANCELLED)");
  }
  {
    // The caller's deadline comes before the call's own 30 s.
    auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(300));
    base::ScopedCancel guard(cancel);
    auto start = std::chrono::steady_clock::now();
    auto got = drv->DebugGetJSON(ctx, "/interface", "all");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(got);
    // Only the beginning is compared; the description after the status code is left open.
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(R"(gnmi get "/interface": rpc error: code = DeadlineExceeded)"));
  }
}

TEST_F(SrlDriverTest, GetTakesTheFirstJSONIETFValueAndLargeReplies) {
  auto drv = connect();
  router_->PlainJSONFirst(true);
  auto got = drv->DebugGetJSON(ctx_, "/routing-policy", "config");
  ASSERT_TRUE(got && *got);
  // Looks the key up with its module prefix. If another value had been taken, the missing key
  // would read as null and the comparison would fail.
  EXPECT_EQ(json::parse(**got)["srl_nokia-routing-policy:policy"][0]["name"], "EXPORT");

  // Past gRPC's 4 MiB default receive limit.
  json big = routerConfig();
  // The descriptions alone come to 60000 * 80 = 4,800,000 bytes, already above 4 MiB (4,194,304);
  // names and punctuation carry the reply past the 5 MiB (5,242,880) asserted below.
  for (int i = 0; i < 60000; ++i) {
    big["interface"].push_back({{"name", "ethernet-9/" + std::to_string(i)}, {"description", std::string(80, 'x')}});
  }
  router_->SetConfig(big);
  auto running = drv->GetRunningConfig(ctx_, {});
  ASSERT_TRUE(running.ok()) << running.error.Message();
  EXPECT_GT(running.value.size(), 5u << 20);
}

// Covers the ways an apply can end without a Set: nothing to do, a dry run, an artifact that does
// not parse, and a path that is refused before anything is sent.
TEST_F(SrlDriverTest, ApplyWithoutSetTable) {
  struct Case {
    const char* text;
    bool dry_run;
    const char* status;
    const char* log;
    const char* error;
  };
  // A row with an error text expects a failure and leaves status and log empty; the other rows
  // expect success with exactly one log line. The last two rows put the bad path once among the
  // updates and once among the deletes.
  const Case cases[] = {
      {"{}", false, "success", "empty artifact, nothing to apply", ""},
      {R"({"updates":{},"deletes":[]})", false, "success", "empty artifact, nothing to apply", ""},
      {R"({"updates":{"/a":{},"/b":1},"deletes":["/c"]})", true, "skipped", "dry-run: 2 update(s), 1 delete(s) not applied",
       ""},
      {R"({"updates":[]})", false, "", "", "parse_error: parse srlinux artifact: cannot unmarshal array into field updates of type object"},
      {R"({"deletes":[1]})", false, "", "", "parse_error: parse srlinux artifact: cannot unmarshal a non-string into field deletes of type list of strings"},
      {"not json", false, "", "", "parse_error: parse srlinux artifact: "},
      {R"({"updates":{"/a[k=v":{}},"deletes":["/ok"]})", false, "", "", R"(load_error: unbalanced [ in path "/a[k=v")"},
      {R"({"updates":{"/ok":{}},"deletes":["/b[k]"]})", false, "", "", R"(load_error: bad key "k" in path "/b[k]")"},
  };
  auto drv = connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = drv->ApplyConfig(ctx_, artifact(c.text), {.dry_run = c.dry_run});
    if (*c.error) {
      // Compared as a prefix, because the message for "not json" ends with text from the JSON
      // library.
      EXPECT_EQ(r.error.Message().rfind(c.error, 0), 0u) << r.error.Message();
      EXPECT_FALSE(r.value.success);
      EXPECT_TRUE(r.value.logs.empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error.Message();
    EXPECT_TRUE(r.value.success);
    EXPECT_EQ(r.value.status, c.status);
    EXPECT_EQ(r.value.logs, StringList{c.log});
  }
  // Checked once after all rows, so a Set sent by any of them would show up here, as would a
  // change to the configuration in the next line.
  EXPECT_EQ(sets(), 0);
  EXPECT_EQ(router_->Config(), routerConfig());
}

TEST_F(SrlDriverTest, DeployRoundTrip) {
  auto drv = connect();
  // Values are sent byte for byte, prefixes and spacing included; deletes go first.
  const std::string text = R"({"updates": {
      "/interface[name=ethernet-1/1]": {"srl_nokia-interfaces:description" : "to spine-1"},
      "/network-instance[name=default]/protocols/bgp/group[group-name=LEAF]": {"group-name": "LEAF"},
      "/routing-policy/policy[name=EXPORT]/statement[name=10]": {"action": {"policy-result": "reject"}}},
    "deletes": ["/network-instance[name=default]/protocols/bgp/neighbor[peer-address=192.0.2.0]",
                "/routing-policy/policy[name=EXPORT]/statement[name=10]"]})";
  // Statement 10 is both deleted and updated in this one artifact. Because deletes are applied
  // first, it must exist afterwards with the new action, which is asserted below.
  auto r = drv->ApplyConfig(ctx_, artifact(text), {});
  ASSERT_TRUE(r.ok()) << r.error.Message();
  EXPECT_EQ(r.value.logs, StringList{"gnmi Set applied (3 update path(s), 2 delete path(s))"});
  EXPECT_FALSE(r.value.needs_confirm);

  auto reqs = router_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Updates are held in a map and so travel in path order, which puts the interface first. The
  // space before the colon proves that the value was not parsed and written out again.
  EXPECT_EQ(reqs[0].updates[0].second, R"({"srl_nokia-interfaces:description" : "to spine-1"})");
  // Deletes keep the order of the artifact, so the statement is second.
  EXPECT_EQ(reqs[0].deletes[1], "/routing-policy/policy[name=EXPORT]/statement[name=10]");

  json cfg = router_->Config();
  EXPECT_EQ(cfg["interface"][0]["description"], "to spine-1");
  // The mtu was not part of the update; finding it unchanged shows that the value was merged into
  // the interface and did not replace it.
  EXPECT_EQ(cfg["interface"][0]["mtu"], 9232);
  json bgp = cfg["network-instance"][0]["protocols"]["bgp"];
  EXPECT_EQ(bgp["group"][1], json({{"group-name", "LEAF"}}));
  EXPECT_TRUE(bgp["neighbor"].empty());
  EXPECT_EQ(cfg["routing-policy"]["policy"][0]["statement"][0]["action"]["policy-result"], "reject");

  // The read-back: the key-only group reads "{}" at its own path and is found in its parent.
  auto v = drv->ValidatePostDeploy(ctx_, artifact(text));
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v.value.success) << (v.value.errors.empty() ? "" : v.value.errors[0]);
  EXPECT_EQ(v.value.logs, StringList{"post-deploy verified 3 config path(s) present"});

  auto c = drv->Commit(ctx_);
  EXPECT_TRUE(c.value.success);
  EXPECT_EQ(c.value.logs, StringList{"gnmi Set is atomic; nothing to commit separately"});
  // The driver does not override Rollback, so the answer comes from the base class.
  auto rb = drv->Rollback(ctx_);
  EXPECT_EQ(rb.error.Message(), "unsupported: Rollback is not implemented for platform srlinux");
}

// Two ways for the router to turn a Set down: a path it refuses and a commit that fails. In the
// first, an acceptable interface update and a delete travel with the refused path, and neither may
// take effect.
TEST_F(SrlDriverTest, RefusedSetChangesNothing) {
  auto drv = connect();
  router_->RefusePath("/system");
  const std::string text = R"({"updates": {"/interface[name=ethernet-1/1]": {"description": "x"},
                                           "/system/name": {"host-name": "r1"}},
                               "deletes": ["/routing-policy"]})";
  auto r = drv->ApplyConfig(ctx_, artifact(text), {});
  EXPECT_EQ(r.error.Message(), "load_error: gnmi set: rpc error: code = InvalidArgument desc = path refused: /system/name");
  router_->FailNextSet();
  r = drv->ApplyConfig(ctx_, artifact(R"({"deletes": ["/routing-policy"]})"), {});
  EXPECT_EQ(r.error.Message(), "load_error: gnmi set: rpc error: code = Aborted desc = commit failed");
  // Covers both attempts at once, since each of them would have deleted the routing policy.
  EXPECT_EQ(router_->Config(), routerConfig());
}

TEST_F(SrlDriverTest, PostDeployReportsWhatDidNotLand) {
  struct Case {
    const char* text;
    const char* want;
  };
  // In order: a key-only group that its parent does not list either, an empty container without
  // keys, an entry whose body holds an mtu besides its key, and a path that cannot be read because
  // its bracket is not closed.
  const Case cases[] = {
      {R"({"updates":{"/network-instance[name=default]/protocols/bgp/group[group-name=GONE]":{"group-name":"GONE"}}})",
       "config did not land: /network-instance[name=default]/protocols/bgp/group[group-name=GONE] is empty after deploy"},
      {R"({"updates":{"/system/banner":{}}})", "config did not land: /system/banner is empty after deploy"},
      {R"({"updates":{"/interface[name=ethernet-1/9]":{"name":"ethernet-1/9","mtu":1500}}})",
       "config did not land: /interface[name=ethernet-1/9] is empty after deploy"},
      {R"({"updates":{"/a[b":{}}})", R"(post-deploy read of /a[b failed: unbalanced [ in path "/a[b")"},
  };
  auto drv = connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = drv->ValidatePostDeploy(ctx_, artifact(c.text));
    // The outcome stays ok in every row; a check that fails shows only in the result's success,
    // status and errors.
    ASSERT_TRUE(v.ok());
    EXPECT_FALSE(v.value.success);
    EXPECT_EQ(v.value.status, "failed");
    EXPECT_EQ(v.value.errors, StringList{c.want});
  }
  // Deletes are not read back, so an artifact made only of them passes with a count of 0.
  auto none = drv->ValidatePostDeploy(ctx_, artifact(R"({"deletes":["/x"]})"));
  EXPECT_EQ(none.value.logs, StringList{"post-deploy verified 0 config path(s) present"});
  // Valid JSON but not an object, so it does not parse as an artifact; the check then passes with
  // a note instead of failing.
  auto bad = drv->ValidatePostDeploy(ctx_, artifact("[]"));
  EXPECT_TRUE(bad.value.success);
  EXPECT_EQ(bad.value.logs, StringList{"no parseable artifact to validate"});
}

TEST_F(SrlDriverTest, CapabilitiesByPlatform) {
  // Never connected: the capability check only compares platform names.
  Driver drv;
  client::Artifact a = artifact("{}");
  EXPECT_TRUE(drv.ValidateCapabilities(ctx_, a).value.supported);
  a.platform = "eos";
  auto r = drv.ValidateCapabilities(ctx_, a);
  EXPECT_FALSE(r.value.supported);
  EXPECT_EQ(r.value.errors, StringList{R"(artifact is for platform "eos" but this driver handles srlinux)"});
}

// Renders the state for the golden file. The collection time is left out because it differs on
// every run, and missing lists are written as null so that they stay distinct from empty ones.
json stateJSON(const DeviceState& st) {
  json j;
  j["bgp_neighbors"] = ListOrNull(st.bgp_neighbors);
  j["interfaces"] = ListOrNull(st.interfaces);
  j["prefix_lists"] = st.prefix_lists ? json(*st.prefix_lists) : json(nullptr);
  j["policy_names"] = st.policy_names ? json(*st.policy_names) : json(nullptr);
  j["router_facts"] = st.router_facts;
  j["observed_config"] = st.observed_config;
  j["domain_errors"] = st.domain_errors;
  j["platform"] = st.platform;
  return j;
}

TEST_F(SrlDriverTest, CollectStateGolden) {
  router_->SetConfig(json::parse(tarnwick::testing::ReadSource("agent/internal/drivers/srlinux/testdata/config.json")));
  router_->SetState(json::parse(tarnwick::testing::ReadSource("agent/internal/drivers/srlinux/testdata/state.json")));
  auto drv = connect();
  auto st = drv->CollectState(ctx_, {});
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st.value.collected_at.empty());
  // Stops the test before the loop dereferences the optional list.
  ASSERT_TRUE(st.value.bgp_neighbors);
  for (BGPNeighborState& n : *st.value.bgp_neighbors) {
    if (n.peer_ip == "192.0.2.0") {
      // This neighbor's uptime grows with the current time, so it is first checked to exceed one
      // day (86400 s) and then cleared to keep the golden comparison stable. The loop takes
      // references so that the clearing reaches the compared state.
      EXPECT_GT(n.uptime_seconds, 86400);
      n.uptime_seconds = 0;  // depends on the clock
      n.uptime.clear();
    }
  }
  tarnwick::testing::ExpectGolden("agent/internal/drivers/srlinux/testdata/state.golden.json", stateJSON(st.value).dump(2) + "\n");
}

// All six reads fail, yet the collection itself succeeds. Four domains carry an error naming the
// failed get, while the router facts simply stay empty.
TEST_F(SrlDriverTest, CollectStateOfAnUnreachableRouter) {
  Driver drv;
  ASSERT_TRUE(drv.Connect(ctx_, {.host = "127.0.0.1", .port = 1}, {}).ok());
  auto st = drv.CollectState(ctx_, {});
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st.value.router_facts.empty());
  EXPECT_TRUE(st.value.observed_config.empty());
  std::vector<std::string> domains;
  for (const auto& [k, v] : st.value.domain_errors) {
    domains.push_back(k);
    EXPECT_EQ(v.rfind("gnmi get ", 0), 0u) << v;
  }
  // The whole list is compared, so a domain added or lost in the error map makes the test fail.
  EXPECT_EQ(domains, (std::vector<std::string>{"bgp_neighbors", "interfaces", "policy_names", "prefix_lists"}));
}

TEST_F(SrlDriverTest, PullConfigGolden) {
  router_->SetConfig(json::parse(tarnwick::testing::ReadSource("agent/internal/drivers/srlinux/testdata/config.json")));
  auto drv = connect();
  auto pc = drv->PullConfig(ctx_);
  ASSERT_TRUE(pc.ok()) << pc.error.Message();
  EXPECT_EQ(pc.value.platform, "srlinux");
  // The raw configuration keeps the router's module prefixes, although the decoded fields drop
  // them. It is checked here because it is cleared, like the timestamp, before the golden
  // comparison.
  EXPECT_NE(pc.value.raw_config.find("\"srl_nokia-interfaces:interface\""), std::string::npos);
  pc.value.collected_at.clear();
  pc.value.raw_config.clear();
  tarnwick::testing::ExpectGolden("agent/internal/drivers/srlinux/testdata/pullconfig.golden.json",
                                  json(pc.value).dump(2) + "\n");

  // A text where a number belongs fails the whole decode instead of giving an mtu of 0, and the
  // message names the member. The raw text must still be returned alongside the error.
  router_->SetConfig(R"({"interface": [{"name": "x", "mtu": "jumbo"}]})"_json);
  pc = drv->PullConfig(ctx_);
  EXPECT_EQ(pc.error.Message(), "response could not be parsed: member mtu: expected a number");
  EXPECT_FALSE(pc.value.raw_config.empty());
}

}  // namespace
}  // namespace tarnwick::drivers::srlinux
