// The driver against the scripted IOS XE router (testdata/iosxe_peer.py) behind the real sshd,
// over the SSH command line: the tests assert the router's model (running and startup
// configuration, commands it received, clears it recorded).
#include "agent/internal/drivers/iosxe/driver.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/client/client.h"
#include "agent/internal/drivers/iosxe/test_peer.h"

namespace tarnwick::drivers::iosxe {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Wraps configuration text in an artifact with a fixed id, platform and schema version, so the
// tests differ in their text and nothing else.
client::Artifact artifact(std::string text) {
  client::Artifact a;
  a.id = "art-1";
  a.platform = "ios_xe";
  a.schema_version = 1;
  a.config_text = std::move(text);
  return a;
}

// The configuration the box starts from, running and startup alike.
const json kBase = json::parse(R"([
  {"line": "interface GigabitEthernet1", "children": [{"line": "description uplink", "children": []},
                                                     {"line": "ip address 10.0.0.1 255.255.255.252", "children": []}]},
  {"line": "ip prefix-list PL-OLD seq 5 permit 10.9.0.0/16", "children": []},
  {"line": "file prompt quiet", "children": []}
])");

// Each test starts from a model whose running and startup configurations both equal kBase, so
// comparing the two afterwards tells a saved change from an unsaved one. Tests drive the router
// through the driver and then read the model back with box_->Read().
class SSHBox : public testpeer::BoxTest<Driver> {
 protected:
  // The fatal assertion ends SetUp here when there is no box; Reset would otherwise dereference a
  // null pointer.
  void SetUp() override {
    ASSERT_NE(box_, nullptr);
    Reset(json::object());
  }

  // Writes the whole model anew, so recorded commands and clears start empty and counts made later
  // in a test are not inflated. The hostname is held beside the line lists rather than in them,
  // which is why tests that change it check it separately.
  void Reset(const json& switches) {
    box_->Write({{"hostname", "pe1-xe"}, {"running", kBase}, {"startup", kBase}, {"startup_hostname", "pe1-xe"},
                 {"switches", switches}, {"shows", json::object()}, {"clears", json::array()},
                 {"commands", json::array()}});
  }
  // Reads the model first and replaces just the show replies, so switches from an earlier Reset
  // stay in force. A Reset after this call empties the replies again.
  void Shows(const json& shows) {
    json st = box_->Read();
    st["shows"] = shows;
    box_->Write(st);
  }

  // Assigning drv_ destroys the previous driver, so a reference returned by an earlier call must
  // not be used after this one.
  Driver& Connect(std::string transport = "ssh") {
    drv_ = std::make_unique<Driver>();
    base::Error err = drv_->Connect(base::Context::Background(), box_->target(transport), box_->auth());
    // EXPECT is needed because the function returns a value; gtest's fatal assertions compile only
    // in functions returning void.
    EXPECT_TRUE(err.ok()) << err.Message();
    return *drv_;
  }

  // Lines of the model's running (or startup) configuration, children indented by one blank.
  static std::vector<std::string> Lines(const json& nodes) {
    std::vector<std::string> out;
    for (const json& n : nodes) {
      out.push_back(n["line"]);
      for (const json& c : n["children"]) out.push_back(" " + c["line"].get<std::string>());
    }
    return out;
  }

};

