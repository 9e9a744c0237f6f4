// The VyOS driver against the scripted VyOS router (agent/testing/peers/vyos_peer.py): its shell
// behind the real sshd on port 22 and its HTTPS API on port 443, both on one configuration model,
// in front of a real FRR (vtysh, "ip -j addr show") in namespaces of the test's own.
#include "agent/internal/drivers/vyos/driver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"
#include "agent/internal/client/client.h"
#include "agent/internal/drivers/router_tls.h"
#include "agent/testing/frr_lab.h"
#include "agent/testing/helpers.h"
#include "agent/testing/test_pki.h"

namespace tarnwick::drivers::vyos {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The neighbour is shut down, so its session never leaves Idle. The neighbour detail test expects
// that state, and the post-deploy test expects the warning about sessions that are not
// Established. The AS numbers match the ones in kStart.
const char* kRouter = R"(frr defaults traditional
hostname dut
router bgp 65000
 bgp router-id 10.99.0.1
 no bgp ebgp-requires-policy
 neighbor 10.99.0.2 remote-as 65001
 neighbor 10.99.0.2 shutdown
exit
)";

// What the router holds before each test (running and saved).
const char* kStart = R"(set interfaces ethernet dut0 address '10.99.0.1/30'
set interfaces ethernet dut0 description 'to r2'
set policy prefix-list PL-OLD rule 10 action 'permit'
set policy prefix-list PL-OLD rule 10 prefix '10.250.0.0/16'
set policy route-map CUSTOM rule 10 action 'permit'
set policy route-map RM-OLD rule 10 action 'permit'
set policy route-map RM-KEEP rule 10 action 'permit'
set protocols bgp neighbor 10.99.0.2 address-family ipv4-unicast route-map import 'RM-KEEP'
set protocols bgp neighbor 10.99.0.2 password 'bgp-secret'
set protocols bgp neighbor 10.99.0.2 remote-as '65001'
set protocols bgp system-as '65000'
set system host-name 'dut'
)";

// Six set lines between a comment line and a bare "commit", neither of which may count as an
// operation: the deploy log is expected to say 6. The description replaces a value the router
// already holds, while the other five paths are new.
const char* kArtifact = R"(# rendered for dut
set policy prefix-list PL-A rule 10 action 'permit'
set policy prefix-list PL-A rule 10 prefix '10.0.0.0/8'
set policy route-map RM-IN rule 10 action 'permit'
set policy route-map RM-IN rule 10 match ip address prefix-list 'PL-A'
set protocols bgp neighbor 10.99.0.2 address-family ipv4-unicast route-map export 'RM-IN'
set interfaces ethernet dut0 description 'to r2, edge'
commit
)";

using Paths = std::vector<std::vector<std::string>>;

// Goes through the driver's own parser and drops the kind of operation, so a delete line would
// look like a set path here; pass it set lines. Sorting lets two configurations compare equal
// whatever order their lines came in.
Paths pathsOf(std::string_view set_lines) {
  Paths out;
  for (const apiRequest& op : parseSetCommands(set_lines)) out.push_back(op.path);
  std::sort(out.begin(), out.end());
  return out;
}

client::Artifact artifact(std::string text) {
  client::Artifact a;
  a.platform = "vyos";
  a.config_text = std::move(text);
  return a;
}

// Starts a long-running child and returns at once, with -1 when fork fails. argv[0] must be a full
// path, as execv does not search PATH. The pointer array is built before the fork, so the child
// has nothing to allocate, and the death signal keeps it from outliving a test process that
// crashes.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Standard output and error share one appending descriptor, so they interleave in order in the
    // log. If the log cannot be opened, the child still runs and writes to the test's own output.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// The test and both faces of the scripted router meet in state.json under state_dir_: SetUp writes
