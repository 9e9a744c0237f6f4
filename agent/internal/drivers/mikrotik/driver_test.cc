// The driver against the scripted RouterOS router (agent/testing/ros_peer.py). Deploy tests assert
// what is on the router after apply, commit, rollback, a fired scheduler and a failed line.
#include "agent/internal/drivers/mikrotik/driver.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/client/client.h"
#include "agent/internal/transport/tcp_dial.h"
#include "agent/internal/transport/http.h"
#include "agent/internal/drivers/mikrotik/test_peer.h"
#include "agent/testing/ros_peer_fixture.h"
#include "agent/testing/test_pki.h"

namespace tarnwick::drivers::mikrotik {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The agent-owned objects and an operator's objects beside them, as a RouterOS 7 router prints them.
const char* kRouter = R"({
  "clock": "2026-12-26 10:00:00",
  "menus": {
    "/routing/filter/rule": [
      {"chain": "tarn-in", "rule": "if (dst in 10.0.0.0/8 && dst-len in 8-24) { set bgp-local-pref 200; accept }",
       "comment": "tarnwick \"core\" C:\\edge $x?", "disabled": "false", "inactive": "false", "invalid": "false",
       "dynamic": "false"},
      {"chain": "tarn-out", "rule": "reject", "disabled": "true", "inactive": "false", "invalid": "false",
       "dynamic": "false"},
      {"chain": "main-in", "rule": "accept", "comment": "operator", "disabled": "false", "inactive": "false",
       "invalid": "false", "dynamic": "false"}],
    "/routing/filter/address-list": [
      {"list": "tarn-pl", "address": "10.0.0.0/8", "comment": "tarnwick", "disabled": "false", "dynamic": "false"}],
    "/routing/bgp/template": [
      {"name": "default", "builtin": "true", "as": "65000", "disabled": "false"},
      {"name": "tarn-t", "as": "65000", "comment": "tarnwick", "builtin": "false", "disabled": "false"}],
    "/routing/bgp/connection": [
      {"name": "tarn-p1", "remote.address": "192.0.2.1", "remote.as": "65001", "local.role": "ebgp",
       "templates": "tarn-t", "comment": "tarnwick", "disabled": "false", "inactive": "false", ".about": ""}],
    "/ip/firewall/address-list": [
      {"list": "ops", "address": "198.51.100.0/24", "comment": "operator", "disabled": "false", "dynamic": "false"},
      {"list": "tarn-fw", "address": "203.0.113.0/24", "comment": "tarnwick", "disabled": "false", "dynamic": "false",
       "creation-time": "2026-12-01 08:00:00"}]
  }})";

// Two adds and no removes: whatever disappears from the router during an apply was taken away by
// the driver's own clean-up. The connection names template tarn-t, which that clean-up removes, so
// the tests check the connection by name and not through its template.
const char* kArtifact =
    "/routing filter rule add chain=tarn-in rule=\"if (dst in 10.1.0.0/16) { accept }\"\n"
    "/routing bgp connection add name=tarn-p2 remote.address=192.0.2.2 remote.as=65002 templates=tarn-t\n";

// The platform has to equal the driver's own, since ValidateCapabilities turns down any other.
// HealthDiffAndCapabilities overwrites it to get that refusal.
client::Artifact artifact(std::string text = kArtifact) {
  client::Artifact a;
  a.platform = "mikrotik";
  a.config_text = std::move(text);
  return a;
}

using testutil::FastOptions;

// GoogleTest builds a new fixture object for each test, so a test may reshape the router's menus,
// clock or faults without leaking into the next. The tests call drv_ without connecting first and
// rely on the base fixture for that.
class DriverTest : public testutil::PeerTest {
 protected:
  DriverTest() : PeerTest(kRouter) {}