TEST_F(SSHBox, DeployAppliesThenCommitSaves) {
  Driver& d = Connect();
  auto ctx = base::Context::Background();
  // The description ends in "#", as a router prompt does, so a reader that took any trailing "#"
  // for the prompt would lose its place here.
  auto r = d.ApplyConfig(ctx, artifact("! managed by the agent\n\ninterface GigabitEthernet1\n description to p1 #\n"
                                       "ip prefix-list PL-CUST seq 5 permit 10.1.0.0/16 le 24\n"),
                         {});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value.success) << ::testing::PrintToString(r.value.errors);
  EXPECT_TRUE(r.value.needs_confirm);
  // ElementsAre also fixes the order: the checkpoint is saved before a line is sent. The artifact
  // has five lines, but the "!" comment and the blank one are not counted, which leaves 3.
  EXPECT_THAT(r.value.logs, ElementsAre("saved running-config checkpoint", "applying 3 lines via ssh",
                                        "configuration applied via ssh"));
  json st = box_->Read();
  EXPECT_THAT(Lines(st["running"]), Contains(" description to p1 #"));
  EXPECT_THAT(Lines(st["running"]), Contains("ip prefix-list PL-CUST seq 5 permit 10.1.0.0/16 le 24"));
  EXPECT_EQ(st["startup"], kBase);  // saving the pushed lines is the commit's
  auto c = d.Commit(ctx);
  EXPECT_TRUE(c.value.success) << ::testing::PrintToString(c.value.errors);
  st = box_->Read();
  // Comparing the two whole configurations, rather than looking for the new lines, shows that the
  // commit saved the running configuration in full.
  EXPECT_EQ(st["startup"], st["running"]);
}

// Every refusal the router writes fails the apply, and the checkpoint puts the router back.
TEST_F(SSHBox, RefusedLineLeavesRouterAsItWas) {
  struct Case {
    const char* line;
    const char* message;
  };
  // The messages differ in form on purpose of coverage: some have a blank after "%" and some do
  // not, and one carries a second "%"-free detail in brackets.
  for (Case c : {Case{"ip route 10.0.0.0 255.0.255.0 Null0", "%Inconsistent address and mask"},
                 Case{"neighbor 192.0.2.1 remote-as", "% Incomplete command."},
                 Case{"route-map RM-X permit 10 @@invalid", "% Invalid input detected at '^' marker."},
                 Case{"bad-mask 10.0.0.0 255.0.255.0", "% Bad mask 0xFF00FF00 for address 10.0.0.0"},
                 Case{"error-line", "%Error opening tftp://192.0.2.9/none (Timed out)"}}) {
    // Each case gets a new model and a new driver, so neither a checkpoint nor a leftover line
    // from one refusal can affect the next.
    Reset(json::object());
    Driver& d = Connect();
    // An acceptable prefix-list line goes ahead of the refused one. The comparison of running with
    // kBase below therefore also proves that the accepted line was taken back.
    auto r = d.ApplyConfig(base::Context::Background(),
                           artifact(std::string("ip prefix-list PL-NEW seq 5 permit 10.2.0.0/16\n") + c.line + "\n"), {});
    EXPECT_FALSE(r.value.success) << c.line;
    EXPECT_EQ(r.value.status, "failed");
    EXPECT_THAT(r.value.errors, ElementsAre(std::string("IOS-XE config errors: ") + c.message)) << c.line;
    EXPECT_THAT(r.value.logs, Contains(HasSubstr("restored the running configuration from the checkpoint")));
    json st = box_->Read();
    EXPECT_EQ(st["running"], kBase) << c.line;
    // Startup still equals kBase because the checkpoint saved the running configuration before the
    // new lines went in.
    EXPECT_EQ(st["startup"], kBase) << c.line;
  }
}

TEST_F(SSHBox, RollbackAfterFailedValidationRestoresPreDeploy) {
  Driver& d = Connect();
  auto ctx = base::Context::Background();
  // This has to succeed for the rest to mean anything, since the apply is what creates the
  // checkpoint that Rollback returns to.
  ASSERT_TRUE(d.ApplyConfig(ctx, artifact("interface GigabitEthernet1\nshutdown\nhostname pe1-new\n"), {}).value.success);
  // Confirms the change took effect first; without this, the final hostname check would pass even
  // if nothing had been applied.
  EXPECT_EQ(box_->Read()["hostname"], "pe1-new");
  auto r = d.Rollback(ctx);
  EXPECT_TRUE(r.value.success) << ::testing::PrintToString(r.value.errors);
  // The checkpoint lives in the startup configuration: the apply saves running there beforehand,
  // and the rollback loads it back.
  EXPECT_THAT(r.value.logs, ElementsAre("rolled back to startup-config checkpoint"));
  json st = box_->Read();
  EXPECT_EQ(st["running"], kBase);
  EXPECT_EQ(st["hostname"], "pe1-xe");
}