// the model, the peer changes it, and running() and saved() read it back. Assertions on those two
// therefore look at the router itself, not at what the driver claims.
class VyOSDriverTest : public ::testing::Test {
 protected:
  // One router for the suite (a lab's namespaces and links go away asynchronously, so labs one
  // after another may collide); each test starts from a fresh model.
  static void SetUpTestSuite() {
    // Comes before anything is started, because children inherit the network namespace of the
    // process that forks them, and ports 22 and 443 are bound inside it.
    ASSERT_TRUE(testing::EnterTestNetworkNamespace().ok());
    pki_ = testing::TestPKI::Create().release();
    // The API peer below serves a certificate from this PKI, so the driver has to know its CA
    // before the first HTTPS connection.
    SetRouterCABundle(pki_->ca_file());
    char tmpl[] = "/var/tmp/tarnwick-vyos-peer-XXXXXX";
    // mkdtemp fills in the template in place, hence the writable array, and creates the folder
    // with mode 0700. The chmod after it opens the folder up, since the SSH login user's shell has
    // to work on the state there as well.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    state_dir_ = tmpl;
    ::chmod(tmpl, 0777);
    // The scripts are copied next to the state, world-readable, because the forced command runs
    // them from there as the login user.
    for (const char* f : {"peerkit.py", "vyos_peer.py"}) {
      auto text = base::ReadFile(testing::SourcePath(std::string("agent/testing/peers/") + f));
      ASSERT_TRUE(text);
      ASSERT_TRUE(base::WriteFile(state_dir_ + "/" + f, *text, 0644).ok());
    }
    // With a forced command, sshd runs the peer's shell mode whatever command the client asks for.
    // The sudoers line permits "vtysh -c", which is how operational queries get through to the
    // real FRR.
    auto lab = testing::FRRLab::Start({.router_config = kRouter,
                                       .sudoers = {"ALL=(root) NOPASSWD: /usr/bin/vtysh -c *"},
                                       .force_command = fmt::format("/usr/bin/python3 {}/vyos_peer.py shell {}",
                                                                    state_dir_, state_dir_),
                                       .ssh_port = 22});
    ASSERT_TRUE(lab) << lab.error().Message();
    // The suite's statics hold raw pointers and own what they point to; TearDownTestSuite deletes
    // them.
    lab_ = lab->release();
    api_pid_ = spawn({"/usr/bin/python3", state_dir_ + "/vyos_peer.py", "api", state_dir_, "443",
                      pki_->server().cert_file, pki_->server().key_file},
                     state_dir_ + "/api.log");
    // The process exists as soon as spawn returns, but it may not be listening yet, so the suite
    // waits for its ready file. On a timeout the failure message carries the peer's log.
    ASSERT_TRUE(testing::Eventually([&] { return base::FileExists(state_dir_ + "/api.ready"); }))
        << base::ReadFile(state_dir_ + "/api.log").value_or("");
  }

  static void TearDownTestSuite() {
    // The guard matters: api_pid_ is -1 before the start and after a failed fork, and kill(-1,
    // SIGKILL) would signal every process this user may signal. waitpid then reaps the child.
    if (api_pid_ > 0) {
      ::kill(api_pid_, SIGKILL);
      ::waitpid(api_pid_, nullptr, 0);
    }
    // The lab goes before the state folder, since its sshd runs the peer script out of that
    // folder.
    delete lab_;
    lab_ = nullptr;
    (void)testing::RunProgram({"rm", "-rf", state_dir_});
    delete pki_;
  }

  // Stops a test early when the suite's setup did not get as far as the lab, before lab_ is
  // dereferenced.
  void SetUp() override {
    ASSERT_NE(lab_, nullptr);
    // Running and saved start out equal, so a later difference between them shows whether a step
    // saved or not. Writing a whole new object also drops the switches, log and sessions of the
    // test before.
    nlohmann::json st = {{"running", pathsOf(kStart)}, {"saved", pathsOf(kStart)}, {"api_key", kToken}};
    writeState(st);
    // The chmod calls here and in writeState follow the write because the umask may narrow the
    // mode given to it, and the login user's shell needs the files as well as the API process.
    ASSERT_TRUE(base::WriteFile(state_dir_ + "/state.json.lock", "", 0666).ok());
    ::chmod((state_dir_ + "/state.json.lock").c_str(), 0666);
    (void)testing::RunProgram({"sh", "-c", "rm -rf " + lab_->Path("/tmp") + "/tarnwick-vyos.* " + lab_->Path("/tmp") + "/canary-*"});
  }

  // Parsed afresh on each call, so it shows the router as it is at that moment. A missing file
  // reads as an empty object.
  nlohmann::json state() const {
    return nlohmann::json::parse(base::ReadFile(state_dir_ + "/state.json").value_or("{}"));
  }
  static void writeState(const nlohmann::json& st) {
    ASSERT_TRUE(base::WriteFile(state_dir_ + "/state.json", st.dump(), 0666).ok());
    ::chmod((state_dir_ + "/state.json").c_str(), 0666);
  }
  // Reads the whole state, changes one key and writes everything back, so a change the router made
  // in between would be lost. The tests call it before they connect.
  void setSwitch(const char* key, nlohmann::json value) {
    nlohmann::json st = state();
    st[key] = std::move(value);
    writeState(st);
  }
  Paths running() const { return sorted(state()["running"]); }
  Paths saved() const { return sorted(state()["saved"]); }
  // Throws when the key is missing, because JSON null does not convert to a vector; a lost state
  // is thus not mistaken for an empty configuration.
  static Paths sorted(const nlohmann::json& j) {
    Paths p = j.get<Paths>();
    std::sort(p.begin(), p.end());
    return p;
  }