  // A menu's rows without ".id" and the attributes the router fills in itself.
  json rows(const std::string& menu) {
    // The ids have to go because a restored object is a new row with a new id; comparing them
    // would fail every rollback test. Each row is copied by the loop, so erasing touches the copy,
    // and erasing a key that a menu does not have does nothing.
    json out = json::array();
    for (json r : peer_->Menu(menu)) {
      for (const char* k : {".id", "inactive", "invalid", "dynamic", "builtin", ".about", "creation-time"}) r.erase(k);
      out.push_back(r);
    }
    return out;
  }
  // One attribute of every row, in the router's order. A row without the attribute yields
  // "<absent>", so it still takes its place in the list and an ElementsAre check notices it.
  std::vector<std::string> column(const std::string& menu, const std::string& attr) {
    std::vector<std::string> out;
    for (const json& r : peer_->Menu(menu)) out.push_back(r.value(attr, "<absent>"));
    return out;
  }
  // The agent-owned and operator objects of the fixture, as they must be after a rollback: a
  // managed rule that had no comment comes back marked as the agent's.
  json before() {
    // Call this before ApplyConfig, as it reads the live router. The result maps each menu path to
    // its rows, operator rows included, so comparing against it also proves that a restore left
    // the operator's objects alone.
    json out;
    for (const char* m : {"/routing/filter/rule", "/routing/filter/address-list", "/routing/bgp/template",
                          "/routing/bgp/connection", "/ip/firewall/address-list"}) {
      out[m] = rows(m);
    }
    // In the fixture this changes just the tarn-out rule. The operator's main-in rule already has
    // a comment and keeps it.
    for (json& r : out["/routing/filter/rule"]) {
      if (!r.contains("comment")) r["comment"] = "tarnwick";
    }
    return out;
  }
};

// Every menu the driver may touch, compared as a whole (order of rows aside from the operator's).
json sortedRows(json menu) {
  // Restored rows are added after the ones that stayed, so main-in, last in the fixture, comes
  // first after a rollback. Sorting by the dumped text removes that difference; object keys are
  // kept in sorted order, so equal rows dump alike. Duplicates are kept, so an object restored
  // twice still fails the comparison.
  std::vector<json> v(menu.begin(), menu.end());
  std::sort(v.begin(), v.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
  return json(v);
}

TEST_F(DriverTest, ApplyThenCommitKeepsTheDeploy) {
  Outcome<DriverResult> a = drv_->ApplyConfig(ctx_, artifact(), {});
  ASSERT_TRUE(a.ok()) << a.error.Message();
  EXPECT_TRUE(a.value.needs_confirm);
  EXPECT_THAT(a.value.logs, Contains("safety rollback scheduler armed (2m timeout)"));
  json sched = peer_->Menu("/system/scheduler");
  ASSERT_EQ(sched.size(), 1u);
  EXPECT_EQ(sched[0]["name"], "tarn-safety-rollback");
  // The router's clock stands at 10:00:00 and kSafetyDelay is 120 seconds, which gives 10:02:00 on
  // the same day. The time has to come from the router's clock, because the scheduler runs by it
  // and not by the agent's.
  EXPECT_EQ(sched[0]["start-date"], "2026-12-26");
  EXPECT_EQ(sched[0]["start-time"], "10:02:00");
  EXPECT_EQ(sched[0]["comment"], "tarnwick-safety");
  // The operator's main-in rule stays in place and the artifact's rule lands behind it. Both old
  // agent rules are gone, tarn-out among them although it carries no comment.
  EXPECT_THAT(column("/routing/filter/rule", "rule"),
              ElementsAre("accept", "if (dst in 10.1.0.0/16) { accept }"));
  EXPECT_THAT(column("/routing/bgp/connection", "name"), ElementsAre("tarn-p2"));
  // The template was cleaned up with the other commented objects; the operator's list stays.
  EXPECT_THAT(column("/routing/bgp/template", "name"), ElementsAre("default"));
  EXPECT_THAT(column("/ip/firewall/address-list", "list"), ElementsAre("ops"));

  Outcome<DriverResult> c = drv_->Commit(ctx_);
  ASSERT_TRUE(c.ok()) << c.error.Message();
  EXPECT_THAT(c.value.logs, ElementsAre("MikroTik: safety rollback disarmed — deploy confirmed"));
  EXPECT_TRUE(peer_->Menu("/system/scheduler").empty());
  // Ten minutes is well past the two-minute deadline, so a scheduler that survived the commit
  // would have fired by now and removed tarn-p2.
  peer_->Advance(600);
  EXPECT_THAT(column("/routing/bgp/connection", "name"), ElementsAre("tarn-p2"));
}

TEST_F(DriverTest, RollbackRestoresWhatTheCleanupRemoved) {
  // Taken before the apply, since the clean-up removes these objects. The tarn-in comment holds
  // quotes, a backslash, a dollar sign and a question mark, so the comparison holds only if the
  // snapshot script escapes them and they are read back unchanged; the disabled state of tarn-out
  // must survive too.
  json pre = before();
  ASSERT_TRUE(drv_->ApplyConfig(ctx_, artifact(), {}).ok());
  Outcome<DriverResult> r = drv_->Rollback(ctx_);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value.success) << ::testing::PrintToString(r.value.logs);
  EXPECT_EQ(r.value.status, "success");
  for (auto& [menu, want] : pre.items()) {
    SCOPED_TRACE(menu);
    EXPECT_EQ(sortedRows(rows(menu)), sortedRows(want));
  }
  EXPECT_TRUE(peer_->Menu("/system/scheduler").empty());
}