// A failed checkpoint save does not stop the apply. It succeeds with a warning, and the cost comes
// later: Rollback refuses, because the startup configuration cannot be taken as the state before
// this deploy.
TEST_F(SSHBox, NoCheckpointNoRollback) {
  Reset({{"save_fail", true}});
  Driver& d = Connect();
  auto ctx = base::Context::Background();
  auto r = d.ApplyConfig(ctx, artifact("ip prefix-list PL-NEW seq 5 permit 10.2.0.0/16\n"), {});
  EXPECT_TRUE(r.value.success);
  EXPECT_THAT(r.value.warnings, ElementsAre(HasSubstr("checkpoint save failed, rollback will refuse: %Error opening")));
  auto rb = d.Rollback(ctx);
  EXPECT_FALSE(rb.value.success);
  EXPECT_THAT(rb.value.errors, ElementsAre(HasSubstr("cannot roll back: no checkpoint")));
  EXPECT_FALSE(box_->Read().contains("replaces"));  // nothing was replaced
  // A Rollback on a fresh driver (no apply) refuses too.
  Driver fresh;
  // The router has a startup configuration at this point too, so the refusal depends on what this
  // driver instance has done and not on what the box holds.
  ASSERT_TRUE(fresh.Connect(ctx, box_->target(), box_->auth()).ok());
  EXPECT_FALSE(fresh.Rollback(ctx).value.success);
}

TEST_F(SSHBox, DryRunAndEmptyChangeNothing) {
  Driver& d = Connect();
  auto ctx = base::Context::Background();
  // The dry run reports success with status "skipped" and asks for no confirmation; the command
  // count below shows that its hostname line did not reach the router.
  auto dry = d.ApplyConfig(ctx, artifact("hostname other\n"), {.dry_run = true});
  EXPECT_TRUE(dry.value.success);
  EXPECT_EQ(dry.value.status, "skipped");
  EXPECT_FALSE(dry.value.needs_confirm);
  auto empty = d.ApplyConfig(ctx, artifact(""), {});
  EXPECT_THAT(empty.value.logs, ElementsAre("empty config, nothing to apply"));
  // Text with nothing but comments is not the same as empty text: it goes through a whole shell
  // run and sends 0 lines, whereas the empty artifact returns early.
  auto comments = d.ApplyConfig(ctx, artifact("! only\n!\n\n"), {});
  EXPECT_THAT(comments.value.logs, Contains("applying 0 lines via ssh"));
  json st = box_->Read();
  EXPECT_EQ(st["running"], kBase);
  std::vector<std::string> cmds = st["commands"];
  EXPECT_THAT(cmds, Contains("configure terminal"));
  // No artifact here contains this line, so the driver sends it by itself. kBase already holds it,
  // which lets running still compare equal to kBase.
  EXPECT_THAT(cmds, Contains("file prompt quiet"));
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "hostname other"), 0);
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "write memory"), 1);  // the non-dry apply's checkpoint
}

// Prompts and banners that end a read with "#": the prompt learned at the first wait is what
// counts.
TEST_F(SSHBox, PromptShapes) {
  // The banner case has two lines ending in "#" before the real prompt, so taking the first "#" as
  // the prompt would start the session too early.
  for (json sw : {json{{"split_prompt", true}}, json{{"joined", true}},
                  json{{"banner", "\n**** Authorised access only #\n# contact noc #\n"}}}) {
    Reset(sw);
    Driver& d = Connect();
    // The description line is not indented, yet the router's mode places it under the interface,
    // as the leading blank in the expected line shows.
    auto r = d.ApplyConfig(base::Context::Background(),
                           artifact("interface GigabitEthernet1\ndescription core #\nexit\n"), {});
    EXPECT_TRUE(r.value.success) << sw.dump() << ::testing::PrintToString(r.value.errors);
    EXPECT_THAT(Lines(box_->Read()["running"]), Contains(" description core #")) << sw.dump();
  }
}

