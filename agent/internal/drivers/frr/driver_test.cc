// The FRR driver against a real FRR 8.4 router (testing::FRRLab): zebra, staticd and bgpd behind
// the real sshd, a login user with a sudoers drop-in for exactly the driver's commands, and an
// eBGP peer announcing 100 IPv4 and 50 IPv6 prefixes over IPv4 and IPv6 sessions.
#include "agent/internal/drivers/frr/driver.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"
#include "agent/internal/client/client.h"
#include "agent/internal/drivers/frr/readers.h"
#include "agent/testing/frr_lab.h"
#include "agent/testing/helpers.h"

namespace tarnwick::drivers::frr {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Names decide what a deploy may touch. The old route map RM-OLD and the lists PL-OLD, CL-OLD,
// CL-L and AS9 count as managed and are purged, while the customer objects have to survive. The
// customer route map lets the peer's routes in: they carry no community, so clause 10 does not
// match and clause 20 permits them. The timers, the password and default-originate are checked by
// later tests, so a change here also changes their expected counts and the golden files.
const std::string kRouter = R"(frr defaults traditional
hostname dut
ip route 10.0.0.0/8 10.99.0.2
ip route 198.51.100.0/24 Null0
ipv6 route 2001:db8:ffff::/48 fd00:99::2
vrf RED
 ip route 192.0.2.0/24 blackhole
exit-vrf
interface dut0
 description link to r2
exit
bgp community-list standard CL-OLD seq 5 permit 65001:999
bgp community-list standard customer-cl seq 5 permit 65001:200
bgp large-community-list standard CL-L seq 5 permit 65001:1:1
bgp as-path access-list AS9 seq 5 permit ^65009_
ip prefix-list PL-OLD seq 5 permit 10.250.0.0/16
ip prefix-list customer-pl seq 5 deny 0.0.0.0/0
route-map RM-OLD permit 10
 match ip address prefix-list PL-OLD
exit
route-map customer permit 10
 match community customer-cl
 on-match next
exit
route-map customer permit 20
exit
router bgp 65001
 bgp router-id 10.99.0.1
 no bgp ebgp-requires-policy
 timers bgp 3 9
 neighbor PG peer-group
 neighbor PG remote-as 65010
 neighbor PG shutdown
 neighbor 192.0.2.99 peer-group PG
 neighbor 10.99.0.2 remote-as 65002
 neighbor 10.99.0.2 description r2 over v4
 neighbor 10.99.0.2 password s3cret-pw
 neighbor 10.99.0.2 timers connect 1
 neighbor fd00:99::2 remote-as 65002
 neighbor fd00:99::2 timers connect 1
 address-family ipv4 unicast
  network 10.1.0.0/16
  neighbor 10.99.0.2 route-map customer in
  neighbor 10.99.0.2 maximum-prefix 1000
  neighbor 10.99.0.2 default-originate
 exit-address-family
 address-family ipv6 unicast
  neighbor fd00:99::2 activate
 exit-address-family
exit
router bgp 65001 vrf RED
 bgp router-id 192.0.2.1
 neighbor 192.0.2.2 remote-as 65003
exit
)";

// The peer's end of both sessions; its password and AS numbers have to mirror kRouter or the
// sessions stay down. IPv4 unicast is active by default for both neighbours, so the session over
// IPv6 carries the 100 IPv4 prefixes as well, while IPv6 unicast runs just where it is activated.
// Without "no bgp ebgp-requires-policy" FRR would hold back routes on an eBGP session that has no
// policy.
std::string peerConfig() {
  std::string c =
      "frr defaults traditional\nhostname r2\nrouter bgp 65002\n bgp router-id 10.99.0.2\n no bgp ebgp-requires-policy\n"
      " timers bgp 3 9\n neighbor 10.99.0.1 remote-as 65001\n neighbor 10.99.0.1 password s3cret-pw\n"
      " neighbor 10.99.0.1 timers connect 1\n neighbor fd00:99::1 remote-as 65001\n neighbor fd00:99::1 timers connect 1\n"
      " address-family ipv4 unicast\n  redistribute static\n exit-address-family\n"
      " address-family ipv6 unicast\n  redistribute static\n  neighbor fd00:99::1 activate\n exit-address-family\nexit\n";
  for (int i = 0; i < 100; ++i) c += fmt::format("ip route 10.200.{}.0/24 blackhole\n", i);
  // The index is written in hex: i = 42 gives 2001:db8:2a::/48, the prefix the per-family test
  // looks for.
  for (int i = 0; i < 50; ++i) c += fmt::format("ipv6 route 2001:db8:{:x}::/48 blackhole\n", i);
  return c;
}

// The drop-in an operator writes for the driver: its commands and nothing else.
const std::vector<std::string> kSudoers = {
    "ALL=(root) NOPASSWD: /usr/bin/vtysh -c show version",
    "ALL=(root) NOPASSWD: /usr/bin/vtysh -c show daemons",
    "ALL=(root) NOPASSWD: /usr/bin/vtysh -c show running-config",
    "ALL=(root) NOPASSWD: /usr/bin/vtysh -c show interface json",
    "ALL=(root) NOPASSWD: /usr/bin/vtysh -c show bgp summary json",
    "ALL=(root) NOPASSWD: /usr/bin/vtysh -c show bgp vrf all summary json",
    "ALL=(root) NOPASSWD: /usr/bin/vtysh -c show bgp neighbor * json",
    "ALL=(root) NOPASSWD: /usr/bin/vtysh -c show bgp ipv4 unicast neighbor *",
    "ALL=(root) NOPASSWD: /usr/bin/vtysh -c show bgp ipv6 unicast neighbor *",
    "ALL=(root) NOPASSWD: /usr/bin/vtysh -c clear bgp *",
    "ALL=(root) NOPASSWD: /usr/bin/vtysh -c write memory",
    "ALL=(root) NOPASSWD: /usr/bin/vtysh -f /dev/stdin",
    "ALL=(root) NOPASSWD: /usr/bin/mktemp -d /tmp/tarnwick-frr.XXXXXXXXXX",
    "ALL=(root) NOPASSWD: /usr/bin/tee /tmp/tarnwick-frr.*/running-config.conf",
};

