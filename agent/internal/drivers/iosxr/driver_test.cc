// The driver against a scripted IOS XR box behind the real sshd: the peer
// (testdata/iosxr_peer.py) keeps running and candidate configuration per model, the candidate
// lock and a commit database, so the deploy tests assert what ended up on the box.
#include "agent/internal/drivers/iosxr/driver.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/base/files.h"
#include "agent/internal/client/client.h"
#include "agent/testing/helpers.h"
#include "agent/testing/sshd_fixture.h"

namespace tarnwick::drivers::iosxr {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kTestdata = "agent/internal/drivers/iosxr/testdata";

// The name is relative to the testdata directory. The same files seed the box and serve as the
// expected configuration.
std::string testdata(std::string_view name) { return tarnwick::testing::ReadSource(fmt::format("{}/{}", kTestdata, name)); }

// The platform is the driver's kPlatform. Only the text differs between tests.
client::Artifact artifact(std::string text) {
  client::Artifact a;
  a.id = "art-1";
  a.platform = "ios_xr";
  a.schema_version = 1;
  a.config_text = std::move(text);
  return a;
}

// What Core renders for the box: a policy, a static route, a new interface and a neighbour.
constexpr const char* kArtifact =
    "route-policy RP-NEW\n"
    "  pass\n"
    "end-policy\n"
    "!\n"
    "interface GigabitEthernet0/0/0/2\n"
    " description to customer C\n"
    " ipv4 address 203.0.113.1 255.255.255.252\n"
    "!\n"
    "router static\n"
    " address-family ipv4 unicast\n"
    "  10.9.0.0/16 GigabitEthernet0/0/0/2 203.0.113.2\n"
    " !\n"
    "!\n"
    "router bgp 65000\n"
    " neighbor 203.0.113.2\n"
    "  remote-as 65003\n"
    "  address-family ipv4 unicast\n"
    "   route-policy RP-NEW in\n"
    "  !\n"
    " !\n"
    "!\n";

// One sshd serves the whole suite, and the box's state lives in a file under state_dir_ which
// every SetUp rewrites. Tests read that file through Box() to see what the router ended up with,
// independently of what the driver reported.
class IOSXRBox : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/iosxr-box-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    state_dir_ = tmpl;
    tarnwick::testing::SSHDOptions opts;
    const std::string dir = tarnwick::testing::SourcePath(kTestdata);
    // sshd runs this command for the netconf subsystem, handing the peer the state directory and
    // the testdata directory.
    opts.subsystems.push_back({"netconf", "/usr/bin/python3 " + dir + "/iosxr_peer.py " + state_dir_ + " " + dir});
    auto sshd = tarnwick::testing::SSHD::Start(opts);
    ASSERT_TRUE(sshd) << sshd.error().Message();
    // Ownership moves to the raw static pointer and ends in TearDownTestSuite. If the start
    // failed, sshd_ stays null and SetUp stops each test before it can use it.
    sshd_ = std::move(*sshd).release();
  }
  static void TearDownTestSuite() {
    // The server goes first, so the state directory is not removed under a running one. Deleting a
    // null pointer after a failed start does nothing.
    delete sshd_;
    sshd_ = nullptr;
    (void)tarnwick::testing::RunProgram({"rm", "-rf", state_dir_});
  }

  void SetUp() override {
    ASSERT_NE(sshd_, nullptr);
    // Starting from a fresh box keeps the tests independent of their order.
    Reset(json::object());
  }
  void TearDown() override {
    if (drv_) (void)drv_->Disconnect(base::Context::Background());
    // The session's end releases what it held; wait for it before the next test's box.
    EXPECT_TRUE(tarnwick::testing::Eventually([&] { return Box()["lock"].is_null(); }));
  }

  // Built anew from the files on each call, so it is both the starting state and the expected
  // value for "nothing changed".
  static json Running() {
    return {{"routing-policy", testdata("cfg_routing_policy.xml")},
            {"bgp", testdata("cfg_bgp.xml")},
            {"interface-configurations", testdata("cfg_interfaces.xml")},
            {"router-static", testdata("cfg_static.xml")}};
  }

  void Reset(const json& extra) {
    json st = {{"running", Running()}, {"candidate", nullptr}, {"lock", nullptr}, {"commits", json::array()},
               {"cli", json::array()}, {"faults", json::object()}};
    // update replaces whole top-level keys: passing "faults" swaps the empty object for the given
    // one and leaves running, lock and commits at their defaults.
    st.update(extra);
    ASSERT_TRUE(tarnwick::testing::Eventually([&] {
      // The write holds a lock on a separate file, because opening state.json for writing
      // truncates it at once. The lock goes when the process ends.
      auto out = tarnwick::testing::RunProgram({"/usr/bin/python3", "-c",
                                               "import json,sys,fcntl\n"
                                               "f=open(sys.argv[1]+'/state.json.lock','a+');fcntl.flock(f,2)\n"
                                               "open(sys.argv[1]+'/state.json','w').write(sys.argv[2])",
                                               state_dir_, st.dump()});
      return out.has_value();
    }));
  }

  // Asks the peer script for the state instead of reading the file here. If that fails, the test
  // is marked as failed and a null value comes back, so callers can still index it without an
  // exception.
  json Box() {
    auto out = tarnwick::testing::RunProgram({"/usr/bin/python3",
                                             tarnwick::testing::SourcePath(kTestdata) + "/iosxr_peer.py", "show",
                                             state_dir_});
    EXPECT_TRUE(out) << (out ? "" : out.error().Message());
    return out ? json::parse(*out) : json();
  }

  // The port is the one the fixture's sshd listens on, so Connect's default of 830 is not used
  // here.
  Target target() const { return Target{"r1", "127.0.0.1", sshd_->port(), "ios_xr", ""}; }
  AuthProfile auth() const {
    AuthProfile a;
    a.username = sshd_->key_user();
    a.ssh_key_file = sshd_->ClientKeyFile(tarnwick::testing::SSHKeyType::kEd25519);
    a.ssh_known_hosts = sshd_->known_hosts_file();
    return a;
  }

  // The driver is stored in drv_ so that TearDown can disconnect it. EXPECT is used because ASSERT
  // returns without a value, which a function returning a reference cannot do.
  Driver& Connected() {
    drv_ = std::make_unique<Driver>();
    base::Error err = drv_->Connect(ctx_, target(), auth());
    EXPECT_TRUE(err.ok()) << err.Message();
    return *drv_;
  }

  // The first log line of each apply, dry runs included; its port changes with the fixture.
  std::string connecting() const { return fmt::format("connecting to 127.0.0.1:{} via NETCONF", sshd_->port()); }

  static inline tarnwick::testing::SSHD* sshd_ = nullptr;
  static inline std::string state_dir_;
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<Driver> drv_;
};