TEST_F(SSHBox, ShellFailures) {
  // One second for the first prompt and for a line keeps the timeout cases short; the slow line
  // below takes 3 seconds and so is sure to exceed its limit.
  ShellLimits fast{.first_prompt = std::chrono::seconds(1), .line = std::chrono::seconds(1)};
  struct Case {
    json sw;
    const char* error;
  };
  // The expected texts are prefixes matched with HasSubstr. The first stops after "initial prompt:
  // " so that the cause behind it is left open, and the third ends inside the quoted last bytes.
  for (const Case& c : {Case{{{"close_before_prompt", true}, {"banner", "bye\n"}}, "configure failed: initial prompt: "},
                        Case{{{"silent_before_prompt", true}}, "configure failed: initial prompt: timeout waiting for prompt"},
                        Case{{{"slow_line", {{"description slow", 3}}}},
                             "configure failed: cmd \"description slow\": timeout waiting for prompt; last bytes: \"description slow"}}) {
    Reset(c.sw);
    Driver& d = Connect();
    d.SetShellLimits(fast);
    auto started = std::chrono::steady_clock::now();
    auto r = d.ApplyConfig(base::Context::Background(), artifact("interface Gi1\ndescription slow\n"), {});
    EXPECT_FALSE(r.value.success);
    // Fatal, because the next check indexes errors[0] and would read past the end of an empty
    // list.
    ASSERT_EQ(r.value.errors.size(), 1u);
    EXPECT_THAT(r.value.errors[0], HasSubstr(c.error)) << c.sw.dump();
    // Bounds the whole apply well above the one-second limits, so a run that ignored them and
    // waited much longer would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  }
}

// A configure replace takes longer than a line's limit; one that fails is reported.
TEST_F(SSHBox, ConfigureReplaceLimitsAndFailure) {
  Reset({{"replace_delay", 2}});
  Driver& d = Connect();
  // The replace takes 2 seconds, over the 1 second line limit and under the 10 second replace
  // limit, so the rollback can succeed only if it is timed by its own limit. Fields not named here
  // keep their defaults.
  d.SetShellLimits({.line = std::chrono::seconds(1), .configure_replace = std::chrono::seconds(10)});
  auto ctx = base::Context::Background();
  ASSERT_TRUE(d.ApplyConfig(ctx, artifact("hostname pe1-new\n"), {}).value.success);
  EXPECT_TRUE(d.Rollback(ctx).value.success);
  EXPECT_EQ(box_->Read()["hostname"], "pe1-xe");

  Reset({{"replace_fail", true}});
  // This Connect destroys the driver behind d, so the second half works through f alone.
  Driver& f = Connect();
  ASSERT_TRUE(f.ApplyConfig(ctx, artifact("hostname pe1-new\n"), {}).value.success);
  auto rb = f.Rollback(ctx);
  EXPECT_FALSE(rb.value.success);
  EXPECT_THAT(rb.value.errors, ElementsAre(HasSubstr("rollback failed: %Error: Rollback aborted")));
  // The failed rollback leaves the pushed hostname in place, so the reported error matches the
  // state the router is really in.
  EXPECT_EQ(box_->Read()["hostname"], "pe1-new");
}

// Cancelling during a shell run closes the connection the run dialled, promptly.
TEST_F(SSHBox, CancelDuringShellClosesLateConnection) {
  Reset({{"slow_line", {{"description slow", 20}}}});
  Driver& d = Connect();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Waits 1.5 seconds so that the cancel arrives while the shell run is under way rather than
  // before it starts.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cancel();
  });
  // With a 20 second reply and a 30 second line limit, neither can end the run within the 6
  // seconds allowed below; that leaves the cancel as the cause.
  d.SetShellLimits({.line = std::chrono::seconds(30)});
  auto started = std::chrono::steady_clock::now();
  auto r = d.ApplyConfig(ctx, artifact("interface Gi1\ndescription slow\n"), {});
  // Joined before the checks: the thread uses cancel by reference, and destroying a std::thread
  // that is still joinable terminates the program.
  canceller.join();
  EXPECT_FALSE(r.value.success);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
}

