// The driver against a scripted Junos box behind the real sshd: the peer (testdata/junos_peer.py)
// keeps running and candidate configuration, the candidate lock, rollback history and a pending
// confirmed commit with its timer, so the deploy tests assert what ended up on the box.
#include "agent/internal/drivers/junos/driver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/base/files.h"
#include "agent/internal/client/client.h"
#include "agent/internal/drivers/junos/test_util.h"
#include "agent/testing/sshd_fixture.h"

namespace tarnwick::drivers::junos {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::Testdata;
using testutil::TestdataDir;

// Upper bound for the tests' polling loops. They stop as soon as their condition holds, so the
// full wait is spent only by a test that is about to fail.
constexpr auto kWait = std::chrono::seconds(20);

// Splits at newlines and drops empty lines; a last line without a newline is kept because eol
// falls back to the text's size. For "a\n\nb" the loop pushes "a" (eol 1), skips the empty line
// (eol equals pos, 2), then pushes "b" and stops with pos past the end.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    if (eol > pos) out.push_back(text.substr(pos, eol - pos));
    pos = eol + 1;
  }
  return out;
}

// The file is read once, at the first call. Reset takes its copy by value, so a test that changes
// the box's configuration never changes this baseline, which the assertions about an untouched box
// compare against.
const std::vector<std::string>& pe1() {
  static const std::vector<std::string> v = lines(Testdata("pe1.set"));
  return v;
}

// A junos artifact with schema version 1, the pair for which ValidateCapabilities gives neither an
// error nor a warning. The Capabilities test starts from this and changes both fields.
client::Artifact artifact(std::string text) {
  client::Artifact a;
  a.id = "art-1";
  a.platform = "junos";
  a.schema_version = 1;
  a.config_text = std::move(text);
  return a;
}