// Wraps configuration text as an artifact for this platform; the other fields keep their defaults.
// An empty text serves the calls that need an artifact argument but where its content does not
// matter to the test.
client::Artifact artifact(std::string text) {
  client::Artifact a;
  a.platform = "frr";
  a.config_text = std::move(text);
  return a;
}

// Gives a test a router of its own, so it may deploy, stop daemons or narrow sudoers without
// disturbing others. StartLab has to run first: target(), auth(), Connected() and Running() all
// read lab_.
class FRRDriverTest : public ::testing::Test {
 protected:
  // Runs once, ahead of the first lab, so that the labs are started from inside the test network
  // namespace.
  static void SetUpTestSuite() { ASSERT_TRUE(testing::EnterTestNetworkNamespace().ok()); }

  // Without a peer the BGP sessions stay down, which is enough for deploy and rollback. A test
  // that wants a command refused passes a shortened copy of kSudoers.
  void StartLab(bool peer = false, std::vector<std::string> sudoers = kSudoers) {
    auto lab = testing::FRRLab::Start(
        {.router_config = kRouter, .peer_config = peer ? peerConfig() : "", .sudoers = std::move(sudoers)});
    ASSERT_TRUE(lab) << lab.error().Message();
    lab_ = std::move(*lab);
  }

  Target target() const { return {.router_id = "r1", .host = "127.0.0.1", .port = lab_->sshd().port(), .platform = "frr"}; }
  // The client key and the known_hosts file come from the same sshd the target points to, so both
  // the login and the host key check can succeed.
  AuthProfile auth() const {
    return {.username = testing::FRRLab::kUser,
            .ssh_key_file = lab_->sshd().ClientKeyFile(testing::SSHKeyType::kEd25519),
            .ssh_known_hosts = lab_->sshd().known_hosts_file()};
  }

  // Uses EXPECT and not ASSERT because a fatal assertion can't be used in a function that returns
  // a value. A failed connect is therefore recorded together with the start of the sshd log, and
  // the driver is still handed back.
  std::unique_ptr<Driver> Connected() {
    auto d = std::make_unique<Driver>();
    base::Error err = d->Connect(ctx_, target(), auth());
    EXPECT_TRUE(err.ok()) << err.Message() << "\n" << lab_->sshd().Log().substr(0, 2000);
    return d;
  }

  // Reads the configuration through the lab and not through the driver, so the tests judge the
  // driver's work by an independent view of the router. A failed read records a test failure and
  // yields an empty string.
  std::string Running() {
    auto out = lab_->Vtysh({"show running-config"});
    EXPECT_TRUE(out.has_value());
    return out.value_or("");
  }

  // Never ends by itself; tests that need a cancel or a deadline derive a context from it and keep
  // this one for the calls that follow.
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<testing::FRRLab> lab_;
};

// ---- pieces without a router --------------------------------------------------------------------