// An error that is no DriverError gives "", so a comparison fails with a readable message instead
// of a null dereference.
std::string categoryOf(const base::Error& err) {
  const DriverError* de = base::As<DriverError>(err);
  return de ? de->category : "";
}

TEST_F(IOSXRBox, ApplyMergesEveryPayloadAndCommits) {
  Driver& d = Connected();
  Outcome<DriverResult> r = d.ApplyConfig(ctx_, artifact(kArtifact), {});
  ASSERT_TRUE(r.ok()) << r.error.Message();
  EXPECT_EQ(r.value.status, "success");
  // ElementsAre fixes the order as well as the content: lock, policies, static routes, interfaces,
  // BGP, validation, commit. Moving an edit in ApplyConfig breaks this list.
  EXPECT_THAT(r.value.logs,
              ElementsAre(connecting(), "candidate datastore locked",
                          "routing-policy config loaded (0 prefix-sets, 0 community-sets, 0 large-community-sets, 0 "
                          "as-path-sets, 1 route-policies)",
                          "static routes loaded", "interfaces loaded (1)", "bgp config loaded (as 65000, 1 neighbors)",
                          "configuration validated", "committed successfully"));
  json box = Box();
  EXPECT_TRUE(box["lock"].is_null());
  EXPECT_TRUE(box["candidate"].is_null());
  // Four payloads, one commit: the edits gather in the candidate and go live together.
  ASSERT_EQ(box["commits"].size(), 1u);
  const json& run = box["running"];
  // Merged: the new entries beside the router's own.
  EXPECT_THAT(run["routing-policy"].get<std::string>(), HasSubstr("<route-policy-name>RP-NEW</route-policy-name>"));
  // The router's own policy is still there, which a replace instead of a merge would have removed.
  // The BGP and static checks below pair a new entry with an old one in the same way.
  EXPECT_THAT(run["routing-policy"].get<std::string>(), HasSubstr("RP-CUST-IN"));
  EXPECT_THAT(run["bgp"].get<std::string>(), HasSubstr("<neighbor-address>203.0.113.2</neighbor-address>"));
  EXPECT_THAT(run["bgp"].get<std::string>(), HasSubstr("<neighbor-address>198.51.100.2</neighbor-address>"));
  EXPECT_THAT(run["router-static"].get<std::string>(), HasSubstr("<prefix>10.9.0.0</prefix>"));
  EXPECT_THAT(run["router-static"].get<std::string>(), HasSubstr("<prefix>0.0.0.0</prefix>"));
  EXPECT_THAT(run["interface-configurations"].get<std::string>(),
              HasSubstr("<interface-name>GigabitEthernet0/0/0/2</interface-name>"));
}