  // The port is deliberately unlike the 22 and 443 the router listens on: a driver that dialled
  // target.port for either transport could not connect in these tests.
  Target target() const { return {.router_id = "r1", .host = "127.0.0.1", .port = 2222, .platform = "vyos"}; }
  AuthProfile sshAuth() const {
    return {.username = testing::FRRLab::kUser,
            .ssh_key_file = lab_->sshd().ClientKeyFile(testing::SSHKeyType::kEd25519),
            .ssh_known_hosts = lab_->sshd().known_hosts_file()};
  }
  AuthProfile apiAuth() const { return {.api_token = kToken}; }
  // Built from the SSH credentials plus the token, so the three profiles cover SSH alone, the API
  // alone and both.
  AuthProfile bothAuth() const {
    AuthProfile a = sshAuth();
    a.api_token = kToken;
    return a;
  }

  // Uses EXPECT because ASSERT cannot return from a function with a value. After a failed Connect
  // the test goes on with an unconnected driver, so the first failure in the output is the one to
  // read.
  std::unique_ptr<Driver> connect(const AuthProfile& auth) {
    auto d = std::make_unique<Driver>();
    base::Error err = d->Connect(ctx_, target(), auth);
    EXPECT_TRUE(err.ok()) << err.Message() << "\n" << lab_->sshd().Log().substr(0, 3000);
    return d;
  }

  // SetUp stores the same token as the peer's api_key; a driver with another one gets HTTP 401.
  static constexpr const char* kToken = "api-token-for-tests";
  static inline testing::TestPKI* pki_ = nullptr;
  static inline std::string state_dir_;
  static inline testing::FRRLab* lab_ = nullptr;
  static inline pid_t api_pid_ = -1;
  base::Context ctx_ = base::Context::Background();
};

// The start configuration with the artifact applied and the stale managed objects gone.
Paths afterArtifact() {
  // kStart has 12 paths. Four go: two of PL-OLD, one of RM-OLD and the old description. The
  // artifact adds six, which leaves 14.
  Paths want = pathsOf(kStart);
  // Index 2 is the object's name in "policy prefix-list PL-OLD ...". The description is removed
  // because the artifact sets that single-valued node again, and keeping both values would
  // describe a configuration the router cannot hold.
  std::erase_if(want, [](const auto& p) {
    return (p.size() > 2 && (p[2] == "PL-OLD" || p[2] == "RM-OLD")) || (p.size() > 4 && p[3] == "description");
  });
  for (auto& p : pathsOf(kArtifact)) want.push_back(p);
  std::sort(want.begin(), want.end());
  return want;
}

// ---- deploy over SSH ------------------------------------------------------------------------------

TEST_F(VyOSDriverTest, SSHDeployCommitsSavesAndPurgesStaleManagedObjects) {
  auto d = connect(sshAuth());
  auto r = d->ApplyConfig(ctx_, artifact(kArtifact), {});
  ASSERT_TRUE(r.value.success) << ::testing::PrintToString(r.value.errors) << base::ReadFile(state_dir_ + "/state.json").value_or("");
  EXPECT_FALSE(r.value.needs_confirm);
  // The purge counts objects, not lines: PL-OLD has two lines in kStart but needs one delete, and
  // RM-OLD is the other.
  EXPECT_THAT(r.value.logs, Contains("purging 2 stale managed objects, applying 6 set operations"));
  // CUSTOM is not managed, RM-KEEP is referenced by a neighbour: both stay.
  EXPECT_EQ(running(), afterArtifact());
  // Saved already matches before Commit is called, which is why needs_confirm is false for a
  // deploy over SSH.
  EXPECT_EQ(saved(), afterArtifact());

  // The backup lies in a folder only the login user reads, and goes with the driver.
  std::string dirs = testing::RunProgram({"sh", "-c", "ls -d " + lab_->Path("/tmp") + "/tarnwick-vyos.*"}).value_or("");
  // SetUp removed older folders, so the glob matches this driver's alone. With two matches the
  // joined text would be no path and the stat below would fail.
  std::string dir(base::TrimSpace(dirs));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dirs;
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto backup = base::ReadFile(dir + "/backup.conf");
  ASSERT_TRUE(backup);
  // The backup is in the curly-brace form that "load" reads, not in set form. It still holds
  // RM-OLD, so it was taken before the purge.
  EXPECT_THAT(*backup, HasSubstr("route-map RM-OLD {"));
  auto c = d->Commit(ctx_);
  EXPECT_TRUE(c.value.success);
  EXPECT_EQ(state()["log"].back(), nlohmann::json({"save"}));  // the SSH apply's own save; Commit sent nothing
  ASSERT_TRUE(d->Disconnect(ctx_).ok());
  EXPECT_FALSE(base::FileExists(dir));
}