TEST(DaemonCheck, TriesWaitsAndGivesUp) {
  // One scripted run of the daemon check. Three answers mean two waits, since there is no wait
  // after the last try. A failing command is not tried again: it ends the check with a warning and
  // zero waits.
  struct Case {
    const char* name;
    std::vector<Outcome<std::string>> answers;  // one per try
    // False makes the wait cancel the context and report that it ended, which has to surface as
    // the context's own error and not as missing daemons.
    bool wait_ok;
    const char* warning;
    const char* error;
    int waits;
  } cases[] = {
      {"up at once", {{" zebra bgpd staticd", {}}}, true, "", "", 0},
      {"bgpd late", {{" zebra staticd", {}}, {" zebra bgpd staticd", {}}}, true, "", "", 1},
      {"bgpd never", {{" zebra staticd", {}}, {" zebra staticd", {}}, {" zebra staticd ", {}}}, true, "",
       "required FRR daemon(s) not running: bgpd (deploy aborted; `show daemons`: \"zebra staticd\")", 2},
      {"nothing runs", {{"", {}}, {"", {}}, {"", {}}}, true, "",
       "required FRR daemon(s) not running: zebra, bgpd (deploy aborted; `show daemons`: \"\")", 2},
      {"vtysh fails", {{"", base::Error::New("command not found")}}, true,
       "could not verify FRR daemons are running (command not found); proceeding", "", 0},
      {"context ends in the wait", {{" zebra", {}}}, false, "", "context canceled", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Counts the calls and picks the answer for each. at() throws on a call beyond the script, so
    // a try too many fails the test instead of reading past the vector.
    size_t tries = 0;
    int waits = 0;
    DaemonCheck got = assertDaemonsUp(
        ctx, {"zebra", "bgpd"}, [&] { return c.answers.at(tries++); },
        [&, cancel = cancel](const base::Context&) {
          ++waits;
          // The context has to be cancelled before the wait returns false, because the check then
          // returns the context's error.
          if (!c.wait_ok) cancel();
          return c.wait_ok;
        });
    EXPECT_EQ(got.warning, c.warning);
    // The message quotes the last answer trimmed: " zebra staticd " appears as "zebra staticd".
    // Missing daemons are named in the order they were required.
    EXPECT_EQ(got.error.Message(), c.error);
    EXPECT_EQ(waits, c.waits);
    // An unused answer is a failure too: a check that stopped early would leave tries below the
    // size of the script.
    EXPECT_EQ(tries, c.answers.size());
    cancel();
  }
}

TEST(RunningConfig, HeaderDroppedAndDifferencesListed) {
  const char* shown = "Building configuration...\n\nCurrent configuration:\n!\nfrr version 8.4.4\nhostname dut\n!\nend";
  EXPECT_EQ(stripRunningConfigHeader(shown), "!\nfrr version 8.4.4\nhostname dut\n!\nend");
  // The two texts differ in the header, in trailing blanks after the hostname and in the number of
  // "!" lines. None of these is a configuration change, so a rollback must not report them.
  EXPECT_THAT(configDifferences(shown, "Building configuration...\n!\nfrr version 8.4.4\nhostname dut  \n!\n!\nend"),
              IsEmpty());
  // The first argument is the wanted text, the second the current one. The line's own indent is
  // kept after the sign, hence the two blanks in "-  neighbor", and the password is replaced
  // because these lines end up in error messages.
  EXPECT_THAT(configDifferences("hostname dut\n neighbor X password a\nend",
                                "hostname dut\nip prefix-list PL-A seq 5 permit 10.0.0.0/8\nend"),
              ElementsAre("+ ip prefix-list PL-A seq 5 permit 10.0.0.0/8", "-  neighbor X password <redacted>"));
}

// ---- deploy -----------------------------------------------------------------------------------

TEST_F(FRRDriverTest, DeployPurgesManagedObjectsAppliesAndCommits) {
  StartLab();
  auto drv = Connected();
  ASSERT_TRUE(drv->ValidateCapabilities(ctx_, artifact("")).value.supported);
  // The artifact names none of the old managed objects, so their disappearance can come just from
  // the purge lines put ahead of it.
  Outcome<DriverResult> r = drv->ApplyConfig(ctx_, artifact("! Tarnwick managed\n"
                                                            "ip prefix-list PL-A seq 5 permit 10.0.0.0/8 le 24\n"
                                                            "route-map RM-IN permit 10\n"
                                                            " match ip address prefix-list PL-A\n"
                                                            "exit\n"),
                                             {});
  // ok() covers the call's own error, value.success the result of the deploy; both have to hold.
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value.success) << ::testing::PrintToString(r.value.errors);
  // The change is live but unsaved, so the caller still has to confirm it with Commit.
  EXPECT_TRUE(r.value.needs_confirm);
  EXPECT_THAT(r.value.warnings, IsEmpty());
  // The five purge lines match the five old managed objects in kRouter: one route map, one prefix
  // list, two community lists and one AS-path list. That leaves six of the 11 for the artifact,
  // one more than its five newline-terminated lines.
  EXPECT_THAT(r.value.logs, ElementsAre("backed up running config",
                                        "applying 11 config lines via vtysh -f (5 stale-object purge lines prepended)",
                                        "config applied, pending write memory"));
  std::string running = Running();
  // Checks both sides of the purge: the new objects and the customer ones are there, the five old
  // managed ones are gone.
  EXPECT_THAT(running, AllOf(HasSubstr("route-map RM-IN permit 10"), HasSubstr("ip prefix-list PL-A seq 5"),
                             HasSubstr("route-map customer permit 10"), HasSubstr("customer-cl"),
                             HasSubstr("ip prefix-list customer-pl"), Not(HasSubstr("RM-OLD")),
                             Not(HasSubstr("PL-OLD")), Not(HasSubstr("CL-OLD")), Not(HasSubstr("AS9")),
                             Not(HasSubstr("CL-L"))));
  // Live but not saved until Commit.
  std::string startup = base::ReadFile(lab_->Path("/etc/frr/frr.conf")).value_or("");
  // The startup file must not know the new route map yet, or a restart before Commit would already
  // load the new configuration.
  EXPECT_THAT(startup, Not(HasSubstr("RM-IN")));
  EXPECT_TRUE(drv->ValidatePostDeploy(ctx_, artifact("")).value.success);
  Outcome<DriverResult> c = drv->Commit(ctx_);
  EXPECT_TRUE(c.value.success) << ::testing::PrintToString(c.value.errors);
  // Just the prefix is fixed; what follows it is vtysh's own output.
  EXPECT_THAT(c.value.logs, ElementsAre(StartsWith("write memory: ")));
  startup = base::ReadFile(lab_->Path("/etc/frr/frr.conf")).value_or("");
  // Saving writes the whole running configuration, so the purge reaches the startup file along
  // with the new objects.
  EXPECT_THAT(startup, AllOf(HasSubstr("route-map RM-IN permit 10"), Not(HasSubstr("RM-OLD"))));
  // The revert guard sees the artifact's managed objects on the router.
  EXPECT_FALSE(drv->DiffAgainstArtifact(ctx_, artifact("route-map RM-IN permit 10\n"), {}).value.has_diff);
  // RM-OLD was purged by the deploy above, so an artifact that still defines it differs from the
  // router, and the changed key names the object by kind and name.
  Outcome<DiffResult> d = drv->DiffAgainstArtifact(ctx_, artifact("route-map RM-OLD permit 10\n"), {});
  EXPECT_TRUE(d.value.has_diff);
  EXPECT_THAT(d.value.changed_keys, ElementsAre("route-map RM-OLD"));
  (void)drv->Disconnect(ctx_);
}