TEST_F(IOSXRBox, FailuresLeaveTheBoxAsItWasAndTheLockFree) {
  struct Case {
    std::string name;
    json faults;
    std::string text;
    std::string category;
    std::string message;
  };
  // The cases stop the deploy at different steps. When the BGP edit is refused, three payloads are
  // already in the candidate, so the discard is really exercised. The unreadable AS number fails
  // before the lock is taken.
  const std::vector<Case> cases = {
      {"bgp edit refused", {{"edit", {{"bgp", "'BGP' detected the 'warning' condition 'invalid remote-as'"}}}},
       kArtifact, "load_error", "edit-config (bgp): "},
      {"policy without its end line", json::object(), "route-policy RP-OPEN\n  pass\n", "validate_error",
       "validate failed: "},
      {"static route via an unknown interface", json::object(),
       "router static\n address-family ipv4 unicast\n  10.8.0.0/16 GigabitEthernet0/0/0/7\n !\n!\n", "validate_error",
       "validate failed: "},
      {"commit refused", {{"commit", "'sysdb' detected the 'warning' condition 'commit failed'"}}, kArtifact,
       "commit_error", "commit: "},
      {"AS number it cannot read", json::object(), "router bgp 65000\n neighbor 192.0.2.1\n  remote-as 1.x\n!\n",
       "parse_error", "router bgp: cannot read the AS number \"1.x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The faults must be in place before the driver connects and starts the deploy.
    Reset({{"faults", c.faults}});
    Driver& d = Connected();
    Outcome<DriverResult> r = d.ApplyConfig(ctx_, artifact(c.text), {});
    EXPECT_EQ(categoryOf(r.error), c.category) << r.error.Message();
    EXPECT_THAT(r.error.Message(), HasSubstr(c.message));
    EXPECT_FALSE(r.value.success);
    // Only a refused commit adds a log line of its own before the cleanup.
    if (c.category == "commit_error") {
      EXPECT_THAT(r.value.logs, Contains(StartsWith("commit failed: ")));
    }
    json box = Box();
    // These checks hold for each case alike: lock free, candidate gone, running configuration
    // untouched and no commit point.
    EXPECT_TRUE(box["lock"].is_null());
    EXPECT_TRUE(box["candidate"].is_null());
    EXPECT_EQ(box["running"], Running());
    EXPECT_TRUE(box["commits"].empty());
    (void)drv_->Disconnect(ctx_);
    // With the session closed and the driver gone, the next case can rewrite the box without an
    // old session still acting on it.
    drv_.reset();
  }
}

TEST_F(IOSXRBox, DryRunAndNothingToTranslateChangeNothing) {
  Driver& d = Connected();
  // The same artifact changes the box in the first test, so the unchanged configuration below is
  // due to the dry run.
  Outcome<DriverResult> dry = d.ApplyConfig(ctx_, artifact(kArtifact), {.dry_run = true});
  EXPECT_EQ(dry.value.status, "skipped");
  EXPECT_THAT(dry.value.logs, ElementsAre(connecting(), "DRY RUN: skipping NETCONF edit-config"));
  // None of the four parsers takes anything from a hostname line, so the driver locks, validates
  // and commits without an edit.
  Outcome<DriverResult> none = d.ApplyConfig(ctx_, artifact("hostname xr1\n"), {});
  ASSERT_TRUE(none.ok()) << none.error.Message();
  EXPECT_THAT(none.value.logs, ElementsAre(connecting(), "candidate datastore locked", "configuration validated",
                                           "committed successfully"));
  json box = Box();
  EXPECT_EQ(box["running"], Running());
  EXPECT_TRUE(box["commits"].empty());  // an empty commit makes no commit point
  EXPECT_TRUE(box["lock"].is_null());
}

TEST_F(IOSXRBox, LockHeldElsewhereIsRetryable) {
  Reset({{"faults", {{"lock", "held"}}}});
  Outcome<DriverResult> r = Connected().ApplyConfig(ctx_, artifact(kArtifact), {});
  const DriverError* de = base::As<DriverError>(r.error);
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->category, "lock_error");
  EXPECT_TRUE(de->retryable);
  EXPECT_THAT(r.error.Message(), HasSubstr("lock candidate: "));
  // The log ends before "candidate datastore locked", which shows that no edit was attempted
  // without the lock.
  EXPECT_THAT(r.value.logs, ElementsAre(connecting()));
  EXPECT_EQ(Box()["running"], Running());
}