class JunosBox : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/junos-box-XXXXXX";
    // mkdtemp overwrites the X characters in place, which is why the template is a writable array
    // and the path is copied only after the call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    state_dir_ = tmpl;
    tarnwick::testing::SSHDOptions opts;
    // The SSH subsystem is a single command line: sshd runs it when a client asks for "netconf",
    // and the peer gets the state directory first and the testdata directory second.
    opts.subsystems.push_back({"netconf", "/usr/bin/python3 " + TestdataDir() + "/junos_peer.py " + state_dir_ +
                                              " " + TestdataDir()});
    auto sshd = tarnwick::testing::SSHD::Start(opts);
    ASSERT_TRUE(sshd) << sshd.error().Message();
    // Ownership passes to the static raw pointer here, and TearDownTestSuite deletes it. If an
    // assertion above fails, the pointer stays null and SetUp then fails each test.
    sshd_ = std::move(*sshd).release();
  }
  static void TearDownTestSuite() {
    // The server goes before the directory its sessions work in. Deleting a null pointer does
    // nothing, so a failed suite setup also passes through here.
    delete sshd_;
    sshd_ = nullptr;
    (void)tarnwick::testing::RunProgram({"rm", "-rf", state_dir_});
  }

  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a null
    // server; TearDown still runs and finds no driver.
    ASSERT_NE(sshd_, nullptr);
    Reset(json::object());
  }
  void TearDown() override {
    // The tests that drive the box through a Python client never create a driver and have nothing
    // to close.
    if (!drv_) return;
    (void)drv_->Disconnect(base::Context::Background());
    // Disconnect does not wait for the box to read the close-session; wait for it here (bounded),
    // so that it is not recorded among the next test's requests.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Only the last logged request counts, so a test that has already disconnected leaves at once.
    // Running out of time is not a failure here; it only ends the wait.
    for (;;) {
      std::vector<std::string> reqs = Requests();
      if (!reqs.empty() && reqs.back().find("close-session") != std::string::npos) break;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // A fresh box running pe1.set, with `extra` merged into its state (faults, routes, timers).
  void Reset(const json& extra, std::vector<std::string> running = pe1()) {
    json st = {{"running", running},
               {"seconds_per_minute", 60},
               {"routes",
                {{"received", {{"198.51.100.2", {"10.10.0.0/16", "10.20.0.0/16", "10.10.0.0/16"}}}},
                 {"advertised", {{"198.51.100.2", {"0.0.0.0/0"}}}}}}};
    // The merge is shallow: a key in extra replaces the whole default value. Passing
    // seconds_per_minute changes just that number, whereas passing routes would drop both the
    // received and the advertised defaults.
    st.update(extra);
    // The request log is removed after the state is written, so each test counts its own requests
    // from zero. On the first run there is no log yet, hence the ignored result.
    WriteBox(st);
    (void)base::RemoveFile(state_dir_ + "/requests.jsonl");
  }

  // Replaces the box's state under its lock (a session of an earlier test may still be ending).
  void WriteBox(const json& st) {
    // The lock sits on a file of its own, so it stays valid even if writing state.json puts a new
    // file in its place.
    int fd = ::open((state_dir_ + "/state.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // This blocks until the other holder lets go; there is no timeout.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_TRUE(base::AtomicWriteFile(state_dir_ + "/state.json", st.dump(), 0600).ok());
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }

  // Asks the peer script for the state instead of reading the file directly. A failed run marks
  // the test as failed and returns a null json, so a null field alone does not prove that the box
  // was read.
  json Box() {
    auto out = tarnwick::testing::RunProgram({"/usr/bin/python3", TestdataDir() + "/junos_peer.py", "show", state_dir_});
    EXPECT_TRUE(out) << (out ? "" : out.error().Message());
    return out ? json::parse(*out) : json();
  }

  // Polls the box until `pred` holds (bounded).
  json WaitForBox(const std::function<bool(const json&)>& pred) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    json st = Box();
    // The state is read once before the loop, so a condition that already holds costs no sleep.
    while (!pred(st) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      st = Box();
    }
    // On a timeout this is simply the last state seen, with no failure recorded. Callers have to
    // assert on what comes back.
    return st;
  }

  // The requests the box received, in order.
  std::vector<std::string> Requests() {
    // When the log does not exist the stream fails to open, the loop never runs and the result is
    // empty, which is what a driver that has sent nothing should show.
    std::vector<std::string> out;
    std::ifstream f(state_dir_ + "/requests.jsonl");
    // Each log line is a JSON object whose rpc member holds the request text, so tests can search
    // for the exact elements that were sent.
    for (std::string line; std::getline(f, line);) out.push_back(json::parse(line)["rpc"].get<std::string>());
    return out;
  }

  Target target() const { return Target{"r1", "127.0.0.1", sshd_->port(), "junos", ""}; }
  // Logs in with the fixture's client key and no password, and takes the host key from the
  // fixture's known-hosts file, so nothing from the account running the tests is needed.
  AuthProfile auth() const {
    AuthProfile a;
    a.username = sshd_->key_user();
    a.ssh_key_file = sshd_->ClientKeyFile(tarnwick::testing::SSHKeyType::kEd25519);
    a.ssh_known_hosts = sshd_->known_hosts_file();
    return a;
  }

  // Each call replaces drv_, which destroys the previous driver and invalidates the reference
  // returned earlier. Tests that loop over cases therefore disconnect the old driver first. A
  // failed connect is recorded, but the unconnected driver is still returned.
  Driver& Connected() {
    drv_ = std::make_unique<Driver>();
    base::Error err = drv_->Connect(ctx_, target(), auth());
    EXPECT_TRUE(err.ok()) << err.Message();
    return *drv_;
  }

  // The first log line expected from ApplyConfig on a connected driver; the port differs between
  // runs, so it is built from the fixture.
  std::string connecting() const { return fmt::format("connecting to 127.0.0.1:{} via NETCONF", sshd_->port()); }

  static inline tarnwick::testing::SSHD* sshd_ = nullptr;
  static inline std::string state_dir_;
  // This context has no deadline, so deploys using it get their confirm window from the options
  // alone.
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<Driver> drv_;
};

// Compares with testdata/<name>; with JUNOS_UPDATE_GOLDEN set, rewrites the file instead.
void expectGolden(const json& got, const std::string& name) {
  // In update mode nothing is compared, so such a run says nothing about the driver's output.
  if (std::getenv("JUNOS_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(base::WriteFile(TestdataDir() + "/" + name, got.dump(2) + "\n", 0644).ok());
    return;
  }
  // The comparison is between parsed values: key order and whitespace in the golden file do not
  // matter, but the order of array elements does.
  EXPECT_EQ(got, json::parse(Testdata(name))) << got.dump(1);
}

// Matches whole lines exactly, so a statement that differs only in spacing or quoting is not
// found. A null config has no elements and gives false.
bool hasLine(const json& config, const std::string& line) {
  for (const auto& l : config) {
    if (l == line) return true;
  }
  return false;
}

// The first field is the dry-run switch and the second the confirm window in seconds. Under a
// context without a deadline, 90 seconds round up to two minutes, which is why the deploy logs
// speak of 120s.
constexpr ApplyOptions kDeployOptions{false, 90, true, false};

// The artifact Core renders for this box: the agent-owned objects it keeps, rewritten.
constexpr const char* kArtifact =
    "set policy-options prefix-list tarn-PFX-CUSTOMER-A 198.51.100.0/24\n"
    "set policy-options policy-statement tarn-IMPORT-A term accept-cust from prefix-list tarn-PFX-CUSTOMER-A\n"
    "set policy-options policy-statement tarn-IMPORT-A term accept-cust then community add COM-CUST\n"
    "set policy-options policy-statement tarn-IMPORT-A term accept-cust then accept\n"
    "set policy-options community COM-CUST members [ 65000:100 65000:101 ]\n";

// What the box holds that the agent owns, as the deletes before the load name them: the
// prefix list once more for its reference inside the policy.
constexpr const char* kDeletes =
    "delete policy-options policy-statement tarn-IMPORT-A\n"
    "delete policy-options prefix-list tarn-PFX-CUSTOMER-A\n"
    "delete policy-options prefix-list PFX-V6-CUST\n"
    "delete policy-options prefix-list tarn-PFX-CUSTOMER-A\n"
    "delete policy-options community COM-CUST\n"
    "delete policy-options community COM-BLACKHOLE\n"
    "delete policy-options community COM-MULTI\n"
    "delete policy-options community COM-NUMERIC\n"
    "delete policy-options community COM-LARGE\n";

// The whole successful path on one driver: deploy, validate while the router's timer is running,
// then confirm. After each stage the box is checked, not just the driver's answer.
TEST_F(JunosBox, DeployConfirmedThenConfirmed) {
  Driver& d = Connected();
  Outcome<DriverResult> r = d.ApplyConfig(ctx_, artifact(kArtifact), kDeployOptions);
  ASSERT_TRUE(r.ok()) << r.error.Message();
  EXPECT_TRUE(r.value.success);
  EXPECT_EQ(r.value.status, "success");
  EXPECT_TRUE(r.value.needs_confirm);
  // The reported byte count covers the deletes and the artifact together, as both go out in one
  // load.
  const std::string load_text = std::string(kDeletes) + kArtifact;
  const std::string not_found = "statement not found [[edit policy-options prefix-list]]";
  // ElementsAre fixes the order as well as the content: lock, deletes, load, compare, check,
  // confirmed commit. Of the nine deletes, the second one for tarn-PFX-CUSTOMER-A finds the list
  // already gone, which gives the one warning.
  EXPECT_THAT(r.value.logs,
              ElementsAre(connecting(), "candidate config locked", "prepended 9 legacy-namespace delete statements",
                          fmt::format("loaded {} bytes of set-format config", load_text.size()),
                          "warning: a delete matched nothing on the device, so our record of it is out of date: " +
                              not_found,
                          StartsWith("configuration diff detected ("), "commit-check passed",
                          "commit-confirmed issued (auto-rollback in 120s if not confirmed)"));
  // The router's warning is returned unchanged here, besides the worded log line, and it does not
  // keep the deploy from succeeding.
  EXPECT_THAT(r.value.warnings, ElementsAre(not_found));

  // The deletes went first, in one load; the router was given two minutes, in its own unit.
  std::vector<std::string> reqs = Requests();
  // Each variable keeps the last request that matches. Finding the complete text inside one
  // request shows that deletes and sets were not split over several loads.
  std::string load, confirmed;
  for (const std::string& q : reqs) {
    if (q.find("<load-configuration action=\"set\">") != std::string::npos) load = q;
    if (q.find("<confirmed/>") != std::string::npos) confirmed = q;
  }
  // The text already ends in a newline and the request adds another before the closing element, so
  // an empty line in that place is expected.
  EXPECT_THAT(load, HasSubstr("<configuration-set>\n" + load_text + "\n    </configuration-set>"));
  EXPECT_THAT(confirmed, HasSubstr("<confirm-timeout>2</confirm-timeout>"));

  json box = Box();
  // The deploy gives up the candidate lock as soon as the confirmed commit is issued, while the
  // commit itself stays pending. Between deploy and confirmation nothing on the router is held
  // locked.
  EXPECT_TRUE(box["lock"].is_null());
  EXPECT_FALSE(box["pending"].is_null());
  EXPECT_TRUE(hasLine(box["running"], "set policy-options community COM-CUST members [ 65000:100 65000:101 ]"));
  EXPECT_FALSE(hasLine(box["running"], "set policy-options prefix-list tarn-PFX-CUSTOMER-A 203.0.113.0/24"));
  EXPECT_FALSE(hasLine(box["running"], "set policy-options community COM-BLACKHOLE members 65535:666"));

  // Validation comes between the deploy and Commit, so it uses up part of the router's window.
  Outcome<DriverResult> v = d.ValidatePostDeploy(ctx_, artifact(kArtifact));
  ASSERT_TRUE(v.ok());
  EXPECT_THAT(v.value.logs, ElementsAre("running post-deploy validation", "BGP neighbors: 4 total, 3 established",
                                        "Tarnwick-managed policies found: 1"));
  Outcome<DriverResult> c = d.Commit(ctx_);
  ASSERT_TRUE(c.ok()) << c.error.Message();
  EXPECT_THAT(c.value.logs, ElementsAre("commit confirmed; config is now active"));
  box = Box();
  EXPECT_TRUE(box["pending"].is_null());
  // The counter shows that the pending commit ended by confirmation and not because the timer ran
  // out.
  EXPECT_EQ(box["counters"]["confirmations"], 1);
  EXPECT_TRUE(hasLine(box["running"], "set policy-options community COM-CUST members [ 65000:100 65000:101 ]"));
}

// Names come back from the router entity-encoded and go out again in an escaped request; a name
// that is not one plain word is never put into a delete statement.
TEST_F(JunosBox, LegacyDeletesOfEncodedAndQuotedNames) {
  // Three names carry an agent prefix, but the quoted one contains a space, so two deletes are
  // expected instead of three.
  Reset(json::object(), {"set policy-options community tarn-A&B members 1:1",
                         "set policy-options community \"tarn-x y\" members 1:2",
                         "set policy-options policy-statement tarn-P then accept"});
  Driver& d = Connected();
  Outcome<DriverResult> r =
      d.ApplyConfig(ctx_, artifact("set policy-options policy-statement tarn-P then reject\n"), kDeployOptions);
  ASSERT_TRUE(r.ok()) << r.error.Message();
  EXPECT_THAT(r.value.logs, ::testing::Contains("prepended 2 legacy-namespace delete statements"));
  EXPECT_THAT(r.value.warnings, ::testing::IsEmpty());
  std::string load;
  for (const std::string& q : Requests()) {
    if (q.find("<load-configuration action=\"set\">") != std::string::npos) load = q;
  }
  // The policy is deleted before the community although the box lists the community first: deletes
  // go by kind of object, policies ahead of what they may refer to. The ampersand goes out escaped
  // once, not twice.
  EXPECT_THAT(load, HasSubstr("<configuration-set>\ndelete policy-options policy-statement tarn-P\n"
                              "delete policy-options community tarn-A&amp;B\n"
                              "set policy-options policy-statement tarn-P then reject\n"));
  // The box ends up without the community whose name has an ampersand, so the escaped name reached
  // it correctly, and the quoted community survives.
  EXPECT_EQ(Box()["running"], json::parse(R"(["set policy-options community \"tarn-x y\" members 1:2",
                                               "set policy-options policy-statement tarn-P then reject"])"));
}

TEST_F(JunosBox, FailingCompareDoesNotStopTheDeploy) {
  // A fault is keyed by the operation the box refuses and carries the error text it answers with.
  // The compare asks with get-configuration, so lock, load and commit still work.
  Reset({{"faults", {{"get-configuration", "compare unavailable"}}}});
  Driver& d = Connected();
  // The options ask for a ten-minute window, and the router is given it in its own unit.
  constexpr ApplyOptions kTenMinutes{false, 600, true, false};
  Outcome<DriverResult> r = d.ApplyConfig(ctx_, artifact("set policy-options policy-statement tarn-NEW then accept\n"),
                                          kTenMinutes);
  // Without a compare result the driver cannot tell whether anything changed, so it goes on to the
  // commit check and the confirmed commit rather than skipping them.
  ASSERT_TRUE(r.ok()) << r.error.Message();
  EXPECT_TRUE(r.value.needs_confirm);
  EXPECT_THAT(r.value.logs, ::testing::Contains(StartsWith("warning: could not compare configuration: rpc-error in response: ")));
  EXPECT_THAT(r.value.logs, ::testing::Contains("commit-check passed"));
  // 600 seconds are exactly ten minutes, so nothing is rounded and the log repeats the requested
  // window.
  EXPECT_EQ(r.value.logs.back(), "commit-confirmed issued (auto-rollback in 600s if not confirmed)");
  EXPECT_EQ(Box()["pending"]["minutes"], 10);
}

// The router waits as long as the job may still confirm: a job with twenty minutes left gives it
// twenty minutes, not the options' ninety seconds.
TEST_F(JunosBox, ConfirmWindowCoversWhatTheJobHasLeft) {
  Driver& d = Connected();
  // When ApplyConfig works out the window, slightly less than 1200 seconds remain; rounding up to
  // whole minutes gives 20 again, which the log shows as 1200s.
  auto [job, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(20));
  Outcome<DriverResult> r = d.ApplyConfig(job, artifact(kArtifact), kDeployOptions);
  // Cancelling once ApplyConfig has returned leaves the pending commit on the box, as the check of
  // its minutes below shows.
  cancel();
  ASSERT_TRUE(r.ok()) << r.error.Message();
  EXPECT_EQ(r.value.logs.back(), "commit-confirmed issued (auto-rollback in 1200s if not confirmed)");
  EXPECT_EQ(Box()["pending"]["minutes"], 20);
}

// When the router has already taken the deploy back on its own, confirming would report success
// on a box without it, and "rollback 1" would put the rejected deploy back: both refuse.
TEST_F(JunosBox, RevertedDeployIsNeitherConfirmedNorRolledBack) {
  // At 0.2 seconds to a minute, the two-minute window runs out after 0.4 seconds, so the box's own
  // rollback can be awaited.
  Reset({{"seconds_per_minute", 0.2}});
  Driver& d = Connected();
  ASSERT_TRUE(d.ApplyConfig(ctx_, artifact(kArtifact), kDeployOptions).ok());
  // The counter is read with a default of 0, because it need not exist before the first automatic
  // rollback.
  json box = WaitForBox([](const json& b) { return b["counters"].value("automatic_rollbacks", 0) == 1; });
  ASSERT_EQ(box["running"], json(pe1()));
  // Taken after the automatic rollback, so whatever that added to the history is already counted.
  // An unchanged size later means that neither call committed anything.
  const size_t commits = box["history"].size();

  Outcome<DriverResult> c = d.Commit(ctx_);
  EXPECT_THAT(c.error.Message(), StartsWith("commit_error: commit confirmation failed: the confirmed commit of this "
                                            "deploy is no longer pending"));
  Outcome<DriverResult> rb = d.Rollback(ctx_);
  // The two refusals look different to the caller: Commit returns an error, while Rollback returns
  // no error and reports the refusal through success, status and errors. Code that checks only the
  // error would take this rollback for done.
  EXPECT_TRUE(rb.ok());
  EXPECT_FALSE(rb.value.success);
  EXPECT_EQ(rb.value.status, "failed");
  EXPECT_THAT(rb.value.errors, ElementsAre(StartsWith("rollback not attempted: the confirmed commit of this deploy "
                                                      "is no longer pending")));
  box = Box();
  EXPECT_EQ(box["running"], json(pe1()));
  EXPECT_EQ(box["history"].size(), commits);
  EXPECT_TRUE(box["candidate"].is_null());
}

TEST_F(JunosBox, DryRunSendsNothing) {
  Driver& d = Connected();
  // The leading true turns on the dry run; the other options are those of a normal deploy.
  Outcome<DriverResult> r = d.ApplyConfig(ctx_, artifact(kArtifact), ApplyOptions{true, 90, true, false});
  ASSERT_TRUE(r.ok()) << r.error.Message();
  EXPECT_TRUE(r.value.success);
  EXPECT_EQ(r.value.status, "skipped");
  EXPECT_FALSE(r.value.needs_confirm);
  EXPECT_THAT(r.value.logs, ElementsAre(connecting(), "DRY RUN: skipping NETCONF load"));
  // Connecting leaves no entry in the log, so an empty list means that not even a lock was
  // requested.
  EXPECT_THAT(Requests(), ::testing::IsEmpty());
  EXPECT_EQ(Box()["running"], json(pe1()));
}

TEST_F(JunosBox, PostDeployValidationReportsButNeverJudges) {
  // One fault for each of the two queries that validation makes, so both warning paths run in the
  // same call.
  Reset({{"faults", {{"get-bgp-summary-information", "bgp down"}, {"get-config", "busy"}}}});
  Driver& d = Connected();
  Outcome<DriverResult> v = d.ValidatePostDeploy(ctx_, artifact(""));
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v.value.success);
  EXPECT_EQ(v.value.status, "success");
  // This has to be fatal, since the checks below index into the logs. Each failed query puts a
  // warning where its count would have been, so the number of lines stays at three.
  ASSERT_EQ(v.value.logs.size(), 3u);
  EXPECT_THAT(v.value.logs[1], StartsWith("warning: could not query BGP summary: rpc-error in response: "));
  EXPECT_THAT(v.value.logs[2], StartsWith("warning: could not query policy-options: rpc-error in response: "));
}

TEST_F(JunosBox, DeployWithoutChangesCommitsNothing) {
  // EXPORT-DEFAULT has no agent prefix, so no deletes are prepended and the load repeats what is
  // already running. With an agent-owned name the log would have an extra line about the deletes.
  std::vector<std::string> plain = {"set system host-name pe9",
                                    "set policy-options policy-statement EXPORT-DEFAULT term t1 then accept"};
  Reset(json::object(), plain);
  Driver& d = Connected();
  const std::string text = "set policy-options policy-statement EXPORT-DEFAULT term t1 then accept\n";
  Outcome<DriverResult> r = d.ApplyConfig(ctx_, artifact(text), kDeployOptions);
  ASSERT_TRUE(r.ok()) << r.error.Message();
  EXPECT_TRUE(r.value.success);
  EXPECT_FALSE(r.value.needs_confirm);
  EXPECT_THAT(r.value.logs, ElementsAre(connecting(), "candidate config locked",
                                        fmt::format("loaded {} bytes of set-format config", text.size()),
                                        "no configuration changes detected; skipping commit"));
  json box = Box();
  // Skipping the commit still has to discard the candidate and unlock it; otherwise the next
  // deploy could not take the lock.
  EXPECT_TRUE(box["lock"].is_null());
  EXPECT_TRUE(box["candidate"].is_null());
  EXPECT_TRUE(box["pending"].is_null());
  EXPECT_EQ(box["history"].size(), 1u);
}

TEST_F(JunosBox, FailedDeploysLeaveTheBoxAsItWas) {
  // One case for each stage that can fail after the lock: load, commit check and confirmed commit.
  // The first two fail because of their own text; the last needs a fault, since its text is valid.
  struct Case {
    const char* name;
    const char* text;
    const char* fault_op;  // an operation the box refuses, or null
    const char* error_prefix;
    const char* error_part;
  };
  constexpr Case kCases[] = {
      {"load error", "set policy-options policy-statement tarn-X then accept\nsett policy-options bad\n", nullptr,
       "load_error: load-configuration failed: rpc-error in response: ", "syntax error"},
      {"commit check error", "set policy-options policy-statement tarn-X term a from prefix-list tarn-MISSING\n",
       nullptr, "commit_check_error: commit-check failed: rpc-error in response: ",
       "Policy error: prefix-list tarn-MISSING referenced in policy tarn-X is not defined"},
      {"confirmed commit error", "set policy-options policy-statement tarn-X then accept\n", "commit-confirmed",
       "commit_error: commit-confirmed failed: rpc-error in response: ", "commit failed: daemon not responding"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A null fault_op gives an empty object and so the plain default box. The state is reset for
    // each case because every case expects to end with the original configuration.
    Reset(c.fault_op ? json{{"faults", {{c.fault_op, "commit failed: daemon not responding"}}}} : json::object());
    Driver& d = Connected();
    Outcome<DriverResult> r = d.ApplyConfig(ctx_, artifact(c.text), kDeployOptions);
    EXPECT_THAT(r.error.Message(), StartsWith(c.error_prefix));
    EXPECT_THAT(r.error.Message(), HasSubstr(c.error_part));
    // Fatal, because the pointer is dereferenced on the next line. None of these failures is
    // marked retryable, unlike the refused lock in LockHeldElsewhere.
    ASSERT_NE(base::As<DriverError>(r.error), nullptr);
    EXPECT_FALSE(base::As<DriverError>(r.error)->retryable);
    EXPECT_FALSE(r.value.success);
    // In the two later cases the load went through with the same duplicate delete that gives a
    // warning in the successful deploy, yet a failed result returns only its logs and the error.
    EXPECT_TRUE(r.value.warnings.empty());
    EXPECT_THAT(r.value.logs, ::testing::Contains(connecting()));
    json box = Box();
    EXPECT_EQ(box["running"], json(pe1()));
    // Discard and unlock have to happen on each failure path, and nothing may be left pending that
    // the router would later revert.
    EXPECT_TRUE(box["candidate"].is_null());
    EXPECT_TRUE(box["lock"].is_null());
    EXPECT_TRUE(box["pending"].is_null());
    (void)drv_->Disconnect(ctx_);
  }
}

TEST_F(JunosBox, LockHeldElsewhere) {
  // Another session, still open, holds the candidate.
  Reset({{"lock", {{"session", 999}, {"pid", static_cast<int>(getpid())}}}});
  Driver& d = Connected();
  Outcome<DriverResult> r = d.ApplyConfig(ctx_, artifact(kArtifact), kDeployOptions);
  // Getting the lock is the step that fails, so no candidate of the driver's own exists yet and
  // there is nothing to discard.
  EXPECT_THAT(r.error.Message(), StartsWith("lock_error: failed to lock candidate config: rpc-error in response: "));
  EXPECT_THAT(r.error.Message(), HasSubstr("configuration database locked by"));
  ASSERT_NE(base::As<DriverError>(r.error), nullptr);
  // Retryable, because the other session may release the lock and the same deploy can then
  // succeed.
  EXPECT_TRUE(base::As<DriverError>(r.error)->retryable);
  // Even the connecting line is absent here, in contrast to failures after the lock, which return
  // the logs gathered so far.
  EXPECT_TRUE(r.value.logs.empty());
  EXPECT_EQ(Box()["running"], json(pe1()));
}

TEST_F(JunosBox, RollbackAfterFailedValidation) {
  Driver& d = Connected();
  ASSERT_TRUE(d.ApplyConfig(ctx_, artifact(kArtifact), kDeployOptions).ok());
  // The deploy is still pending at this point, which Rollback checks before it touches anything.
  // It loads the previous configuration into the candidate and commits it, and that commit also
  // settles the pending one.
  Outcome<DriverResult> rb = d.Rollback(ctx_);
  ASSERT_TRUE(rb.ok());
  EXPECT_TRUE(rb.value.success);
  EXPECT_EQ(rb.value.status, "success");
  EXPECT_THAT(rb.value.logs, ElementsAre("rolled back to last committed config (rollback 1)", "rollback committed"));
  json box = Box();
  EXPECT_EQ(box["running"], json(pe1()));
  EXPECT_TRUE(box["pending"].is_null());
}

TEST_F(JunosBox, FailedRollbackLoadIsNotCommitted) {
  // logs_start holds one prefix for each expected log line, so its length is checked too. When the
  // discard also fails, the log ends with that failure and has no "rollback not committed" line.
  struct Case {
    const char* name;
    json faults;
    std::vector<std::string> logs_start;
  };
  const Case kCases[] = {
      {"discard works", {{"rollback", "rollback file damaged"}},
       {"rollback(1) failed: rpc-error in response: ", "candidate changes discarded", "rollback not committed"}},
      {"discard fails too", {{"rollback", "rollback file damaged"}, {"discard-changes", "database busy"}},
       {"rollback(1) failed: rpc-error in response: ", "discard-changes also failed: rpc-error in response: "}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // One second to a minute makes the window two seconds: Rollback still finds the commit
    // pending, and the box's own rollback follows soon after. A much shorter window would end in
    // the "not attempted" refusal instead.
    Reset({{"seconds_per_minute", 1}});
    Driver& d = Connected();
    ASSERT_TRUE(d.ApplyConfig(ctx_, artifact(kArtifact), kDeployOptions).ok());
    // The faults are added to the current state after the deploy. Calling Reset here would wipe
    // the pending commit that the test is about.
    json st = Box();
    st["faults"] = c.faults;
    WriteBox(st);

    Outcome<DriverResult> rb = d.Rollback(ctx_);
    EXPECT_TRUE(rb.ok());
    EXPECT_FALSE(rb.value.success);
    EXPECT_EQ(rb.value.status, "failed");
    // Fatal, because the loop below uses the same index for both lists.
    ASSERT_EQ(rb.value.logs.size(), c.logs_start.size());
    for (size_t i = 0; i < c.logs_start.size(); ++i) EXPECT_THAT(rb.value.logs[i], StartsWith(c.logs_start[i]));
    // Nothing confirmed the pending commit, so the box's own timer takes the deploy back.
    json box = WaitForBox([](const json& b) { return b["pending"].is_null(); });
    // A failed rollback must not commit at all: any commit at this point could confirm the very
    // deploy that is to be taken back.
    EXPECT_EQ(box["counters"].value("confirmations", 0), 0);
    EXPECT_EQ(box["counters"].value("automatic_rollbacks", 0), 1);
    EXPECT_EQ(box["running"], json(pe1()));
    (void)drv_->Disconnect(ctx_);
  }
}

TEST_F(JunosBox, CancelDuringDeployReleasesTheCandidate) {
  // With "hang" the box leaves the request unanswered instead of refusing it, so only the
  // cancellation can end the wait quickly.
  Reset({{"faults", {{"commit-check", "hang"}}}});
  Driver& d = Connected();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Outcome<DriverResult> r;
  // The thread gets its own copy of the context and writes to r, which may be read only after the
  // join. Since r is declared first, it outlives the thread even if an assertion returns early,
  // where the jthread joins by itself.
  std::jthread deploy([&, c = ctx] { r = d.ApplyConfig(c, artifact(kArtifact), kDeployOptions); });

  // Cancel once the commit check is on the box and unanswered.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  // The check element in the request log shows that the deploy holds the lock and has loaded its
  // candidate, so the cancellation hits a deploy that has something to clean up.
  auto sent = [&] {
    for (const std::string& q : Requests()) {
      if (q.find("<check/>") != std::string::npos) return true;
    }
    return false;
  };
  while (!sent() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(sent());
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel();
  deploy.join();
  // The bound separates a wait ended by the cancellation from one that lasts until some longer
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(5));
  EXPECT_THAT(r.error.Message(), StartsWith("commit_check_error: commit-check failed: "));

  // The box may still be ending the session when ApplyConfig returns, so the lock and the
  // candidate are polled for rather than read once.
  json box = WaitForBox([](const json& b) { return b["lock"].is_null() && b["candidate"].is_null(); });
  EXPECT_TRUE(box["lock"].is_null());
  EXPECT_TRUE(box["candidate"].is_null());
  EXPECT_TRUE(box["pending"].is_null());
  EXPECT_EQ(box["running"], json(pe1()));
}

TEST_F(JunosBox, DiffAgainstArtifact) {
  Driver& d = Connected();
  // The box has this policy, but not with a term x. No drift is reported because names are
  // compared and not contents.
  Outcome<DiffResult> same = d.DiffAgainstArtifact(
      ctx_, artifact("set policy-options policy-statement tarn-IMPORT-A term x then accept\n"), {});
  EXPECT_FALSE(same.value.has_diff);
  EXPECT_EQ(same.value.summary, "no managed policy drift detected");
  Outcome<DiffResult> gone = d.DiffAgainstArtifact(
      ctx_,
      artifact("set policy-options policy-statement tarn-GONE term a then accept\n"
               "set policy-options policy-statement EXPORT-DEFAULT term t9 then reject\n"
               "set policy-options policy-statement tarn-GONE term b then reject\n"),
      {});
  EXPECT_TRUE(gone.value.has_diff);
  // The list follows the artifact's statements, so a policy with two terms appears twice.
  // EXPORT-DEFAULT is not agent-owned and never appears, whatever its terms say.
  EXPECT_EQ(gone.value.summary, "missing policies: tarn-GONE, tarn-GONE");
}

TEST_F(JunosBox, Queries) {
  Driver& d = Connected();
  Outcome<HealthResult> h = d.HealthCheck(ctx_);
  EXPECT_TRUE(h.value.healthy);
  EXPECT_EQ(h.value.router_facts, (TextMap{{"host", "127.0.0.1"},
                                           {"junos_version", "21.4R3-S2.3"},
                                           {"platform", "junos"},
                                           {"version", "21.4R3-S2.3"}}));

  Outcome<PrefixList> rx = d.GetReceivedPrefixes(ctx_, "198.51.100.2");
  ASSERT_TRUE(rx.ok()) << rx.error.Message();
  // The duplicate in the default routes is dropped, and the order of first appearance is kept.
  EXPECT_EQ(rx.value, (PrefixList{{"10.10.0.0/16", "10.20.0.0/16"}}));
  Outcome<PrefixList> tx = d.GetAdvertisedPrefixes(ctx_, "198.51.100.2");
  EXPECT_EQ(tx.value, (PrefixList{{"0.0.0.0/0"}}));
  // A peer with no routes on the box gives an empty list.
  EXPECT_EQ(d.GetReceivedPrefixes(ctx_, "192.0.2.99").value, PrefixList{std::vector<std::string>{}});

  Outcome<BGPNeighborDetail> nd = d.GetNeighborDetail(ctx_, "10.255.0.2");
  ASSERT_TRUE(nd.ok()) << nd.error.Message();
  // The exact comparison also shows what is left out: this neighbour has no description and no
  // count of dropped connections, so neither key is written, while the next one has both.
  EXPECT_EQ(json(nd.value), json::parse(R"({"peer_ip":"10.255.0.2","peer_asn":"65000","peer_router_id":"10.255.0.2",
      "peer_group":"IBGP","local_ip":"10.255.0.1","local_asn":"65000","local_router_id":"10.255.0.1",
      "state":"Established","last_error":"None","hold_time_configured":90,"hold_time_negotiated":90,
      "keepalive_negotiated":30,"address_families":[{"family":"ipv4-unicast","accepted":125,"advertised":40},
      {"family":"ipv6-unicast","accepted":11,"advertised":5}]})"));
  Outcome<BGPNeighborDetail> flappy = d.GetNeighborDetail(ctx_, "198.51.100.2");
  EXPECT_EQ(flappy.value.connections_down, 3);
  EXPECT_EQ(flappy.value.peer_description, "customer a");

  // A peer the router does not know is answered with the "unsupported" error, but the value still
  // names the peer that was asked for.
  Outcome<BGPNeighborDetail> absent = d.GetNeighborDetail(ctx_, "192.0.2.99");
  EXPECT_EQ(absent.error.Message(),
            "unsupported: GetNeighborDetail (peer not present) is not implemented for platform junos");
  EXPECT_EQ(json(absent.value), json::parse(R"({"peer_ip":"192.0.2.99"})"));
}

TEST_F(JunosBox, ResetSession) {
  struct Case {
    const char* mode;
    bool soft;
    const char* log;
  };
  // Only the whole word "soft", in any letter case, gives a soft reset. Any other mode, including
  // an empty one and "soft-inbound", falls through to a hard reset, so a caller's misspelling has
  // the stronger effect.
  constexpr Case kCases[] = {
      {"soft", true, "Junos soft reset (inbound refresh) issued for peer 198.51.100.2"},
      {"SoFt", true, "Junos soft reset (inbound refresh) issued for peer 198.51.100.2"},
      {"hard", false, "Junos hard reset issued for peer 198.51.100.2"},
      {"", false, "Junos hard reset issued for peer 198.51.100.2"},
      {"soft-inbound", false, "Junos hard reset issued for peer 198.51.100.2"},
  };
  Driver& d = Connected();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    Outcome<DriverResult> r = d.ResetSession(ctx_, "198.51.100.2", c.mode);
    ASSERT_TRUE(r.ok()) << r.error.Message();
    EXPECT_THAT(r.value.logs, ElementsAre(c.log));
    // The box keeps every reset of the loop, so the last entry belongs to the current case.
    EXPECT_EQ(Box()["resets"].back(), json({{"peer", "198.51.100.2"}, {"soft", c.soft}}));
  }
  Outcome<DriverResult> bad = d.ResetSession(ctx_, "192.0.2.99", "hard");
  // The router's own text is passed on with its line breaks, and the same message appears as the
  // error and in the result's errors.
  EXPECT_EQ(bad.error.Message(), "rpc-error: \nNo such BGP neighbor: 192.0.2.99\n");
  EXPECT_EQ(bad.value.status, "failed");
  EXPECT_THAT(bad.value.errors, ElementsAre(bad.error.Message()));
}

// Golden collected state of the box: neighbours with "address+port" peers and their uptimes,
// interfaces with extras from the configuration, and the observed-configuration keys.
TEST_F(JunosBox, CollectStateGolden) {
  Driver& d = Connected();
  Outcome<DeviceState> st = d.CollectState(ctx_, {});
  ASSERT_TRUE(st.ok()) << st.error.Message();
  // The optional parts are dereferenced without a check, so the test depends on every query
  // succeeding on the default box. CollectStateWithFailingQueries covers an absent part.
  json got = {{"platform", st.value.platform},
              {"router_facts", st.value.router_facts},
              {"bgp_neighbors", *st.value.bgp_neighbors},
              {"prefix_lists", *st.value.prefix_lists},
              {"policy_names", *st.value.policy_names},
              {"interfaces", *st.value.interfaces},
              {"observed_config", st.value.observed_config},
              {"domain_errors", st.value.domain_errors}};
  expectGolden(got, "collect_state.golden.json");
}

TEST_F(JunosBox, PullConfigGolden) {
  // The times are compared as text, which works because RFC 3339 times in UTC, written in the same
  // format, sort in time order.
  const std::string before = base::FormatRFC3339(std::chrono::system_clock::now(), true);
  Driver& d = Connected();
  Outcome<DiscoveredConfig> c = d.PullConfig(ctx_);
  ASSERT_TRUE(c.ok()) << c.error.Message();
  const std::string after = base::FormatRFC3339(std::chrono::system_clock::now(), true);
  EXPECT_GE(c.value.collected_at, before);
  EXPECT_LE(c.value.collected_at, after);
  EXPECT_THAT(c.value.collected_at, ::testing::EndsWith("Z"));
  json got = c.value;
  // The collection time differs with each run and would never match the golden file; its range has
  // been checked above.
  got.erase("collected_at");
  expectGolden(got, "pull_config.golden.json");
}

// A failing subtree query leaves its part of the record absent (null, not []); the rest is read.
TEST_F(JunosBox, PullConfigWithFailingQueries) {
  Reset({{"faults", {{"get-config", "database busy"}}}});
  Driver& d = Connected();
  Outcome<DiscoveredConfig> c = d.PullConfig(ctx_);
  ASSERT_TRUE(c.ok()) << c.error.Message();
  json got = c.value;
  for (const char* key : {"communities", "prefix_lists", "as_path_filters", "policies", "peer_groups", "neighbors",
                          "interfaces"}) {
    SCOPED_TRACE(key);
    // at() throws for an unknown key, so this requires the key to be present with a null value.
    // That lets a reader tell "could not be read" from an empty list.
    EXPECT_TRUE(got.at(key).is_null());
  }
  // This key behaves differently: it is left out altogether instead of being written as null.
  EXPECT_FALSE(got.contains("originated_defaults"));
  // The raw text does not depend on the refused operation, so it is filled although every
  // structured part is null.
  EXPECT_THAT(c.value.raw_config, StartsWith("set version 21.4R3-S2.3\nset system host-name pe1-ams\n"));
}

// What a failing query leaves out of the collected state, and what it keeps.
TEST_F(JunosBox, CollectStateWithFailingQueries) {
  // The first fault removes the observed-configuration parts that rely on get-configuration; the
  // second takes away the interface list.
  Reset({{"faults", {{"get-configuration", "database busy"}, {"get-interface-information", "pfe timeout"}}}});
  Driver& d = Connected();
  Outcome<DeviceState> st = d.CollectState(ctx_, {});
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st.value.observed_config.contains("firewall"));
  EXPECT_FALSE(st.value.observed_config.contains("igp"));
  // This part is read by another operation and survives, so one refused query does not empty the
  // whole map.
  EXPECT_TRUE(st.value.observed_config.contains("prefix_list_entries"));
  EXPECT_EQ(st.value.bgp_neighbors->size(), 4u);
  EXPECT_FALSE(st.value.interfaces.has_value());
  EXPECT_THAT(st.value.domain_errors.at("interfaces"), StartsWith("rpc-error in response: "));
  // Only the interfaces get an entry. The absent firewall and igp keys are not reported as domain
  // errors, so their absence is the only sign of that failure.
  EXPECT_EQ(st.value.domain_errors.size(), 1u);
}

// The field's own NETCONF client drives the same box: lock, set-format load, compare, standard
// confirmed commit, confirmation.
TEST_F(JunosBox, FieldClientAgrees) {
  // The arguments are read by position in the order port, user, key file, host key, so the
  // RunProgram call below has to keep that order.
  const std::string script = R"(
import json, sys
from ncclient import manager
port, user, key, hostkey = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
with manager.connect(host="127.0.0.1", port=port, username=user, key_filename=key, hostkey_b64=hostkey,
                     allow_agent=False, look_for_keys=False, device_params={"name": "junos"}, timeout=20) as m:
    m.lock()
    m.load_configuration(action="set", config=["set policy-options policy-statement tarn-FIELD then accept"])
    diff = m.compare_configuration()
    m.commit(confirmed=True, timeout="120")
    m.commit()
    m.unlock()
    print(json.dumps({"diff": "tarn-FIELD" in str(diff), "caps": "urn:ietf:params:netconf:base:1.1" in m.server_capabilities}))
)";
  const std::string path = state_dir_ + "/field_client.py";
  ASSERT_TRUE(tarnwick::testing::WriteScript(path, script).ok());
  std::string hostkey = sshd_->HostPublicKey(tarnwick::testing::SSHKeyType::kEd25519);
  // Removes the key type in front of the first space, as the client expects only the base64 part.
  // Without a space, npos + 1 wraps to 0 and the text stays whole.
  hostkey = hostkey.substr(hostkey.find(' ') + 1);
  auto out = tarnwick::testing::RunProgram(
      {"/usr/bin/python3", path, std::to_string(sshd_->port()), sshd_->key_user(),
       sshd_->ClientKeyFile(tarnwick::testing::SSHKeyType::kEd25519), hostkey});
  ASSERT_TRUE(out) << out.error().Message();
  // Parsing starts at the last opening brace, which skips anything printed earlier. This works
  // only while the printed object has no nested one.
  EXPECT_EQ(json::parse(out->substr(out->rfind('{'))), json::parse(R"({"diff":true,"caps":true})"));
  json box = Box();
  EXPECT_TRUE(hasLine(box["running"], "set policy-options policy-statement tarn-FIELD then accept"));
  EXPECT_TRUE(box["pending"].is_null());
  EXPECT_EQ(box["counters"]["confirmations"], 1);
  EXPECT_TRUE(box["lock"].is_null());
}

// The Junos operators' own client drives the box as a script would: facts, lock, set load, diff,
// commit check, confirmed commit confirmed by a second commit check, rollback 1 into the
// candidate, and unlock, which drops that uncommitted rollback again.
TEST_F(JunosBox, OperatorClientAgrees) {
  // The result is printed after the with block, when the session has closed. The configuration
  // file for SSH is /dev/null, so the settings of the account running the tests have no influence.
  const std::string script = R"(
import json, sys
from jnpr.junos import Device
from jnpr.junos.utils.config import Config
port, user, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
out = {}
with Device(host="127.0.0.1", port=port, user=user, ssh_private_key_file=key, ssh_config="/dev/null",
            timeout=20) as dev:
    out["facts"] = {k: dev.facts[k] for k in ("hostname", "model", "version", "serialnumber", "master", "2RE")}
    cu = Config(dev)
    cu.lock()
    out["unchanged"] = cu.diff()
    cu.load("set policy-options policy-statement tarn-OPS term a then accept", format="set")
    out["diff"] = cu.diff()
    out["check"] = cu.commit_check()
    out["confirmed"] = cu.commit(confirm=2)
    out["confirm"] = cu.commit_check()
    cu.rollback(1)
    out["rollback"] = cu.diff()
    cu.unlock()
print(json.dumps(out))
)";
  const std::string path = state_dir_ + "/operator_client.py";
  ASSERT_TRUE(tarnwick::testing::WriteScript(path, script).ok());
  auto out = tarnwick::testing::RunProgram({"/usr/bin/python3", path, std::to_string(sshd_->port()), sshd_->key_user(),
                                            sshd_->ClientKeyFile(tarnwick::testing::SSHKeyType::kEd25519)});
  ASSERT_TRUE(out) << out.error().Message();
  // The output contains a nested object, so the search is for a brace at the start of a line. If
  // the JSON is the first line nothing is found, and npos + 1 wraps to 0, which takes all of it.
  EXPECT_EQ(json::parse(out->substr(out->rfind("\n{") + 1)), json::parse(R"({
      "facts":{"hostname":"pe1-ams","model":"MX204","version":"21.4R3-S2.3","serialnumber":"BS2420AA0042",
               "master":"RE0","2RE":false},
      "unchanged":null,
      "diff":"\n[edit policy-options]\n+   policy-statement tarn-OPS {\n+       term a {\n+           then accept;\n+       }\n+   }\n",
      "check":true,"confirmed":true,"confirm":true,
      "rollback":"\n[edit policy-options]\n-   policy-statement tarn-OPS {\n-       term a {\n-           then accept;\n-       }\n-   }\n"})"));
  json box = Box();
  // The policy is still running although rollback 1 was loaded afterwards: that change was never
  // committed.
  EXPECT_TRUE(hasLine(box["running"], "set policy-options policy-statement tarn-OPS term a then accept"));
  EXPECT_TRUE(box["candidate"].is_null());
  EXPECT_TRUE(box["lock"].is_null());
  EXPECT_TRUE(box["pending"].is_null());
  EXPECT_EQ(box["counters"]["confirmations"], 1);
}