TEST_F(FRRDriverTest, PartialApplyNamesTheRejectedLinesWithoutSecretsAndRollsBackToTheBackup) {
  StartLab();
  // Files another user planted at the fixed names of older agents: never followed, never read.
  ASSERT_TRUE(lab_->Router("ln -s /etc/frr/frr.conf /tmp/tarnwick-frr-backup.conf && "
                           "ln -s /etc/shadow /tmp/tarnwick-frr-config.tmp")
                  .has_value());
  std::string before = Running();
  auto drv = Connected();
  // Two lines are wrong on purpose, one inside "router bgp" and one inside a route map, with valid
  // lines around them to show what happens after an error.
  Outcome<DriverResult> r = drv->ApplyConfig(ctx_, artifact("ip prefix-list PL-NEW seq 5 permit 10.9.0.0/16\n"
                                                            "router bgp 65001\n"
                                                            " neighbor 10.99.0.2 passwrd hunter2-typo\n"
                                                            " neighbor 192.0.2.50 remote-as 65050\n"
                                                            " neighbor 192.0.2.50 password hunter2\n"
                                                            "exit\n"
                                                            "route-map RM-NEW permit 10\n"
                                                            " set bogus thing\n"
                                                            "exit\n"),
                                             {});
  // Rejected lines do not fail the deploy: vtysh goes on past them and the valid lines are live.
  // The caller learns of both rejections from one warning, so success alone does not mean that the
  // whole artifact was taken.
  ASSERT_TRUE(r.value.success) << ::testing::PrintToString(r.value.errors);
  ASSERT_EQ(r.value.warnings.size(), 1u);
  const std::string& warning = r.value.warnings[0];
  EXPECT_THAT(warning, StartsWith("vtysh reported errors (partial apply): command \"sudo vtysh -f /dev/stdin\": "
                                  "process exited with status 2\n"));
  EXPECT_THAT(warning, HasSubstr("% Unknown command[25]:  neighbor 10.99.0.2 passwrd hunter2-typo"));
  EXPECT_THAT(warning, HasSubstr(" set bogus thing"));
  std::string running = Running();
  // The neighbour's password and RM-NEW stand after the first rejected line in the artifact, so
  // finding them proves that the load did not stop there.
  EXPECT_THAT(running, AllOf(HasSubstr("ip prefix-list PL-NEW"), HasSubstr("route-map RM-NEW permit 10"),
                             HasSubstr("neighbor 192.0.2.50 password hunter2")));
  for (const std::string& log : r.value.logs) EXPECT_THAT(log, Not(HasSubstr("hunter2\n")));

  // The copy for a manual restore lies in a root-only folder of its own.
  ASSERT_THAT(drv->backupCopyPath(), StartsWith("/tmp/tarnwick-frr."));
  struct stat st {};
  // The backup holds passwords in clear text, so the checks below pin its owner and mode.
  // lab_->Path turns the router's path into one this process can open.
  ASSERT_EQ(::stat(lab_->Path(drv->backupCopyPath()).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base::DirName(lab_->Path(drv->backupCopyPath())).c_str(), &st), 0);
  // The folder is checked as well as the file: mode 0700 keeps other users from listing it or
  // reaching anything inside.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Outcome<DriverResult> rb = drv->Rollback(ctx_);
  EXPECT_FALSE(rb.value.success) << "what remains is reported, not passed over";
  EXPECT_EQ(rb.value.status, "partial") << "the new unmanaged neighbour stays: "
                                        << ::testing::PrintToString(rb.value.errors);
  ASSERT_EQ(rb.value.errors.size(), 1u);
  // "+" marks lines the router has and the backup lacks. The new prefix list and route map must
  // not show up, as the purge removed them, and the password must be redacted even in an error.
  EXPECT_THAT(rb.value.errors[0],
              AllOf(HasSubstr("\n+  neighbor 192.0.2.50 password <redacted>"),
                    HasSubstr("\n+  neighbor 192.0.2.50 remote-as 65050"), Not(HasSubstr("hunter2")),
                    Not(HasSubstr("PL-NEW")), Not(HasSubstr("RM-NEW"))));
  std::string after = Running();
  EXPECT_THAT(after, AllOf(Not(HasSubstr("PL-NEW")), Not(HasSubstr("RM-NEW")), HasSubstr("PL-OLD"), HasSubstr("RM-OLD")));
  for (const char* planted : {"/tmp/tarnwick-frr-backup.conf", "/tmp/tarnwick-frr-config.tmp"}) {
    // lstat looks at the link itself where stat would follow it. That both are still links shows
    // that neither the deploy nor the rollback replaced them with a file.
    ASSERT_EQ(::lstat(lab_->Path(planted).c_str(), &st), 0) << planted;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << planted;
  }
  (void)drv->Disconnect(ctx_);
}

// The counterpart of the partial rollback: this artifact defines managed objects alone, so the
// purge can remove whatever it added and the backup brings back the rest.
TEST_F(FRRDriverTest, RollbackRestoresTheBackupExactly) {
  StartLab();
  std::string before = Running();
  auto drv = Connected();
  // Without a preceding apply there is nothing to restore, and the call has to say so instead of
  // purging the managed objects.
  EXPECT_EQ(drv->Rollback(ctx_).value.errors, StringList{"no backup available for rollback"});
  // PL-OLD is reused with another sequence number. If the rollback did not purge it first, entry 9
  // would stay beside the restored entry 5 and the comparison at the end would list it.
  Outcome<DriverResult> r = drv->ApplyConfig(ctx_, artifact("ip prefix-list PL-OLD seq 9 permit 10.251.0.0/16\n"
                                                            "bgp community-list standard CL-NEW seq 5 permit 65001:7\n"
                                                            "route-map PEER-X-EXPORT deny 5\n"
                                                            "exit\n"),
                                             {});
  ASSERT_TRUE(r.value.success);
  ASSERT_THAT(Running(), HasSubstr("PEER-X-EXPORT"));
  Outcome<DriverResult> rb = drv->Rollback(ctx_);
  EXPECT_TRUE(rb.value.success) << ::testing::PrintToString(rb.value.errors);
  EXPECT_EQ(rb.value.status, "success") << ::testing::PrintToString(rb.value.errors);
  // Rollback saves by itself, so no Commit has to follow it.
  EXPECT_THAT(rb.value.logs, ElementsAre("rolled back to pre-apply config", StartsWith("write memory: ")));
  // The configuration from before the deploy is the wanted side; the check goes through the lab
  // and does not rely on the driver's own comparison.
  EXPECT_THAT(configDifferences(before, Running()), IsEmpty());
  // A successful rollback uses up the backup, so a second one cannot bring back an outdated state.
  EXPECT_EQ(drv->Rollback(ctx_).value.errors, StringList{"no backup available for rollback"});
  (void)drv->Disconnect(ctx_);
}