TEST_F(IOSXRBox, RollbackUndoesOnlyThisDeploysCommit) {
  // The box's last commit point is someone else's: a rollback without a commit of ours keeps it.
  json older = Running();
  // The older commit lacks the static routes, so undoing it by mistake would show up as a changed
  // running configuration.
  older.erase("router-static");
  Reset({{"commits", json::array({older})}});
  Driver& d = Connected();
  Outcome<DriverResult> none = d.Rollback(ctx_);
  EXPECT_TRUE(none.value.success);
  EXPECT_EQ(Box()["running"], Running());

  ASSERT_TRUE(d.ApplyConfig(ctx_, artifact(kArtifact), {}).ok());
  // Proves that the apply changed something; without it the final comparison would also pass for a
  // rollback that did nothing.
  EXPECT_NE(Box()["running"], Running());
  Outcome<DriverResult> r = d.Rollback(ctx_);
  EXPECT_TRUE(r.value.success);
  EXPECT_THAT(r.value.logs, ElementsAre("requesting rollback to previous commit", "rollback committed"));
  EXPECT_EQ(Box()["running"], Running());
}

TEST_F(IOSXRBox, CancelMidApplyEndsPromptlyAndFreesTheLock) {
  // Slowing down validation leaves a wide window in which the cancel arrives while the driver
  // waits for the router.
  Reset({{"faults", {{"slow", {{"validate", 15}}}}}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Connected() would use the background context, so the driver is set up by hand with the one
  // that can be cancelled.
  drv_ = std::make_unique<Driver>();
  ASSERT_TRUE(drv_->Connect(ctx, target(), auth()).ok());
  // The init-capture gives the thread its own copy of cancel. The 500 ms let the edits finish
  // first, so that the cancel lands in the validation, as the category checked below requires.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Outcome<DriverResult> r = drv_->ApplyConfig(ctx, artifact(kArtifact), {});
  // Joined before the checks, because destroying a joinable thread ends the process.
  canceller.join();
  EXPECT_FALSE(r.ok());
  // The bound shows that the driver did not sit out the slow validation.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(categoryOf(r.error), "validate_error");
  // The router drops the session's candidate and lock when the session ends.
  EXPECT_TRUE(tarnwick::testing::Eventually([&] { return Box()["lock"].is_null(); }, std::chrono::seconds(20)));
  EXPECT_EQ(Box()["running"], Running());
}

TEST_F(IOSXRBox, HealthCheckReadsTheOperationalModel) {
  Outcome<HealthResult> h = Connected().HealthCheck(ctx_);
  EXPECT_TRUE(h.value.healthy) << ::testing::PrintToString(h.value.errors);
  EXPECT_EQ(h.value.router_facts.at("platform"), "ios_xr");
  EXPECT_EQ(h.value.router_facts.at("host"), "127.0.0.1");
}

TEST_F(IOSXRBox, ResetSessionRunsTheClearCommand) {
  // The upper-case mode checks that case is ignored, and the colon in the peer selects the IPv6
  // form.
  Outcome<DriverResult> r = Connected().ResetSession(ctx_, "2001:db8::2", "SOFT");
  ASSERT_TRUE(r.ok()) << r.error.Message();
  EXPECT_THAT(r.value.logs, ElementsAre("IOS-XR cli-exec issued: clear bgp ipv6 unicast neighbor 2001:db8::2 soft"));
  // The log shows what the driver meant to send; this shows the command the box received after XML
  // escaping and parsing.
  EXPECT_THAT(Box()["cli"], ElementsAre("clear bgp ipv6 unicast neighbor 2001:db8::2 soft"));
}

TEST_F(IOSXRBox, PostDeployCountsSessionsByStateAndDiffComparesWholeNames) {
  Driver& d = Connected();
  // The artifact is empty because post-deploy validation reads only the router.
  Outcome<DriverResult> v = d.ValidatePostDeploy(ctx_, artifact(""));
  EXPECT_THAT(v.value.logs, ElementsAre("running post-deploy validation", "BGP neighbors: 3 total, 1 established",
                                        "route-policies on device: 2 total, 1 managed by tarnwick."));
  // RP-CUST is a prefix of RP-CUST-IN, which the box holds. A substring search would find both, so
  // only a comparison of whole names reports RP-CUST as missing.
  Outcome<DiffResult> diff = d.DiffAgainstArtifact(ctx_, artifact("route-policy RP-CUST\nroute-policy RP-CUST-IN\n"), {});
  EXPECT_TRUE(diff.value.has_diff);
  EXPECT_EQ(diff.value.summary, "missing policies: RP-CUST");
}

// The four dereferenced lists must be set, so this is called only after CollectState has
// succeeded.
json stateJSON(const DeviceState& st) {
  return {{"platform", st.platform},
          {"router_facts", st.router_facts},
          {"bgp_neighbors", *st.bgp_neighbors},
          {"prefix_lists", *st.prefix_lists},
          {"policy_names", *st.policy_names},
          {"interfaces", *st.interfaces},
          {"observed_config", st.observed_config},
          {"domain_errors", st.domain_errors}};
}

TEST_F(IOSXRBox, CollectStateGolden) {
  Outcome<DeviceState> st = Connected().CollectState(ctx_, {});
  ASSERT_TRUE(st.ok()) << st.error.Message();
  // The newline matches a golden file that ends like a normal text file.
  tarnwick::testing::ExpectGolden(fmt::format("{}/collect_state.golden.json", kTestdata), stateJSON(st.value).dump(2) + "\n");
}

TEST_F(IOSXRBox, PullConfigGolden) {
  Outcome<DiscoveredConfig> c = Connected().PullConfig(ctx_);
  ASSERT_TRUE(c.ok()) << c.error.Message();
  json got = c.value;
  // The collection time differs on every run, so it is blanked before the comparison.
  got["collected_at"] = "";
  tarnwick::testing::ExpectGolden(fmt::format("{}/pull_config.golden.json", kTestdata), got.dump(2) + "\n");
}

// An independent client (ncclient's IOS XR handler) finds the box as strict as the router.
TEST_F(IOSXRBox, IndependentClientAgrees) {
  auto out = tarnwick::testing::RunProgram(
      {"/usr/bin/python3", tarnwick::testing::SourcePath(kTestdata) + "/ncclient_check.py", "127.0.0.1",
       std::to_string(sshd_->port()), sshd_->key_user(), sshd_->ClientKeyFile(tarnwick::testing::SSHKeyType::kEd25519),
       sshd_->known_hosts_file()},
      60000);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_THAT(*out, HasSubstr("ok"));
  EXPECT_EQ(Box()["running"], Running());
  // Both counts follow from the steps in ncclient_check.py and must be updated with it. The
  // running configuration equals the initial one, so the script's commits cancel out.
  EXPECT_EQ(Box()["commits"].size(), 4u);
  EXPECT_EQ(Box()["counters"]["auto_rollbacks"], 1);
}

// Uses no fixture and no server: each call has to fail before it touches the network.
TEST(IOSXRDriver, WithoutASessionNothingIsSent) {
  Driver d;
  base::Context ctx = base::Context::Background();
  EXPECT_EQ(d.ApplyConfig(ctx, artifact(kArtifact), {}).error.Message(), "not connected");
  Outcome<DiscoveredConfig> c = d.PullConfig(ctx);
  EXPECT_EQ(c.error.Message(), "not connected");
  // The platform is filled in even when the pull fails, so the result can still be attributed.
  EXPECT_EQ(c.value.platform, "ios_xr");
  // This driver does not override GetNeighborDetail, so the base class answers. The message uses
  // the name given to its constructor, "iosxr", and not the "ios_xr" of artifacts.
  EXPECT_EQ(d.GetNeighborDetail(ctx, "192.0.2.1").error.Message(),
            "unsupported: GetNeighborDetail is not implemented for platform iosxr");
}

}  // namespace
}  // namespace tarnwick::drivers::iosxr