TEST_F(SSHBox, ExecRetriesOnceOnANewConnection) {
  // The switch makes "show version" fail one time, so the health check can be healthy only if the
  // command is sent again.
  Reset({{"exec_fail", {{"show version", 1}}}});
  Driver& d = Connect();
  auto h = d.HealthCheck(base::Context::Background());
  EXPECT_TRUE(h.value.healthy) << ::testing::PrintToString(h.value.errors);
  EXPECT_EQ(h.value.router_facts["version"], "Cisco IOS XE Software, Version 17.09.04a");
  EXPECT_EQ(h.value.router_facts["hostname"], "pe1-xe");
  std::vector<std::string> cmds = box_->Read()["commands"];
  // Two entries are the failed attempt and its retry. The "exec: " prefix marks commands run as
  // single requests, apart from lines typed into a shell.
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "exec: show version"), 2);
}

TEST_F(SSHBox, CollectStateOverShowCommands) {
  // Replies are keyed by the exact command text, so a change in how the driver words a command
  // leaves it without its reply and shows up in the checks below.
  Shows({{"show ip bgp summary", testpeer::Testdata("bgp_summary.txt")},
         {"show vrf brief", "  Name    Default RD    Protocols   Interfaces\n  CUST-A  65000:1       ipv4        Gi2\n"},
         {"show ip bgp vrf CUST-A summary",
          "Neighbor        V           AS MsgRcvd MsgSent   TblVer  InQ OutQ Up/Down  State/PfxRcd\n"
          "198.51.100.9    4        65040      10      10        1    0    0 00:01:00        3\n"},
         {"show ip bgp neighbors", testpeer::Testdata("neighbors.txt")},
         {"show ip interface brief", testpeer::Testdata("ip_int_brief.txt")},
         {"show interfaces description", testpeer::Testdata("int_description.txt")},
         {"show etherchannel summary", testpeer::Testdata("etherchannel.txt")}});
  Driver& d = Connect();
  auto st = d.CollectState(base::Context::Background(), {});
  ASSERT_TRUE(st.ok());
  const DeviceState& s = st.value;
  EXPECT_TRUE(s.domain_errors.empty()) << ::testing::PrintToString(s.domain_errors);
  // Fatal, since indexes 0 and 5 are read next. The sixth and last neighbour is the one listed
  // under the CUST-A summary.
  ASSERT_EQ(s.bgp_neighbors->size(), 6u);
  EXPECT_EQ((*s.bgp_neighbors)[0].received_prefixes, 14);  // unicast and multicast sections summed
  EXPECT_EQ((*s.bgp_neighbors)[0].advertised_prefixes, 6);
  EXPECT_EQ((*s.bgp_neighbors)[5].vrf, "CUST-A");
  EXPECT_EQ(s.interfaces->size(), 7u);
  EXPECT_EQ(s.router_facts.at("version"), "Cisco IOS XE Software, Version 17.09.04a");
  EXPECT_EQ(s.router_facts.at("transport"), "ssh");
  EXPECT_EQ(s.router_facts.at("rollback_supported"), "true");
  // No show reply above supplies this; PL-OLD comes from the prefix-list line in kBase, the
  // model's running configuration.
  EXPECT_EQ(s.observed_config.at("prefix_lists"), json::parse(R"(["PL-OLD"])"));
  // kBase has no access lists, and the domain is still present with empty lists, so "looked and
  // found none" can be told from "not observed".
  EXPECT_EQ(s.observed_config.at("firewall"), json::parse(R"({"policies":[],"bindings":[]})"));
  EXPECT_EQ(s.observed_config.size(), 16u);
  EXPECT_EQ(*s.prefix_lists, StringList{"PL-OLD"});
}