TEST_F(FRRDriverTest, DaemonCheckWithBgpdStopped) {
  StartLab();
  auto drv = Connected();
  // bgpd stops after Connect, so the failure has to come from the daemon check inside the
  // operation.
  ASSERT_TRUE(lab_->StopDaemon("bgpd").ok());
  auto start = std::chrono::steady_clock::now();
  Outcome<DriverResult> r = drv->ApplyConfig(ctx_, artifact("ip prefix-list PL-A seq 5 permit 10.0.0.0/8\n"), {});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.value.success);
  EXPECT_THAT(r.value.errors, ElementsAre("required FRR daemon(s) not running: bgpd (deploy aborted; `show daemons`: "
                                          "\"zebra staticd\")"));
  // Three tries with a wait of three seconds between them give two waits, so at least six seconds
  // pass before the check gives up.
  EXPECT_GE(took, seconds(6));
  EXPECT_TRUE(drv->backupCopyPath().empty()) << "no backup before the daemons are up";
  Outcome<DriverResult> v = drv->ValidatePostDeploy(ctx_, artifact(""));
  EXPECT_FALSE(v.value.success);
  // A context that ends during the wait ends the check.
  auto [short_ctx, cancel] = base::WithTimeout(ctx_, milliseconds(500));
  // The 500 ms deadline falls into the first three-second wait. Finishing in under three seconds
  // shows that the wait itself was cut short and not merely followed by a look at the context.
  start = std::chrono::steady_clock::now();
  Outcome<DriverResult> c = drv->Commit(short_ctx);
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
  // Even when the save never ran, the message has to tell the operator that the configuration is
  // live, and name the command that saves it along with the cause.
  EXPECT_THAT(c.value.errors, ElementsAre(AllOf(StartsWith("config is LIVE but NOT saved: "),
                                                HasSubstr("`vtysh -c \"write memory\"`. Cause: context deadline exceeded"))));
  // Connected once and never reconnected, the driver has to see the daemon again: the outcome of
  // the failed checks is not kept.
  ASSERT_TRUE(lab_->StartDaemon("bgpd").ok());
  EXPECT_TRUE(drv->ValidatePostDeploy(ctx_, artifact("")).value.success);
  (void)drv->Disconnect(ctx_);
}

TEST_F(FRRDriverTest, CommandOutsideSudoersFails) {
  std::vector<std::string> without_write = kSudoers;
  // std::erase compares whole strings and removes nothing on a mismatch, so this text has to stay
  // equal to its entry in kSudoers.
  std::erase(without_write, "ALL=(root) NOPASSWD: /usr/bin/vtysh -c write memory");
  StartLab(false, without_write);
  auto drv = Connected();
  Outcome<DriverResult> c = drv->Commit(ctx_);
  EXPECT_FALSE(c.value.success);
  // sudo has no rule for the command and asks for a password, which it cannot get here. Its own
  // words have to reach the error, since they tell the operator that the sudoers drop-in is the
  // cause.
  EXPECT_THAT(c.value.errors, ElementsAre(AllOf(StartsWith("config is LIVE but NOT saved: "),
                                                HasSubstr("Cause: command \"sudo vtysh -c 'write memory'\": process "
                                                          "exited with status 1\n"),
                                                HasSubstr("sudo: a password is required"))));
  (void)drv->Disconnect(ctx_);
  // With no rule left, even "show version" is refused. Connect runs it as its probe, so the
  // missing rights show up there and not at the first deploy.
  ASSERT_TRUE(lab_->SetSudoers({}).ok());
  Driver d;
  base::Error err = d.Connect(ctx_, target(), auth());
  EXPECT_THAT(err.Message(), AllOf(StartsWith("vtysh not available on 127.0.0.1: command \"sudo vtysh -c 'show "
                                              "version'\": process exited with status 1\n"),
                                   HasSubstr("sudo: a password is required")));
}