TEST_F(DriverTest, RollbackThatCannotRestoreEverythingIsPartial) {
  ASSERT_TRUE(drv_->ApplyConfig(ctx_, artifact(), {}).ok());
  // Meanwhile an operator adds the entry the agent owned, under a comment of their own: the
  // restore's add is answered "already have" and the agent's entry does not come back.
  peer_->Load(json::parse(R"({"menus": {"/ip/firewall/address-list": [
      {"list": "ops", "address": "198.51.100.0/24", "comment": "operator"},
      {"list": "tarn-fw", "address": "203.0.113.0/24", "comment": "ops"}]}})"));
  Outcome<DriverResult> r = drv_->Rollback(ctx_);
  EXPECT_FALSE(r.value.success);
  EXPECT_EQ(r.value.status, "partial");
  EXPECT_THAT(r.value.warnings, ElementsAre("manual verification required"));
  // No script line counts as failed here. The shortfall shows up when the managed objects are read
  // again and compared with the snapshot, which is why the log reports a restore and a difference
  // at once.
  EXPECT_THAT(r.value.logs,
              Contains("pre-apply snapshot restored, but the router's managed objects differ from the snapshot"));
}

// No apply has run, so there is no snapshot to put back. The agent's objects are removed, and the
// result is "partial" because the earlier state cannot be re-created.
TEST_F(DriverTest, RollbackWithoutSnapshotRemovesOnly) {
  Outcome<DriverResult> r = drv_->Rollback(ctx_);
  EXPECT_FALSE(r.value.success);
  EXPECT_EQ(r.value.status, "partial");
  EXPECT_THAT(r.value.warnings, ElementsAre("manual verification required"));
  // tarn-out stays because it has no agent comment, whereas the clean-up before an apply does take
  // it away. The commented tarn-in rule is removed.
  EXPECT_THAT(column("/routing/filter/rule", "chain"), ElementsAre("tarn-out", "main-in"));
  EXPECT_THAT(column("/ip/firewall/address-list", "list"), ElementsAre("ops"));
}