TEST_F(VyOSDriverTest, SSHApplyStopsAtTheFirstRefusedCommandAndLeavesTheRouterAlone) {
  // In the first case a valid command stands on either side of the bad one: the host name accepted
  // earlier must be discarded, and the domain name must not be applied. In the second the command
  // itself is accepted, and the commit fails because RM-NONE does not exist.
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"unknown path", "set system host-name 'r9'\nset bogus node 'x'\nset system domain-name 'late.example'",
       "the router refused a command"},
      {"commit validation", "set protocols bgp neighbor 10.99.0.2 address-family ipv4-unicast route-map export 'RM-NONE'",
       "commit failed"},
      {"delete of a missing node", "delete policy route-map RM-NONE", "the router refused a command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp does not run between cases, so each one relies on the case before having left the
    // router at kStart.
    auto d = connect(sshAuth());
    auto r = d->ApplyConfig(ctx_, artifact(c.text), {});
    EXPECT_FALSE(r.value.success);
    ASSERT_EQ(r.value.errors.size(), 1u);
    EXPECT_THAT(r.value.errors[0], HasSubstr(c.error));
    EXPECT_EQ(running(), pathsOf(kStart));
    EXPECT_EQ(saved(), pathsOf(kStart));
    EXPECT_THAT(state()["sessions"], IsEmpty());  // the candidate went with the session
    ASSERT_TRUE(d->Disconnect(ctx_).ok());
  }
}

TEST_F(VyOSDriverTest, SSHApplyRefusesWhenTheSessionNeverOpened) {
  // The switch makes the peer answer "configure" with this refusal, so the commands after it have
  // no configuration session to act in.
  setSwitch("never_open", "Invalid command: [configure]");
  auto d = connect(sshAuth());
  auto r = d->ApplyConfig(ctx_, artifact(kArtifact), {});
  EXPECT_FALSE(r.value.success);
  ASSERT_EQ(r.value.errors.size(), 1u);
  // Six artifact operations and two managed deletes, plus configure, commit, save and exit.
  EXPECT_THAT(r.value.errors[0], HasSubstr("so none of the 12 commands were applied"));
  EXPECT_EQ(running(), pathsOf(kStart));
}

TEST_F(VyOSDriverTest, ValuesNeverReachTheShell) {
  auto d = connect(sshAuth());
  auto r = d->ApplyConfig(ctx_,
                          artifact("set system host-name 'r1; touch /tmp/canary-1'\n"
                                   "set interfaces ethernet dut0 description '$(touch /tmp/canary-2) `touch /tmp/canary-3`'\n"),
                          {});
  ASSERT_TRUE(r.value.success) << ::testing::PrintToString(r.value.errors);
  // lab_->Path gives the place of the router's /tmp as this process sees it. The values try a
  // semicolon, a command substitution and backticks.
  for (const char* f : {"/tmp/canary-1", "/tmp/canary-2", "/tmp/canary-3"}) EXPECT_FALSE(base::FileExists(lab_->Path(f))) << f;
  // Missing files alone would also be seen if the commands had been dropped, so the values must
  // have arrived as well, character for character.
  EXPECT_THAT(running(), Contains(std::vector<std::string>{"system", "host-name", "r1; touch /tmp/canary-1"}));
  EXPECT_THAT(running(), Contains(std::vector<std::string>{"interfaces", "ethernet", "dut0", "description",
                                                           "$(touch /tmp/canary-2) `touch /tmp/canary-3`"}));
}

TEST_F(VyOSDriverTest, SSHRollbackLoadsTheBackup) {
  auto d = connect(sshAuth());
  ASSERT_TRUE(d->ApplyConfig(ctx_, artifact(kArtifact), {}).value.success);
  // Makes sure there is something to undo; otherwise the rollback checks would hold even if
  // nothing had been applied.
  ASSERT_EQ(running(), afterArtifact());
  auto r = d->Rollback(ctx_);
  ASSERT_TRUE(r.value.success) << ::testing::PrintToString(r.value.errors);
  EXPECT_EQ(running(), pathsOf(kStart));
  EXPECT_EQ(saved(), pathsOf(kStart));
  // A rollback uses up the backup. A second one has to fail rather than load the same file again
  // over whatever was configured since.
  EXPECT_THAT(d->Rollback(ctx_).value.errors, ElementsAre("no backup available for rollback"));
}

TEST_F(VyOSDriverTest, DryRunBacksUpAndChangesNothing) {
  auto d = connect(sshAuth());
  auto r = d->ApplyConfig(ctx_, artifact(kArtifact), {.dry_run = true});
  EXPECT_TRUE(r.value.success);
  // A dry run reports success, and the status is what tells a caller that nothing was deployed.
  EXPECT_EQ(r.value.status, "skipped");
  EXPECT_EQ(running(), pathsOf(kStart));
}