// State collection goes on when parts of it fail: the call succeeds, a part that could not be read
// stays without a value and its reason goes into domain_errors.
TEST_F(FRRDriverTest, CollectStateRecordsWhatItCouldNotRead) {
  std::vector<std::string> rules = kSudoers;
  std::erase(rules, "ALL=(root) NOPASSWD: /usr/bin/vtysh -c show bgp vrf all summary json");
  std::erase(rules, "ALL=(root) NOPASSWD: /usr/bin/vtysh -c show running-config");
  StartLab(false, rules);
  auto drv = Connected();
  Outcome<DeviceState> s = drv->CollectState(ctx_, {});
  ASSERT_TRUE(s.ok()) << s.error.Message();
  // An absent value and an empty list mean different things: an empty list would report that the
  // router has no BGP sessions.
  EXPECT_FALSE(s.value.bgp_neighbors.has_value()) << "no sessions is not what the router said";
  EXPECT_THAT(s.value.domain_errors[std::string(kDomainBGPNeighbors)],
              AllOf(StartsWith("command \"sudo vtysh -c 'show bgp vrf all summary json'\""),
                    HasSubstr("sudo: a password is required")));
  // Both domains are read from the running configuration, so one refused command has to be
  // recorded for both. Equality alone would also hold for two empty entries; the next check pins
  // the text.
  EXPECT_EQ(s.value.domain_errors[std::string(kDomainPolicyNames)],
            s.value.domain_errors[std::string(kDomainPrefixLists)]);
  EXPECT_THAT(s.value.domain_errors[std::string(kDomainPolicyNames)], HasSubstr("show running-config"));
  EXPECT_TRUE(s.value.observed_config.empty());
  EXPECT_FALSE(s.value.policy_names.has_value());
  ASSERT_TRUE(s.value.interfaces.has_value());
  EXPECT_FALSE(s.value.interfaces->empty());
  // Uses count() because operator[] would insert the missing entry.
  EXPECT_EQ(s.value.domain_errors.count(std::string(kDomainInterfaces)), 0u);
  (void)drv->Disconnect(ctx_);
}

TEST_F(FRRDriverTest, CancelWhileVtyshRuns) {
  StartLab();
  auto drv = Connected();
  std::string big;
  for (int i = 0; i < 30000; ++i) big += fmt::format("ip prefix-list PL-BIG seq {} permit 10.{}.{}.0/24\n", i + 1, i / 250, i % 250);
  auto [c, cancel] = base::WithCancel(ctx_);
  // Cancels from a second thread because ApplyConfig blocks this one. The 1.5 seconds leave time
  // for the daemon check and the backup, so that the cancel meets the load; the jthread joins at
  // the end of the test.
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(1500));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Outcome<DriverResult> r = drv->ApplyConfig(c, artifact(big), {});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, seconds(5));
  // A load cut off midway is reported like one with rejected lines, as a warning about a partial
  // apply, because part of the configuration may already be live.
  ASSERT_THAT(r.value.warnings, ElementsAre(StartsWith("vtysh reported errors (partial apply): command \"sudo vtysh -f "
                                                       "/dev/stdin\": ")));
  // The connection was closed under it; the next operation dials a new one.
  Outcome<HealthResult> h = drv->HealthCheck(ctx_);
  // Runs on ctx_, since the derived context stays cancelled for good.
  EXPECT_TRUE(h.value.healthy) << ::testing::PrintToString(h.value.errors);
  (void)drv->Disconnect(ctx_);
}

// ---- queries and state ------------------------------------------------------------------------

// One router with an established peer for every read-only test.
class FRRQueryTest : public FRRDriverTest {
 protected:
  // Hides the base version, so it has to call it for the network namespace before it starts the
  // lab.
  static void SetUpTestSuite() {
    FRRDriverTest::SetUpTestSuite();
    auto lab = testing::FRRLab::Start({.router_config = kRouter, .peer_config = peerConfig(), .sudoers = kSudoers});
    ASSERT_TRUE(lab) << lab.error().Message();
    shared_ = std::move(*lab);
    // An established session has not yet exchanged its prefixes, so the wait for the counts has to
    // follow; without it the queries could see partial tables.
    base::Error up = shared_->WaitEstablished({"10.99.0.2", "fd00:99::2"}, seconds(30));
    ASSERT_TRUE(up.ok()) << up.Message();
    WaitConverged();
  }
  // Both sessions converged: every prefix received and sent, in both families.
  static void WaitConverged() {
    // Returns received and sent counts. A missing field becomes -1, which matches none of the
    // expected numbers.
    auto counts = [](const nlohmann::json& j, const char* af, const char* peer) {
      const nlohmann::json& p = j[af]["peers"][peer];
      return std::pair{p.value("pfxRcd", -1), p.value("pfxSnt", -1)};
    };
    auto deadline = std::chrono::steady_clock::now() + seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      // Parsing with exceptions off turns an empty or broken answer into a value that is no
      // object, so the loop just polls again.
      nlohmann::json j = nlohmann::json::parse(shared_->Vtysh({"show bgp summary json"}).value_or(""), nullptr, false);
      // Sent counts may hold one more (the network statement, see stableState).
      auto at_least = [](std::pair<int, int> got, int rcvd, int snt) {
        return got.first == rcvd && got.second >= snt && got.second <= snt + 1;
      };
      if (j.is_object() && at_least(counts(j, "ipv4Unicast", "10.99.0.2"), 100, 101) &&
          at_least(counts(j, "ipv4Unicast", "fd00:99::2"), 100, 100) &&
          at_least(counts(j, "ipv6Unicast", "fd00:99::2"), 50, 50)) {
        return;
      }
      std::this_thread::sleep_for(milliseconds(200));
    }
    ADD_FAILURE() << "BGP did not converge: " << shared_->Vtysh({"show bgp summary"}).value_or("");
  }
  static void TearDownTestSuite() { shared_.reset(); }
  void SetUp() override {
    ASSERT_NE(shared_, nullptr);
    // Lends the shared router to lab_ so the inherited helpers work unchanged. For the length of
    // the test two unique_ptrs hold the same pointer, which is sound just because TearDown
    // releases this one.
    lab_ = std::unique_ptr<testing::FRRLab>(shared_.get());
  }
  // Gives the pointer up without deleting it; otherwise the fixture's destructor would destroy the
  // router under the tests still to come.
  void TearDown() override { (void)lab_.release(); }

  // The real owner of the lab, from SetUpTestSuite to TearDownTestSuite.
  static std::unique_ptr<testing::FRRLab> shared_;
};
std::unique_ptr<testing::FRRLab> FRRQueryTest::shared_;