// ---- without a router -----------------------------------------------------------------------

TEST(JunosDriver, NotConnected) {
  // Shows what each operation answers before Connect. The answers differ on purpose of use: some
  // return an error, some a result that says why nothing was done, and the parts known without a
  // router are still filled in.
  Driver d;
  base::Context ctx = base::Context::Background();
  client::Artifact a = artifact("set x\n");
  EXPECT_EQ(d.ApplyConfig(ctx, a, {}).error.Message(), "connection_error: not connected to router");
  EXPECT_TRUE(base::As<DriverError>(d.ApplyConfig(ctx, a, {}).error)->retryable);
  EXPECT_EQ(d.Commit(ctx).error.Message(), "connection_error: not connected");
  EXPECT_TRUE(base::As<DriverError>(d.Commit(ctx).error)->retryable);
  EXPECT_EQ(d.Rollback(ctx).error.Message(), "connection_error: not connected");
  // A deploy or a confirmation without a connection may be retried, whereas a rollback is not
  // marked as retryable.
  EXPECT_FALSE(base::As<DriverError>(d.Rollback(ctx).error)->retryable);
  Outcome<DriverResult> v = d.ValidatePostDeploy(ctx, a);
  // Validation reports "skipped" without an error, in line with its rule of never failing a
  // deploy.
  EXPECT_TRUE(v.ok());
  EXPECT_EQ(v.value.status, "skipped");
  EXPECT_THAT(v.value.logs, ElementsAre("not connected; skipping post-deploy validation"));
  EXPECT_THAT(d.HealthCheck(ctx).value.errors, ElementsAre("not connected"));
  EXPECT_FALSE(d.HealthCheck(ctx).value.healthy);
  EXPECT_EQ(d.GetReceivedPrefixes(ctx, "192.0.2.1").error.Message(), "not connected");
  EXPECT_EQ(d.GetAdvertisedPrefixes(ctx, "192.0.2.1").error.Message(), "not connected");
  Outcome<BGPNeighborDetail> nd = d.GetNeighborDetail(ctx, "192.0.2.1");
  EXPECT_EQ(nd.error.Message(), "not connected");
  EXPECT_EQ(nd.value.peer_ip, "192.0.2.1");
  Outcome<DriverResult> rs = d.ResetSession(ctx, "192.0.2.1", "soft");
  EXPECT_EQ(rs.error.Message(), "not connected");
  EXPECT_EQ(rs.value.status, "failed");
  EXPECT_EQ(d.GetRunningConfig(ctx, {}).error.Message(), "not connected");
  Outcome<DiffResult> diff = d.DiffAgainstArtifact(ctx, a, {});
  // When the running configuration cannot be read, the answer is that there is a difference, so an
  // unreachable router never passes for one without drift.
  EXPECT_TRUE(diff.value.has_diff);
  EXPECT_EQ(diff.value.summary, "could not get running config: not connected");
  Outcome<DeviceState> st = d.CollectState(ctx, {});
  EXPECT_EQ(st.error.Message(), "not connected");
  // The host is empty because no target has been set yet, but the key is there all the same.
  EXPECT_EQ(st.value.router_facts, (TextMap{{"host", ""}, {"platform", "junos"}}));
  Outcome<DiscoveredConfig> pc = d.PullConfig(ctx);
  EXPECT_EQ(pc.error.Message(), "not connected");
  EXPECT_EQ(pc.value.platform, "junos");
  EXPECT_FALSE(pc.value.collected_at.empty());
  EXPECT_FALSE(pc.value.policies.has_value());
  // Disconnecting without a session succeeds, so callers can do it unconditionally when cleaning
  // up.
  EXPECT_TRUE(d.Disconnect(ctx).ok());
}