// ---- deploy over the API ----------------------------------------------------------------------------

TEST_F(VyOSDriverTest, APIDeployWaitsForCommitToSave) {
  auto d = connect(apiAuth());
  EXPECT_FALSE(d->hasSSH());
  auto r = d->ApplyConfig(ctx_, artifact(kArtifact), {});
  ASSERT_TRUE(r.value.success) << ::testing::PrintToString(r.value.errors);
  // Over the API the change is committed but not saved, so the caller must follow with Commit or
  // Rollback. Until then a reboot would bring back the saved configuration.
  EXPECT_TRUE(r.value.needs_confirm);
  EXPECT_EQ(running(), afterArtifact());
  EXPECT_EQ(saved(), pathsOf(kStart));
  ASSERT_TRUE(d->Commit(ctx_).value.success);
  EXPECT_EQ(saved(), afterArtifact());
}

TEST_F(VyOSDriverTest, APIRollbackLoadsTheSavedConfiguration) {
  auto d = connect(apiAuth());
  ASSERT_TRUE(d->ApplyConfig(ctx_, artifact(kArtifact), {}).value.success);
  // Works because Commit has not run: the saved configuration is still the one from before the
  // deploy. After a Commit it would be the artifact's own.
  auto r = d->Rollback(ctx_);
  ASSERT_TRUE(r.value.success) << ::testing::PrintToString(r.value.errors);
  EXPECT_EQ(running(), pathsOf(kStart));
}

TEST_F(VyOSDriverTest, BothTransportsApplyOverTheAPIAndRollBackOverSSH) {
  auto d = connect(bothAuth());
  ASSERT_TRUE(d->hasSSH() && d->hasAPI());
  ASSERT_TRUE(d->ApplyConfig(ctx_, artifact(kArtifact), {}).value.success);
  EXPECT_EQ(running(), afterArtifact());
  // The deploy went over the API, yet the backup was made over SSH beforehand, so this rollback
  // does not depend on what the router has saved.
  auto r = d->Rollback(ctx_);
  ASSERT_TRUE(r.value.success) << ::testing::PrintToString(r.value.errors);
  EXPECT_EQ(running(), pathsOf(kStart));
  EXPECT_EQ(saved(), pathsOf(kStart));
}

TEST_F(VyOSDriverTest, APIApplyRefusedByTheRouterFails) {
  auto d = connect(apiAuth());
  auto r = d->ApplyConfig(ctx_, artifact("set bogus node 'x'"), {});
  EXPECT_FALSE(r.value.success);
  ASSERT_EQ(r.value.errors.size(), 1u);
  // The message names the status and the endpoint before the router's answer. PL-OLD and RM-OLD
  // are still there below, so the purge was not applied apart from the refused command.
  EXPECT_THAT(r.value.errors[0], HasSubstr("API configure failed: HTTP 400 from /configure: "));
  EXPECT_EQ(running(), pathsOf(kStart));
}

TEST_F(VyOSDriverTest, ConnectFailures) {
  auto d = std::make_unique<Driver>();
  // Connect proves the token with a read from /retrieve, so a wrong one shows up here and not in
  // the middle of a deploy.
  base::Error err = d->Connect(ctx_, target(), {.api_token = "wrong"});
  EXPECT_THAT(err.Message(), HasSubstr("vyos HTTP API at 127.0.0.1:443: HTTP 401 from /retrieve: "));
  // A user name with neither key nor password counts as no SSH credentials, which leaves no
  // transport to try.
  err = Driver().Connect(ctx_, target(), {.username = "u"});
  EXPECT_EQ(err.Message(), "no connection to VyOS 127.0.0.1: need API token or SSH credentials");
  // A token and an SSH login that fails: the API alone.
  AuthProfile bad = bothAuth();
  // With an empty known-hosts file the router's host key is unknown and the SSH login is refused,
  // although the key pair itself is right.
  bad.ssh_known_hosts = state_dir_ + "/empty_known_hosts";
  ASSERT_TRUE(base::WriteFile(bad.ssh_known_hosts, "", 0644).ok());
  Driver both;
  EXPECT_TRUE(both.Connect(ctx_, target(), bad).ok());
  EXPECT_FALSE(both.hasSSH());
}

// ---- operations -------------------------------------------------------------------------------------