TEST_F(SSHBox, QueriesAndReset) {
  // IPv4 and IPv6 peers are asked about with different commands, "show ip bgp" and "show bgp ipv6
  // unicast", so the address given decides which reply is found.
  Shows({{"show ip bgp neighbors 10.255.0.2", testpeer::Testdata("neighbors.txt")},
         {"show bgp ipv6 unicast neighbors 2001:db8::2 routes",
          " *>   2001:DB8:1::/48  2001:DB8::2  0  0 65010 i\n"},
         {"show ip bgp neighbors 192.0.2.77", "% No such neighbor or address family\n"}});
  Driver& d = Connect();
  auto ctx = base::Context::Background();
  auto det = d.GetNeighborDetail(ctx, "10.255.0.2");
  EXPECT_TRUE(det.ok());
  EXPECT_EQ(det.value.peer_description, "rr-1 core");
  // The router answers this with a "%" line, which the driver turns into its "unsupported" error
  // with the reason in brackets instead of returning an empty detail.
  auto absent = d.GetNeighborDetail(ctx, "192.0.2.77");
  EXPECT_EQ(absent.error.Message(), "unsupported: GetNeighborDetail (peer not present) is not implemented for platform iosxe");
  auto routes = d.GetReceivedPrefixes(ctx, "2001:db8::2");
  // The prefix keeps the router's upper case although the peer was asked for in lower case.
  EXPECT_EQ(*routes.value, StringList{"2001:DB8:1::/48"});
  EXPECT_TRUE(d.ResetSession(ctx, "10.255.0.2", "SOFT").value.success);
  EXPECT_TRUE(d.ResetSession(ctx, "2001:db8::2", "hard").value.success);
  // "SOFT" in capitals still gives the soft form, and "hard" adds no keyword. The list also shows
  // the clears arrived in call order.
  EXPECT_EQ(box_->Read()["clears"], json::parse(R"(["clear ip bgp 10.255.0.2 soft","clear ip bgp 2001:db8::2"])"));
  // An empty address is refused by the router, and its "%" text reaches the caller as an error,
  // not as an unsuccessful result value.
  auto bad = d.ResetSession(ctx, "", "hard");
  EXPECT_EQ(bad.error.Message(), "iosxe rejected clear: % Incomplete command.");
}

// netmiko's cisco_xe driver finds the prompt, turns paging off, configures and saves: the
// emulator speaks the command line as the field's tools expect.
TEST_F(SSHBox, NetmikoDrivesTheEmulator) {
  auto out = tarnwick::testing::RunProgram(
      {"/usr/bin/python3", testpeer::Source("agent/internal/drivers/iosxe/testdata/netmiko_check.py"), "127.0.0.1",
       std::to_string(box_->target().port), box_->auth().username, box_->auth().ssh_key_file},
      90000);
  ASSERT_TRUE(out) << out.error().Message();
  // Starts at the first brace so that anything the script or its libraries print before the JSON
  // is skipped.
  json got = json::parse(out->substr(out->find('{')));
  EXPECT_EQ(got["prompt"], "pe1-xe#");
  EXPECT_THAT(got["version"].get<std::string>(), HasSubstr("Cisco IOS XE Software, Version 17.09.04a"));
  EXPECT_THAT(got["running"].get<std::string>(), HasSubstr("interface GigabitEthernet9\n description set by netmiko"));
  json st = box_->Read();
  // Read from the model's startup configuration and not from the script's output, so it proves
  // that the save itself worked.
  EXPECT_THAT(Lines(st["startup"]), Contains(" description set by netmiko"));
}

// The driver does not read a configuration to compare or pull: both say so, so the revert
// guard refuses rather than passes blind.
TEST_F(SSHBox, DiffAndPullAreUnsupported) {
  Driver& d = Connect();
  auto ctx = base::Context::Background();
  EXPECT_EQ(d.DiffAgainstArtifact(ctx, artifact("hostname x\n"), {}).error.Message(),
            "unsupported: DiffAgainstArtifact is not implemented for platform iosxe");
  EXPECT_EQ(d.PullConfig(ctx).error.Message(), "unsupported: PullConfig is not implemented for platform iosxe");
}

}  // namespace
}  // namespace tarnwick::drivers::iosxe