TEST(JunosDriver, ConnectFailures) {
  base::Context ctx = base::Context::Background();
  Target t{"r1", "127.0.0.1", 1, "junos", ""};
  struct Case {
    const char* name;
    AuthProfile auth;
    const char* want;
  };
  // The cases fail at successive steps: no credentials, an unreadable key file, then the
  // connection itself. The second also has a password, which shows that a bad key path is an error
  // and not a reason to fall back. Its quote character checks that the path is escaped in the
  // message.
  const Case kCases[] = {
      {"no credentials", AuthProfile{"admin", "", "", "", "", ""}, "no authentication method configured for 127.0.0.1"},
      {"missing key file", AuthProfile{"admin", "pw", "/nonexistent/key\"1", "", "", ""},
       "read ssh key \"/nonexistent/key\\\"1\": "},
      {"nothing listening", AuthProfile{"admin", "pw", "", "/dev/null", "", ""}, "netconf connect to 127.0.0.1:1: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Driver d;
    EXPECT_THAT(d.Connect(ctx, t, c.auth).Message(), StartsWith(c.want));
  }
}

TEST(JunosDriver, Capabilities) {
  Driver d;
  base::Context ctx = base::Context::Background();
  client::Artifact a = artifact("");
  // Both fields are wrong at once, to show that they are judged separately: a foreign platform
  // makes the artifact unsupported, while a newer schema version gives only a warning. No
  // connection is needed.
  a.platform = "ios_xr";
  a.schema_version = 2;
  Outcome<CapabilityResult> r = d.ValidateCapabilities(ctx, a);
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.value.supported);
  EXPECT_THAT(r.value.errors, ElementsAre("artifact is for platform \"ios_xr\" but this driver handles junos"));
  EXPECT_THAT(r.value.warnings, ElementsAre("artifact schema version 2 is newer than expected; proceeding"));
  EXPECT_TRUE(d.ValidateCapabilities(ctx, artifact("")).value.supported);
  EXPECT_TRUE(d.ValidateCapabilities(ctx, artifact("")).value.warnings.empty());
}