// The family follows the peer's address: the session over IPv6 also carries the 100 IPv4 prefixes,
// yet 50 are expected for it. Both sample prefixes come from i = 42 in peerConfig, which is 2a in
// hex.
TEST_F(FRRQueryTest, ReceivedAndAdvertisedPrefixesPerFamily) {
  auto drv = Connected();
  struct Case {
    const char* peer;
    size_t received;
    const char* one_received;
  } cases[] = {{"10.99.0.2", 100, "10.200.42.0/24"}, {"fd00:99::2", 50, "2001:db8:2a::/48"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    Outcome<PrefixList> got = drv->GetReceivedPrefixes(ctx_, c.peer);
    ASSERT_TRUE(got.ok()) << got.error.Message();
    ASSERT_TRUE(got.value.has_value());
    EXPECT_EQ(got.value->size(), c.received);
    EXPECT_THAT(*got.value, Contains(c.one_received));
    Outcome<PrefixList> adv = drv->GetAdvertisedPrefixes(ctx_, c.peer);
    ASSERT_TRUE(adv.ok()) << adv.error.Message();
    // Just a lower bound, because the number sent depends on whether the network statement is
    // already advertised.
    EXPECT_GE(adv.value->size(), 1u);
  }
  Outcome<PrefixList> adv4 = drv->GetAdvertisedPrefixes(ctx_, "10.99.0.2");
  // A prefix learned from this peer is advertised back to it, so the list holds more than the
  // router's own routes.
  EXPECT_THAT(*adv4.value, Contains("10.200.0.0/24"));
  (void)drv->Disconnect(ctx_);
}

TEST_F(FRRQueryTest, NeighborDetailKnownAndUnknown) {
  auto drv = Connected();
  Outcome<BGPNeighborDetail> known = drv->GetNeighborDetail(ctx_, "10.99.0.2");
  ASSERT_TRUE(known.ok()) << known.error.Message();
  EXPECT_EQ(known.value.peer_asn, "65002");
  EXPECT_EQ(known.value.state, "Established");
  EXPECT_EQ(known.value.peer_description, "r2 over v4");
  // Both ends set "timers bgp 3 9", so the negotiated hold time is 9 seconds.
  EXPECT_EQ(known.value.hold_time_negotiated, 9);
  // IPv6 unicast is not activated for this neighbour, which leaves IPv4 unicast as its one family.
  ASSERT_EQ(known.value.address_families.size(), 1u);
  EXPECT_EQ(known.value.address_families[0].accepted, 100);
  Outcome<BGPNeighborDetail> unknown = drv->GetNeighborDetail(ctx_, "192.0.2.77");
  // A peer the router does not know gives an "unsupported" error and not an empty detail, while
  // the value still carries the address that was asked for.
  EXPECT_EQ(unknown.error.Message(),
            "unsupported: GetNeighborDetail (peer not present) is not implemented for platform frr");
  EXPECT_EQ(unknown.value, BGPNeighborDetail{.peer_ip = "192.0.2.77"});
  (void)drv->Disconnect(ctx_);
}

TEST_F(FRRQueryTest, HardAndSoftReset) {
  // Reads the router's running count of dropped connections, or -1 when the answer cannot be
  // parsed; the count tells a hard reset from a soft one.
  auto drops = [&] {
    nlohmann::json j =
        nlohmann::json::parse(lab_->Vtysh({"show bgp neighbor 10.99.0.2 json"}).value_or(""), nullptr, false);
    return j.is_object() ? j["10.99.0.2"].value("connectionsDropped", -1) : -1;
  };
  auto drv = Connected();
  const int before = drops();
  struct Case {
    const char* mode;
    const char* log;
    int dropped;  // sessions dropped by this reset
  } cases[] = {{"SOFT", "FRR `clear bgp 10.99.0.2 soft` issued", 0}, {"hard", "FRR `clear bgp 10.99.0.2` issued", 1}};
  // The counter adds up over the cases, so the expected value does too: the soft reset leaves it
  // alone and the hard one raises it by one. The upper-case "SOFT" shows that the mode's case does
  // not matter.
  int want = before;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Outcome<DriverResult> r = drv->ResetSession(ctx_, "10.99.0.2", c.mode);
    ASSERT_TRUE(r.ok()) << r.error.Message();
    EXPECT_EQ(r.value.logs, StringList{c.log});
    want += c.dropped;
    // Polls because the router may count the drop a moment after the clear command has returned.
    EXPECT_TRUE(testing::Eventually([&] { return drops() == want; }, seconds(10), milliseconds(100)))
        << "dropped " << drops() << ", want " << want;
  }
  // The hard reset took down a session that the other tests share, so the test waits until it is
  // up and its prefixes are back.
  base::Error up = lab_->WaitEstablished({"10.99.0.2"}, seconds(30));
  EXPECT_TRUE(up.ok()) << up.Message();
  WaitConverged();
  (void)drv->Disconnect(ctx_);
}