TEST_F(DriverTest, AFiredSchedulerFailsTheCommitAndRollbackRestores) {
  json pre = before();
  ASSERT_TRUE(drv_->ApplyConfig(ctx_, artifact(), {}).ok());
  // The scheduler is due 120 seconds after the apply. At 119 seconds the deploy must still be
  // live; the two further seconds below bring the clock to 121, just past the deadline.
  peer_->Advance(119);
  EXPECT_THAT(column("/routing/bgp/connection", "name"), ElementsAre("tarn-p2"));
  peer_->Advance(2);  // a long validation: the scheduler fires and removes every agent-owned object
  EXPECT_TRUE(rows("/routing/bgp/connection").empty());
  EXPECT_THAT(column("/routing/filter/rule", "chain"), ElementsAre("main-in"));
  // The on-event script removes its own scheduler entry first. That missing entry is how Commit
  // learns that the deploy has been reverted.
  EXPECT_TRUE(peer_->Menu("/system/scheduler").empty());

  Outcome<DriverResult> c = drv_->Commit(ctx_);
  ASSERT_FALSE(c.ok());
  EXPECT_FALSE(c.value.success);
  EXPECT_THAT(c.error.Message(), HasSubstr("apply_error: safety rollback scheduler is gone"));
  // The snapshot has to outlive both the fired scheduler and the failed commit. The scheduler only
  // removes objects, so this rollback is what brings the earlier ones back.
  Outcome<DriverResult> r = drv_->Rollback(ctx_);
  EXPECT_TRUE(r.value.success) << ::testing::PrintToString(r.value.logs);
  for (auto& [menu, want] : pre.items()) {
    SCOPED_TRACE(menu);
    EXPECT_EQ(sortedRows(rows(menu)), sortedRows(want));
  }
}

TEST_F(DriverTest, FirstDeployIsGuardedAndItsSchedulerIsTheRevert) {
  // Empty menus stand for a router the agent has never deployed to. The snapshot is then an empty
  // script, but the scheduler must be armed all the same: removing the new objects is the whole
  // revert.
  peer_->Load({{"menus", {{"/routing/filter/rule", json::array()}, {"/routing/filter/address-list", json::array()},
                          {"/routing/bgp/template", json::array()}, {"/routing/bgp/connection", json::array()},
                          {"/ip/firewall/address-list", json::array()}}}});
  Outcome<DriverResult> a = drv_->ApplyConfig(ctx_, artifact(), {});
  ASSERT_TRUE(a.ok()) << a.error.Message();
  EXPECT_THAT(a.value.logs, Contains("pre-apply snapshot taken (0 chars)"));
  EXPECT_EQ(peer_->Menu("/system/scheduler").size(), 1u);
  peer_->Advance(121);
  EXPECT_TRUE(rows("/routing/filter/rule").empty());
  EXPECT_TRUE(rows("/routing/bgp/connection").empty());
}

TEST_F(DriverTest, AFailedLineRestoresThePreApplyState) {
  json pre = before();
  // The two good lines come first and are already live when the router refuses the third, so the
  // restore has to remove them as well as bring back what the clean-up took.
  std::string text = std::string(kArtifact) + "/routing filter rule add chain=tarn-x rule=accept dynamic=yes\n";
  Outcome<DriverResult> a = drv_->ApplyConfig(ctx_, artifact(text), {});
  ASSERT_FALSE(a.ok());
  const DriverError* de = base::As<DriverError>(a.error);
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->category, "apply_error");
  // A refused artifact line is reported as not retryable, unlike the failed clean-up in the next
  // test.
  EXPECT_FALSE(de->retryable);
  EXPECT_EQ(de->message,
            "RouterOS API apply failed: apply line [/routing filter rule add chain=tarn-x rule=accept dynamic=yes]: "
            "/routing/filter/rule: unknown parameter; pre-apply state restored");
  EXPECT_THAT(a.value.logs, Contains("pre-apply snapshot restored"));
  for (auto& [menu, want] : pre.items()) {
    SCOPED_TRACE(menu);
    EXPECT_EQ(sortedRows(rows(menu)), sortedRows(want));
  }
  // The scheduler has to go after a restore too; left armed, it would later remove the objects
  // just put back.
  EXPECT_TRUE(peer_->Menu("/system/scheduler").empty());
}