TEST(JunosDriver, SmallFunctions) {
  struct NameCase {
    const char* name;
    bool managed;
  };
  // The prefixes are case-sensitive and count only at the start: "Tarn-x" and "pfx-x" match none
  // of them, and "x-tarn-" has one in the wrong place.
  constexpr NameCase kNames[] = {{"tarn-x", true}, {"TARN-x", true}, {"PEER-x", true}, {"PFX-x", true},
                                 {"COM-x", true},  {"CAT-x", true},  {"Tarn-x", false}, {"", false},
                                 {"pfx-x", false}, {"x-tarn-", false}};
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isManagedJunosName(c.name), c.managed);
  }
  struct DiffCase {
    const char* reply;
    bool changed;
  };
  // Wrapper elements alone are not a change, even behind a plus or minus sign, because routers
  // wrap empty replies too. A sign followed by anything else, or by nothing, counts as one, and so
  // does a bare set, delete, activate or deactivate statement.
  constexpr DiffCase kDiffs[] = {
      {"", false},
      {"<configuration-information>\n<configuration-output>\n</configuration-output>\n</configuration-information>", false},
      {"[edit]\n+  set policy-options x", true},
      {"  set protocols bgp group G type internal", true},
      {"delete policy-options x", true},
      {"deactivate interfaces ge-0/0/0", true},
      {"activate interfaces ge-0/0/0", true},
      {"-   community C members 1:1;", true},
      {"+<configuration>\n-</configuration>", false},
      {"+", true},
  };
  for (const DiffCase& c : kDiffs) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(hasConfigChanges(c.reply), c.changed);
  }
  EXPECT_EQ(countLines(""), 1);
  // Trimming leaves "a\nb", which is two lines; the outer blank lines do not count.
  EXPECT_EQ(countLines("\n a\nb \n\n"), 2);
  struct MinutesCase {
    int64_t seconds;
    int minutes;
  };
  // 61 seconds round up to two minutes and one second to one. Zero and negative values mean that
  // no window was asked for, so they take the default of 90 seconds and give two minutes, not the
  // minimum of one.
  constexpr MinutesCase kMinutes[] = {{90, 2}, {60, 1}, {61, 2}, {1, 1}, {0, 2}, {-5, 2}, {600, 10}};
  for (const MinutesCase& c : kMinutes) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(confirmMinutes(c.seconds), c.minutes);
  }
  // The window: at least the options' (90 s when they name none), longer when the job has more left.
  auto [short_job, cancel_short] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto [long_job, cancel_long] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(900));
  const base::Context none = base::Context::Background();
  EXPECT_EQ(confirmWindowSecs(none, 0), 90);
  EXPECT_EQ(confirmWindowSecs(none, 300), 300);
  // Only 30 seconds are left to this job, but the window never falls below the options' 90.
  EXPECT_EQ(confirmWindowSecs(short_job, 90), 90);
  // The result is the full 900 although a little less is already left, so a started second counts
  // as a whole one.
  EXPECT_EQ(confirmWindowSecs(long_job, 90), 900);
  cancel_short();
  cancel_long();

  struct CommitCase {
    const char* reply;
    const char* date_time;
    bool confirmed;
  };
  // In the first reply the time is read despite the attribute on its element. In the second, only
  // the older entry is a confirmed commit, so the result is false: a later commit has overtaken
  // it, and it must not look pending. A reply without entries gives an empty time and false.
  constexpr CommitCase kCommits[] = {
      {"<commit-information>\n<commit-history>\n<sequence-number>0</sequence-number>\n<user>tarnwick</user>\n"
       "<client>netconf</client>\n<date-time junos:seconds=\"1798300800\">2026-12-26 18:00:00 UTC</date-time>\n"
       "<comment>commit confirmed, rollback in 2mins</comment>\n</commit-history>\n<commit-history>\n"
       "<sequence-number>1</sequence-number>\n<date-time>2026-12-26 17:00:00 UTC</date-time>\n</commit-history>\n"
       "</commit-information>",
       "2026-12-26 18:00:00 UTC", true},
      {"<commit-information><commit-history><sequence-number>0</sequence-number><user>root</user>"
       "<date-time>2026-12-26 18:02:00 UTC</date-time></commit-history><commit-history><comment>commit confirmed, "
       "rollback in 2mins</comment></commit-history></commit-information>",
       "2026-12-26 18:02:00 UTC", false},
      {"<commit-information/>", "", false},
  };
  for (const CommitCase& c : kCommits) {
    SCOPED_TRACE(c.reply);
    CommitEntry e = newestCommit(c.reply);
    EXPECT_EQ(e.date_time, c.date_time);
    EXPECT_EQ(e.confirmed, c.confirmed);
  }
}

}  // namespace
}  // namespace tarnwick::drivers::junos