TEST_F(VyOSDriverTest, HealthCheckReadsTheVersionAndNamesTheTransports) {
  // With "release" null, the version has to come from os_version, as the expected facts show.
  setSwitch("release", nullptr);
  setSwitch("os_version", "1.4.0");
  auto h = connect(sshAuth())->HealthCheck(ctx_);
  EXPECT_TRUE(h.value.healthy);
  EXPECT_EQ(h.value.router_facts, (TextMap{{"platform", "vyos"}, {"transport", "ssh"}, {"version", "1.4.0"}}));
  // The maps are compared whole, so over the API alone the version must be absent, not present and
  // empty.
  h = connect(apiAuth())->HealthCheck(ctx_);
  EXPECT_EQ(h.value.router_facts, (TextMap{{"platform", "vyos"}, {"transport", "http_api"}}));
  h = connect(bothAuth())->HealthCheck(ctx_);
  EXPECT_EQ(h.value.router_facts.at("transport"), "ssh+http_api");
}

TEST_F(VyOSDriverTest, DiffComparesTheArtifactWithTheRouter) {
  auto d = connect(sshAuth());
  auto diff = d->DiffAgainstArtifact(ctx_, artifact(kArtifact), {});
  ASSERT_TRUE(diff.ok()) << diff.error.Message();
  EXPECT_TRUE(diff.value.has_diff);
  // Values come out without the quotes they have in the artifact.
  EXPECT_THAT(diff.value.changed_keys, Contains("+ set policy prefix-list PL-A rule 10 prefix 10.0.0.0/8"));
  ASSERT_TRUE(d->ApplyConfig(ctx_, artifact(kArtifact), {}).value.success);
  // A delete whose path is already gone counts as satisfied: the deploy purged RM-OLD, so the
  // added line makes no difference.
  diff = d->DiffAgainstArtifact(ctx_, artifact(kArtifact + std::string("delete policy route-map RM-OLD\n")), {});
  EXPECT_FALSE(diff.value.has_diff) << ::testing::PrintToString(diff.value.changed_keys);
  diff = d->DiffAgainstArtifact(ctx_, artifact("delete policy route-map CUSTOM"), {});
  EXPECT_THAT(diff.value.changed_keys, ElementsAre("- delete policy route-map CUSTOM"));
}

TEST_F(VyOSDriverTest, ResetSession) {
  auto ssh = connect(sshAuth());
  // The mode is accepted in any case here and lower-cased in the command.
  auto r = ssh->ResetSession(ctx_, "10.99.0.2", "SOFT");
  EXPECT_TRUE(r.ok()) << r.error.Message();
  EXPECT_THAT(r.value.logs, ElementsAre("VyOS `vtysh -c \"clear bgp 10.99.0.2 soft\"` issued"));
  auto api = connect(apiAuth());
  r = api->ResetSession(ctx_, "10.99.0.2", "hard");
  EXPECT_TRUE(r.ok()) << r.error.Message();
  EXPECT_THAT(r.value.logs, ElementsAre("VyOS API `reset bgp 10.99.0.2` issued"));
  // The log line above is the driver's word; this checks that the request reached the router.
  EXPECT_THAT(state()["log"], Contains(nlohmann::json({"api", "/reset"})));
}

TEST_F(VyOSDriverTest, CollectStateOverSSH) {
  auto d = connect(sshAuth());
  auto st = d->CollectState(ctx_, {});
  ASSERT_TRUE(st.ok());
  // The profile holds measured times, so its labels are checked here and the text is then replaced
  // by a constant, like the timestamp, to keep the golden file stable.
  ASSERT_TRUE(st.value.router_facts.contains("collect_profile"));
  std::string profile = st.value.router_facts["collect_profile"];
  for (const char* label : {"vtysh=", "version=", "config-commands=", "interfaces="}) {
    EXPECT_THAT(profile, HasSubstr(label));
  }
  st.value.router_facts["collect_profile"] = "<profile>";
  st.value.collected_at = "<time>";
  // Interfaces of the namespace: keep the lab's own link and loopback.
  std::erase_if(*st.value.interfaces, [](const DiscoveredInterface& i) { return i.name != "lo" && i.name != "dut0"; });
  for (DiscoveredInterface& i : *st.value.interfaces) {  // the link-local address follows a random MAC
    std::erase_if(i.ipv6, [](const std::string& a) { return a.starts_with("fe80:"); });
  }
  const DeviceState& v = st.value;
  // A domain that was not collected becomes null and one that was empty becomes [], so the golden
  // file tells the two apart.
  nlohmann::json j = {{"bgp_neighbors", v.bgp_neighbors ? nlohmann::json(*v.bgp_neighbors) : nlohmann::json()},
                      {"policy_names", v.policy_names ? nlohmann::json(*v.policy_names) : nlohmann::json()},
                      {"prefix_lists", v.prefix_lists ? nlohmann::json(*v.prefix_lists) : nlohmann::json()},
                      {"interfaces", v.interfaces ? nlohmann::json(*v.interfaces) : nlohmann::json()},
                      {"router_facts", v.router_facts},
                      {"observed_config", v.observed_config},
                      {"platform", v.platform},
                      {"domain_errors", v.domain_errors}};
  testing::ExpectGolden("agent/internal/drivers/vyos/testdata/collect_ssh.golden.json", j.dump(2) + "\n");
}