TEST_F(DriverTest, AFailedCleanupStopsRestoresAndIsRetryable) {
  json pre = before();
  // The trap hits the clean-up, before any artifact line is sent. The error below names the rule
  // by chain and id and passes on the router's own text.
  peer_->Fault({{"cmd", "/routing/filter/rule/remove"}, {"kind", "trap"}, {"message", "failure: item is locked"}});
  Outcome<DriverResult> a = drv_->ApplyConfig(ctx_, artifact(), {});
  ASSERT_FALSE(a.ok());
  const DriverError* de = base::As<DriverError>(a.error);
  ASSERT_NE(de, nullptr);
  EXPECT_TRUE(de->retryable);
  EXPECT_THAT(de->message, HasSubstr("RouterOS filter-rule cleanup failed: filter rule chain=tarn-in id=*1: failure: "
                                     "item is locked"));
  // The restore re-creates tarn-p1 with one add. Had the apply carried on after the failed
  // clean-up, the add of tarn-p2 would make it two.
  EXPECT_EQ(sent("/routing/bgp/connection/add"), 1);  // the restore's only, no artifact line
  for (auto& [menu, want] : pre.items()) {
    SCOPED_TRACE(menu);
    EXPECT_EQ(sortedRows(rows(menu)), sortedRows(want));
  }
  EXPECT_TRUE(peer_->Menu("/system/scheduler").empty());
}

TEST_F(DriverTest, DryRunSendsNothing) {
  // Drops what was logged before the call, so the empty log at the end shows that the dry run sent
  // no command, not even the reads for a snapshot.
  peer_->ClearLog();
  Outcome<DriverResult> a = drv_->ApplyConfig(ctx_, artifact(), {.dry_run = true});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value.status, "skipped");
  EXPECT_EQ(a.value.logs.size(), 2u);
  EXPECT_TRUE(peer_->Log().empty());
}