// The state as JSON with what changes from run to run (times, kernel, link-local addresses) blanked.
std::string stableState(const DeviceState& s) {
  nlohmann::json j;
  nlohmann::json peers = nlohmann::json::array();
  // An absent list looks like an empty one in this text; the golden file still tells them apart
  // through domain_errors.
  std::vector<BGPNeighborState> sorted = s.bgp_neighbors.value_or(std::vector<BGPNeighborState>{});
  // Sorts by VRF and then by address, so the result does not hang on the order of the router's
  // answer.
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return std::tie(a.vrf, a.peer_ip) < std::tie(b.vrf, b.peer_ip); });
  for (BGPNeighborState n : sorted) {
    // "never" stays as it is: it marks a session that has not been up and does not change between
    // runs.
    if (!n.uptime.empty() && n.uptime != "never") n.uptime = "<uptime>";
    // Folds positive times into 1 but leaves 0, so the text still shows whether a session is up.
    if (n.uptime_seconds > 0) n.uptime_seconds = 1;
    // The router's own network statement is advertised once its covering static route resolves,
    // which happens at no fixed moment: the count is pinned to what every run sends at least.
    if (n.advertised_prefixes >= 100) n.advertised_prefixes = 100;
    peers.push_back(n);
  }
  j["bgp_neighbors"] = peers;
  nlohmann::json ifs = nlohmann::json::array();
  for (DiscoveredInterface i : s.interfaces.value_or(std::vector<DiscoveredInterface>{})) {
    // Link-local addresses are generated for the interface and differ from lab to lab; the other
    // IPv6 addresses are kept.
    std::erase_if(i.ipv6, [](const std::string& a) { return a.starts_with("fe80:"); });
    ifs.push_back(i);
  }
  j["interfaces"] = ifs;
  j["policy_names"] = s.policy_names.value_or(StringList{});
  j["prefix_lists"] = s.prefix_lists.value_or(StringList{});
  j["observed_config"] = s.observed_config;
  j["router_facts"] = s.router_facts;
  j["domain_errors"] = s.domain_errors;
  j["platform"] = s.platform;
  std::string text = j.dump(2) + "\n";
  // Replaces just the kernel between the parentheses. The FRR version and the hostname stay part
  // of the comparison, so another FRR version fails the golden test.
  return std::regex_replace(text, std::regex(R"(FRRouting 8\.4\.4 \(dut\) on Linux\([^)]*\)\.)"),
                            "FRRouting 8.4.4 (dut) on Linux(<kernel>).");
}

TEST_F(FRRQueryTest, CollectStateGolden) {
  auto drv = Connected();
  Outcome<DeviceState> s = drv->CollectState(ctx_, {});
  ASSERT_TRUE(s.ok()) << s.error.Message();
  // stableState leaves the collection time out, so its form is checked here.
  EXPECT_THAT(s.value.collected_at, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}.*"));
  testing::ExpectGolden("agent/internal/drivers/frr/testdata/collect_state.golden.json", stableState(s.value));
  (void)drv->Disconnect(ctx_);
}

TEST_F(FRRQueryTest, PullConfigGolden) {
  auto drv = Connected();
  Outcome<DiscoveredConfig> c = drv->PullConfig(ctx_);
  ASSERT_TRUE(c.ok()) << c.error.Message();
  // A pulled configuration leaves the router, so the neighbour's password must be redacted in it;
  // the second matcher catches the secret anywhere else in the text.
  EXPECT_THAT(c.value.raw_config, AllOf(HasSubstr("neighbor 10.99.0.2 password <redacted>"), Not(HasSubstr("s3cret"))));
  // Set to a fixed text after the checks, or the golden comparison would fail on each run.
  c.value.collected_at = "<time>";
  testing::ExpectGolden("agent/internal/drivers/frr/testdata/pull_config.golden.json", nlohmann::json(c.value).dump(2) + "\n");
  (void)drv->Disconnect(ctx_);
}

TEST_F(FRRQueryTest, HealthCheckAndConnectFailures) {
  auto drv = Connected();
  Outcome<HealthResult> h = drv->HealthCheck(ctx_);
  EXPECT_TRUE(h.value.healthy);
  EXPECT_THAT(h.value.router_facts["version"], StartsWith("FRRouting 8.4.4 (dut) on Linux"));
  EXPECT_EQ(h.value.router_facts["platform"], "frr");
  (void)drv->Disconnect(ctx_);
  // After Disconnect the driver reports that it is not connected and does not dial again, unlike
  // after a cancelled command, where the next operation reconnects.
  EXPECT_THAT(drv->HealthCheck(ctx_).value.errors, ElementsAre("not connected"));

  AuthProfile with_password = auth();
  // The key file has to go, so that the password is the one method left and the login proves that
  // it works.
  with_password.ssh_key_file.clear();
  with_password.password = testing::SSHD::kPassword;
  // The key file case also sets a password: an unreadable key has to fail the connect instead of
  // falling back to it. The host key case reaches the same server under a name its known_hosts
  // file does not vouch for.
  struct Case {
    const char* name;
    Target target;
    AuthProfile auth;
    std::string want_prefix;
  } cases[] = {
      {"password login", target(), with_password, ""},
      {"missing key file", target(), AuthProfile{.username = "x", .password = "pw", .ssh_key_file = "/nonexistent/key"},
       "read ssh key \"/nonexistent/key\": "},
      {"no method", target(), AuthProfile{.username = "x"}, "no authentication method configured for 127.0.0.1"},
      {"unknown host key", Target{.host = "localhost", .port = lab_->sshd().port()},
       AuthProfile{.username = "x", .password = "pw", .ssh_known_hosts = lab_->sshd().known_hosts_file()},
       fmt::format("ssh connect to localhost:{}: host key verification failed", lab_->sshd().port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    base::Error err = d.Connect(ctx_, c.target, c.auth);
    // An empty prefix stands for a connect that has to succeed. It needs a branch of its own,
    // since StartsWith with an empty string matches whatever message comes back.
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(err.ok()) << err.Message();
    } else {
      EXPECT_THAT(err.Message(), StartsWith(c.want_prefix));
    }
    (void)d.Disconnect(ctx_);
  }
}

}  // namespace
}  // namespace tarnwick::drivers::frr