TEST_F(VyOSDriverTest, CollectStateOverTheAPIAlone) {
  auto st = connect(apiAuth())->CollectState(ctx_, {});
  // The call succeeds although two domains could not be read. Such failures are reported per
  // domain in domain_errors, and the rest of the state stays usable.
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st.value.router_facts, (TextMap{{"platform", "vyos"}}));
  // All route maps are reported, sorted, including CUSTOM, which the agent does not manage and a
  // deploy leaves alone.
  EXPECT_THAT(st.value.policy_names, ::testing::Optional(ElementsAre("CUSTOM", "RM-KEEP", "RM-OLD")));
  EXPECT_THAT(st.value.prefix_lists, ::testing::Optional(ElementsAre("PL-OLD")));
  EXPECT_TRUE(st.value.observed_config.empty());
  // The API answers the BGP summary with text that is no vtysh JSON.
  EXPECT_THAT(st.value.domain_errors["bgp_neighbors"], HasSubstr("unreadable BGP summary"));
  EXPECT_EQ(st.value.domain_errors["interfaces"],
            "interface inventory needs SSH; this router is connected over the HTTP API only");
}

TEST_F(VyOSDriverTest, PullConfigOverSSH) {
  auto c = connect(sshAuth())->PullConfig(ctx_);
  ASSERT_TRUE(c.ok()) << c.error.Message();
  c.value.collected_at = "<time>";
  // kStart sets this neighbour password, so the configuration that leaves the driver must have it
  // redacted.
  EXPECT_THAT(c.value.raw_config, Not(HasSubstr("bgp-secret")));
  nlohmann::json j = c.value;
  testing::ExpectGolden("agent/internal/drivers/vyos/testdata/pull_ssh.golden.json", j.dump(2) + "\n");
}

TEST_F(VyOSDriverTest, CommandsEndWithTheCallersContext) {
  // Both sources of the version hang, so the health check cannot finish by turning to the other
  // one.
  setSwitch("release", "hang");
  setSwitch("os_version", "hang");
  auto d = connect(sshAuth());
  // The driver connected under the unlimited context, so the two seconds cover the health check
  // alone. The ten-second bound below leaves room for a slow machine and still catches a command
  // that ignores its context.
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::seconds(2));
  auto start = std::chrono::steady_clock::now();
  auto h = d->HealthCheck(ctx);
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(h.value.healthy);
}

TEST_F(VyOSDriverTest, ValidatePostDeploy) {
  auto d = connect(sshAuth());
  // RM-KEEP is on the router and PL-NOPE is not; the error has to name just the missing object.
  auto r = d->ValidatePostDeploy(ctx_, artifact("set policy route-map RM-KEEP rule 10 action 'permit'\n"
                                                "set policy prefix-list PL-NOPE rule 10 prefix '10.0.0.0/8'"));
  EXPECT_FALSE(r.value.success);
  EXPECT_THAT(r.value.errors, ElementsAre("deploy reported success but PL-NOPE is not on the device -- the "
                                          "configuration was not applied"));
  // The lab's one neighbour is shut down.
  r = d->ValidatePostDeploy(ctx_, artifact("set policy route-map RM-KEEP rule 10 action 'permit'"));
  // A session that is down is a warning, not a failure: the objects are present and the summary
  // could be read.
  EXPECT_TRUE(r.value.success);
  EXPECT_THAT(r.value.logs, Contains("post-deploy BGP summary check passed"));
  EXPECT_THAT(r.value.warnings, ElementsAre("some BGP sessions are not Established"));
}

TEST_F(VyOSDriverTest, NeighborQueriesReadVtyshJSON) {
  auto d = connect(sshAuth());
  auto detail = d->GetNeighborDetail(ctx_, "10.99.0.2");
  ASSERT_TRUE(detail.ok()) << detail.error.Message();
  EXPECT_EQ(detail.value.peer_asn, "65001");
  EXPECT_THAT(detail.value.state, HasSubstr("Idle"));
  // An address the router has no neighbour for gives an error, not an empty detail.
  detail = d->GetNeighborDetail(ctx_, "192.0.2.77");
  EXPECT_THAT(detail.error.Message(), HasSubstr("unsupported"));
  auto routes = d->GetReceivedPrefixes(ctx_, "10.99.0.2");
  EXPECT_TRUE(routes.ok()) << routes.error.Message();
  // The peer becomes part of a command line, so anything that is no plain address must be rejected
  // before a command is built from it.
  EXPECT_THAT(d->GetReceivedPrefixes(ctx_, "10.99.0.2; reboot").error.Message(), HasSubstr("invalid peer address"));
}