TEST_F(DriverTest, GhostSessions) {
  struct Case {
    std::string name, established, last_started;
    bool finding;
  } cases[] = {
      {"tarn-p1-1", "false", "2026-12-26 09:58:59", true},
      {"tarn-p1-1", "false", "2026-12-26 09:59:01", false},
      {"tarn-p1-1", "true", "2026-12-26 09:00:00", false},
      {"tarn-p1-1", "false", "dec/26/2026 09:00:00", false},
      {"ops-1", "false", "2026-12-26 09:00:00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.established + " " + c.last_started);
    // Puts the menus and the clock back, so each case applies to the same router at the same time.
    // The commit at the end of the loop disarms the scheduler before the next round.
    peer_->Load(json::parse(kRouter));
    ASSERT_TRUE(drv_->ApplyConfig(ctx_, artifact(), {}).ok());
    // The session is loaded after the apply, because the check compares it with the router time
    // the driver noted when that apply began.
    peer_->Load({{"menus",
                  {{"/routing/bgp/session",
                    {{{"name", c.name}, {"remote.address", "192.0.2.2"}, {"remote.as", "65002"},
                      {"established", c.established}, {"last-started", c.last_started}}}}}}});
    Outcome<DriverResult> v = drv_->ValidatePostDeploy(ctx_, artifact());
    EXPECT_EQ(v.value.success, !c.finding);
    if (c.finding) {
      EXPECT_EQ(v.value.status, "validation_error");
      EXPECT_THAT(v.value.errors,
                  ElementsAre("peer 192.0.2.2 (AS 65002, session tarn-p1-1): last-started=2026-12-26 09:58:59 before "
                              "apply-start=2026-12-26 10:00:00 — RouterOS lockout cache"));
    }
    (void)drv_->Commit(ctx_);
  }
}

TEST_F(DriverTest, ClockInAnotherFormTurnsTheGhostCheckOff) {
  // The router now prints dates as dec/26/2026, which parseRouterTime does not accept. The apply
  // goes on with a warning, and validation passes because there is no start time to compare
  // sessions with.
  peer_->Load({{"clock_format", "old"}});
  Outcome<DriverResult> a = drv_->ApplyConfig(ctx_, artifact(), {});
  ASSERT_TRUE(a.ok());
  EXPECT_THAT(a.value.logs, Contains("warning: could not read /system/clock for ghost-session check: could not parse "
                                     "/system/clock: dec/26/2026 10:00:00"));
  Outcome<DriverResult> v = drv_->ValidatePostDeploy(ctx_, artifact());
  EXPECT_TRUE(v.value.success);
  EXPECT_EQ(v.value.logs.size(), 4u);
}

TEST_F(DriverTest, HealthDiffAndCapabilities) {
  Outcome<HealthResult> h = drv_->HealthCheck(ctx_);
  EXPECT_TRUE(h.value.healthy);
  EXPECT_EQ(h.value.router_facts["version"], "7.16.2 (stable)");
  EXPECT_EQ(h.value.router_facts["board_name"], "CHR");
  // With no resource data the facts shrink to the two the driver knows by itself. The whole map is
  // compared, so version and board_name must be absent and not merely empty.
  peer_->Load({{"resource", json::object()}});
  h = drv_->HealthCheck(ctx_);
  EXPECT_EQ(h.value.router_facts, (TextMap{{"platform", "mikrotik"}, {"host", "127.0.0.1"}}));

  // The diff looks at chain names and not at rule bodies: rule=x differs from the rule on the
  // router, yet nothing is reported because tarn-in exists.
  EXPECT_FALSE(drv_->DiffAgainstArtifact(ctx_, artifact("/routing filter rule add chain=tarn-in rule=x"), {}).value.has_diff);
  Outcome<DiffResult> d =
      drv_->DiffAgainstArtifact(ctx_, artifact("/routing filter rule add chain=tarn-gone rule=x chain=tarn-in"), {});
  EXPECT_TRUE(d.value.has_diff);
  EXPECT_EQ(d.value.summary, "missing chains: tarn-gone");

  client::Artifact other = artifact();
  other.platform = "junos";
  Outcome<CapabilityResult> cap = drv_->ValidateCapabilities(ctx_, other);
  EXPECT_FALSE(cap.value.supported);
  EXPECT_THAT(cap.value.errors, ElementsAre("artifact is for platform \"junos\" but this driver handles mikrotik"));
}

TEST_F(DriverTest, PortSelectsTransport) {
  auto pki = testing::TestPKI::Create();
  auto tls_peer = testing::RosPeer::Start({.cert_file = pki->server().cert_file, .key_file = pki->server().key_file});
  ASSERT_TRUE(tls_peer);
  struct Case {
    int64_t port;
    // Port 0 falls back to the plain default, 8728. TLS is chosen by the exact port 8729, so 443
    // is dialled in plain.
    int dialled;
    bool tls;
  } cases[] = {{0, 8728, false}, {8729, 8729, true}, {443, 443, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    int dialled = 0;
    Options opts = FastOptions();
    opts.api.tls = *transport::BuildTLSSettings("", "", pki->ca_file());
    // The hook records the port the driver asked for, then connects to the test peer's real one.
    // It hands back a bare TCP connection, so the TLS case succeeds only if the client adds TLS
    // itself. The lambda refers to locals of this loop body; the driver is declared after them and
    // so is destroyed first.
    int real = c.tls ? (*tls_peer)->port() : peer_->port();
    opts.api.dial = [&](const base::Context& ctx, const std::string& host, int port) {
      dialled = port;
      return transport::DialTCP(ctx, host, real, true);
    };
    auto d = New(opts);
    base::Error err = d->Connect(ctx_, {.host = "127.0.0.1", .port = c.port}, {.username = "admin", .password = "secret"});
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(dialled, c.dialled);
    // A command after the login shows that the connection really works over the chosen transport.
    EXPECT_TRUE(d->HealthCheck(ctx_).value.healthy);
    (void)d->Disconnect(ctx_);
  }
  auto d = New(FastOptions());
  // There is no dial hook here, so the peer's own port is used. The message is built in layers:
  // the driver adds the host and port, followed by the login step and the router's reason.
  base::Error err = d->Connect(ctx_, {.host = "127.0.0.1", .port = peer_->port()}, {.username = "admin", .password = "x"});
  EXPECT_EQ(err.Message(), fmt::format("routeros api connect 127.0.0.1:{}: login: login failed: invalid user name or "
                                       "password (6)",
                                       peer_->port()));
}

}  // namespace
}  // namespace tarnwick::drivers::mikrotik