TEST_F(VyOSDriverTest, APIAnswersThatAreErrors) {
  httpClient api("127.0.0.1", 0, kToken);
  // Port 0 means the default, 443.
  EXPECT_EQ(api.baseURL(), "https://127.0.0.1:443");
  auto show = api.showCommand(ctx_, "no such thing");
  ASSERT_FALSE(show);
  // The client puts "show" in front of the command itself, so callers leave it out.
  EXPECT_EQ(show.error().Message(), "show command failed: Invalid command: show no such thing");
  // A load that names no file is refused by the router.
  base::Error err = api.configFile(ctx_, "load");
  EXPECT_THAT(err.Message(), HasSubstr("HTTP 400 from /config-file: "));
  EXPECT_TRUE(api.configFile(ctx_, "load", kSavedConfig).ok());
  // Asking for a leaf yields its bare value, not an object keyed by "host-name".
  auto tree = api.retrieve(ctx_, "showConfig", {"system", "host-name"});
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(*tree, "dut");
  // A long body is cut to 500 characters plus "...", so 2000 characters become 503 and an error
  // message stays readable.
  EXPECT_EQ(quoteBody(std::string(2000, 'x')), std::string(500, 'x') + "...");
}

// ---- pieces without a router ------------------------------------------------------------------------

TEST(Script, FailuresAreTold) {
  // The script's own statuses are 3 for a refused command, 4 for a failed commit and 5 for a
  // failed save. Status 0 is not enough on its own: "Set failed" in the output, even indented,
  // still counts as a failure, though without the claim that the session was discarded. Other
  // statuses are reported as a number.
  const std::pair<ScriptRun, const char*> cases[] = {
      {{0, "Saving configuration to '/config/config.boot'...\nDone"}, ""},
      {{3, "Set failed\ntarnwick-apply: command 2 refused"}, "the router refused a command; the session was discarded"},
      {{4, "Commit failed"}, "commit failed; the session was discarded"},
      {{5, ""}, "committed but not saved"},
      {{0, "  Set failed"}, "the router refused a command"},
      {{1, ""}, "the shell ended with status 1"},
  };
  for (const auto& [run, want] : cases) EXPECT_EQ(scriptFailure(run), want) << run.output;
}

TEST(SSH, LabelsMarkersAndProfile) {
  // "sudo" does not hide the program behind it, and a pipeline is labelled by its source, not by
  // the vtysh at its end. Unknown commands are cut to 24 characters: the 25 letters up to "y" lose
  // their last one.
  const std::pair<const char*, const char*> labels[] = {
      {"sudo vtysh -c 'show bgp summary json'", "vtysh"},
      {"cat /config/config.boot", "config-boot"},
      {"ip -j addr show", "interfaces"},
      {"cat /config/config.boot | vtysh", "config-boot"},
      {"grep ^VERSION_ID /etc/os-release", "version"},
      {"abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx"},
      {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrstuvwx"},
  };
  for (const auto& [cmd, want] : labels) EXPECT_EQ(shortCmd(cmd), want) << cmd;
  // Both lines point to a failure, and the missing session is chosen because it explains why
  // "commit" was invalid.
  EXPECT_EQ(sessionFailure("Invalid command: [commit]\nwithout config session"), "without config session");
  EXPECT_EQ(sessionFailure("Done"), "");
  using std::chrono::milliseconds;
  // Slowest first; the two entries of 5 ms stay in the order a, c.
  EXPECT_EQ(formatProfile({{"a", milliseconds(5)}, {"b", milliseconds(9)}, {"c", milliseconds(5)}}),
            "b=9ms a=5ms c=5ms");
  EXPECT_EQ(formatProfile({}), "");
}

TEST(Diff, ArtifactAgainstDump) {
  std::string dump = "set system host-name 'r1'\nset policy route-map RM-A rule 10 action 'permit'\n";
  // Quoting does not matter in the comparison, and deleting something the router lacks is no
  // difference.
  EXPECT_THAT(artifactDifferences("set system host-name r1\ndelete policy route-map RM-B", dump), IsEmpty());
  // A changed value gives one "+" line and no "-" for the old r1. The delete matches although the
  // dump has no line for RM-A itself, only one beneath it. The password is redacted, as
  // differences are shown to people, and the order is the artifact's.
  EXPECT_THAT(artifactDifferences("set system host-name 'r2'\ndelete policy route-map RM-A\n"
                                  "set protocols bgp neighbor 192.0.2.1 password 's3'",
                                  dump),
              ElementsAre("+ set system host-name r2", "- delete policy route-map RM-A",
                          "+ set protocols bgp neighbor 192.0.2.1 password '<redacted>'"));
}

}  // namespace
}  // namespace tarnwick::drivers::vyos
