// The driver's NETCONF transports against the scripted IOS XE router's NETCONF side
// (testdata/iosxe_nc_peer.py) over the same model as its command line: lock, edit, commit and
// one unlock; discard on failure; candidate versus running; the clean-up of managed objects;
// save and configure replace; collection from the operational models.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/client/client.h"
#include "agent/internal/drivers/iosxe/driver.h"
#include "agent/internal/drivers/iosxe/test_peer.h"

namespace tarnwick::drivers::iosxe {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives the real driver against a scripted router and checks both the requests it sent and the
// state the router ended in. A test calls Reset to write the peer's model, Connect to open a
// driver with the chosen transport, then a driver operation; Ops lists the requests seen and
// box_->Read() returns the model afterwards. The advertised capabilities decide much of the
// expected path, such as candidate or running. The last two tests step outside that pattern: one
// connects to a port without the peer, the other lets ncclient talk to the peer.
constexpr const char* kCandidate = "urn:ietf:params:netconf:capability:candidate:1.0";
constexpr const char* kCiscoIA = "http://cisco.com/yang/cisco-ia?module=cisco-ia&revision=2019-01-01";

client::Artifact artifact(std::string text) {
  client::Artifact a;
  a.platform = "ios_xe";
  a.schema_version = 1;
  a.config_text = std::move(text);
  return a;
}

json node(const std::string& line) { return {{"line", line}, {"children", json::array()}}; }

// The names are chosen for the clean-up test: PL-OLD, CL-OLD and RM-OLD count as managed, while
// KEEP-1, cl-lower and RM-W*ILD have to survive it. RM-OLD has two entries so that a duplicate
// delete would show.
const json kBase = json::array({node("ip prefix-list PL-OLD seq 5 permit 10.9.0.0/16"),
                                node("ip prefix-list KEEP-1 seq 5 permit 10.8.0.0/16"),
                                node("ip community-list standard CL-OLD permit 65000:1"),
                                node("ip community-list standard cl-lower permit 65000:2"),
                                node("route-map RM-OLD permit 10"), node("route-map RM-OLD deny 20"),
                                node("route-map RM-W*ILD permit 10")});

class NCBox : public testpeer::BoxTest<Driver> {
 protected:

  // Starts a scenario from scratch and drops the request log, so a test can call it several times
  // and Ops sees nothing of the earlier part.
  void Reset(std::vector<std::string> caps, const json& extra = json::object()) {
    json st = {{"hostname", "pe1-xe"}, {"running", kBase}, {"startup", kBase}, {"switches", json::object()},
               {"shows", json::object()}, {"clears", json::array()}, {"commands", json::array()},
               {"nc_caps", caps}, {"candidate", nullptr}, {"locks", json::object()}};
    // The merge is shallow: a top-level key in `extra` replaces the default value whole, it is not
    // combined with it.
    st.update(extra);
    box_->Write(st);
    (void)base::RemoveFile(box_->dir() + "/requests.jsonl");
  }

  // Assigning drv_ destroys the driver of an earlier call, so a reference from that call must not
  // be used again.
  Driver& Connect(std::string transport = "netconf") {
    drv_ = std::make_unique<Driver>();
    drv_->SetCLIPort(box_->cli_port());
    base::Error err = drv_->Connect(base::Context::Background(), box_->target(transport), box_->auth());
    EXPECT_TRUE(err.ok()) << err.Message();
    return *drv_;
  }

  // The requests after the hello, by their operation element.
  std::vector<std::string> Ops() {
    // A request counts once, under the first operation in the list that it contains. The opening
    // bracket keeps "<lock>" from matching "<unlock>", and "<save-config" is left open so that a
    // tag with attributes matches too.
    std::vector<std::string> out;
    for (const std::string& r : box_->Requests()) {
      for (const char* op : {"<lock>", "<unlock>", "<edit-config>", "<commit/>", "<discard-changes/>", "<save-config",
                             "<exec>", "<get-config>", "<get>"}) {
        if (r.find(op) != std::string::npos) {
          out.emplace_back(op);
          break;
        }
      }
    }
    return out;
  }

  // Returns top-level lines; lines nested under an interface, for example, stay in "children".
  static std::vector<std::string> Lines(const json& nodes) {
    std::vector<std::string> out;
    for (const json& n : nodes) out.push_back(n["line"]);
    return out;
  }

};

TEST_F(NCBox, CandidateLockEditCommitOneUnlock) {
  Reset({kCandidate, kCiscoIA});
  Driver& d = Connect();
  auto ctx = base::Context::Background();
  auto r = d.ApplyConfig(ctx, artifact("ip prefix-list PL-NEW seq 5 permit 10.1.0.0/16\n! note\n"), {});
  EXPECT_TRUE(r.value.success) << ::testing::PrintToString(r.value.errors);
  // The artifact has two lines but the log counts 1, because the "!" comment is not sent.
  EXPECT_THAT(r.value.logs, ElementsAre("saved running-config checkpoint", "applying 1 lines via netconf",
                                        "configuration applied via netconf"));
  // The checkpoint is saved before the lock, and the unlock comes after the commit.
  EXPECT_THAT(Ops(), ElementsAre("<save-config", "<lock>", "<edit-config>", "<commit/>", "<unlock>"));
  json st = box_->Read();
  EXPECT_THAT(Lines(st["running"]), Contains("ip prefix-list PL-NEW seq 5 permit 10.1.0.0/16"));
  // The NETCONF commit changes the running configuration alone; the startup copy follows with the
  // driver's Commit below.
  EXPECT_EQ(st["startup"], kBase);
  EXPECT_TRUE(st["locks"].empty());
  ASSERT_TRUE(d.Commit(ctx).value.success);
  EXPECT_EQ(box_->Read()["startup"], box_->Read()["running"]);
}

TEST_F(NCBox, RefusedEditIsDiscardedAndUnlockedOnce) {
  struct Case {
    std::vector<std::string> caps;
    std::vector<std::string> ops;
  };
  // Without the candidate capability the running configuration is edited directly, so there is no
  // discard to send, but the lock is still released.
  for (const Case& c : {Case{{kCandidate}, {"<save-config", "<lock>", "<edit-config>", "<discard-changes/>", "<unlock>"}},
                        Case{{}, {"<save-config", "<lock>", "<edit-config>", "<unlock>"}}}) {
    Reset(c.caps);
    Driver& d = Connect();
    // The first line is valid and the second has a mask with a gap. That makes the later
    // comparison with kBase meaningful: the accepted line must be undone too.
    auto r = d.ApplyConfig(base::Context::Background(),
                           artifact("ip prefix-list PL-NEW seq 5 permit 10.1.0.0/16\nip route 10.0.0.0 255.0.255.0 Null0\n"), {});
    EXPECT_FALSE(r.value.success);
    EXPECT_THAT(r.value.errors, ElementsAre(HasSubstr("NETCONF edit-config failed: ")));
    EXPECT_THAT(r.value.errors[0], HasSubstr("%Inconsistent address and mask"));
    EXPECT_EQ(Ops(), c.ops);
    json st = box_->Read();
    EXPECT_EQ(st["running"], kBase);  // rollback-on-error, or the discarded candidate
    EXPECT_TRUE(st["locks"].empty());
  }
}

TEST_F(NCBox, LockHeldElsewhereSendsNoUnlock) {
  // Session 999 already owns the candidate lock, so the peer refuses the driver's request.
  Reset({kCandidate}, {{"locks", {{"candidate", 999}}}});
  Driver& d = Connect();
  auto r = d.ApplyConfig(base::Context::Background(), artifact("ip prefix-list PL-NEW seq 5 permit 10.1.0.0/16\n"), {});
  EXPECT_FALSE(r.value.success);
  EXPECT_THAT(r.value.errors, ElementsAre(HasSubstr("NETCONF lock candidate failed: ")));
  // The list ends at the refused lock: there is no edit, and no unlock for a lock this session
  // never got.
  EXPECT_THAT(Ops(), ElementsAre("<save-config", "<lock>"));
}

TEST_F(NCBox, CommandLinesAreEscapedInTheBlock) {
  Reset({});
  Driver& d = Connect();
  // The description holds an angle-bracket pair, an ampersand and quotes, which would break or
  // alter the XML if sent raw.
  ASSERT_TRUE(d.ApplyConfig(base::Context::Background(),
                            artifact("interface Gi1\ndescription <core> & \"edge\"\n"), {})
                  .value.success);
  std::vector<std::string> reqs = box_->Requests();
  // Picks the edit out of the log, since other requests such as the checkpoint come before it.
  auto edit = std::find_if(reqs.begin(), reqs.end(), [](const std::string& r) { return r.find("<edit-config>") != std::string::npos; });
  ASSERT_NE(edit, reqs.end());
  EXPECT_THAT(*edit, HasSubstr("description &lt;core&gt; &amp; &quot;edge&quot;"));
  // The peer decodes the entities, so the stored line equals the artifact's text and nothing is
  // escaped twice.
  EXPECT_EQ(box_->Read()["running"].back()["children"][0]["line"], "description <core> & \"edge\"");
}

TEST_F(NCBox, NativeApplyDeletesManagedObjectsOnly) {
  Reset({kCandidate});
  Driver& d = Connect("netconf-native");
  // On this transport the artifact is XML for the native model rather than command lines.
  const std::string payload = R"(<native xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-native"><hostname>pe1-xe</hostname></native>)";
  auto r = d.ApplyConfig(base::Context::Background(), artifact(payload), {});
  EXPECT_TRUE(r.value.success) << ::testing::PrintToString(r.value.errors);
  // What is left shows the limits of the clean-up: KEEP-1 and the lower-case cl-lower lack a
  // managed name, and RM-W*ILD stays despite its RM- prefix.
  EXPECT_THAT(Lines(box_->Read()["running"]),
              ElementsAre("ip prefix-list KEEP-1 seq 5 permit 10.8.0.0/16", "ip community-list standard cl-lower permit 65000:2",
                          "route-map RM-W*ILD permit 10"));
  std::string edits = box_->Read()["native_edits"][0];
  // Spliced in right after the native tag, before the artifact's own elements.
  EXPECT_THAT(edits, HasSubstr(R"(Cisco-IOS-XE-native"><ip><community-list)"));
  EXPECT_THAT(edits, HasSubstr("</route-map><hostname>pe1-xe</hostname></native>"));
  // Equal first and last positions mean at most one occurrence. The check would also hold with
  // none, but the running configuration above already shows that RM-OLD was deleted.
  EXPECT_EQ(edits.find("RM-OLD"), edits.rfind("RM-OLD"));  // one delete for two route-map blocks

  // Another form of the native tag: the deletes are dropped, the edit still goes.
  Reset({kCandidate});
  // Single quotes and a self-closing tag leave no place where the deletes could be spliced in.
  Driver& other = Connect("netconf-native");
  ASSERT_TRUE(other.ApplyConfig(base::Context::Background(),
                                artifact(R"(<native xmlns='http://cisco.com/ns/yang/Cisco-IOS-XE-native'/>)"), {})
                  .value.success);
  // The old managed objects are therefore still present, and the apply counts as a success all the
  // same.
  EXPECT_EQ(box_->Read()["running"], kBase);
}

TEST_F(NCBox, CommunityListsAsCommandLines) {
  Reset({kCandidate});
  Driver& d = Connect("netconf-native");
  // With this switch the community lists leave the XML payload and travel as command lines.
  d.SetCommListEscape(true);
  // Holds one list to create with two members and one to delete. The delete stands last in the
  // payload but comes first in the expected block, and each member becomes a line of its own.
  const std::string payload =
      R"(<native xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-native"><ip><community-list xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-bgp">)"
      R"(<standard><name>CL-NEW</name><permit><permit-list>65000:10</permit-list><permit-list>65000:20</permit-list></permit></standard>)"
      R"(<expanded operation="delete"><name>CL-GONE</name></expanded></community-list></ip></native>)";
  ASSERT_TRUE(d.ApplyConfig(base::Context::Background(), artifact(payload), {}).value.success);
  json st = box_->Read();
  EXPECT_THAT(Lines(st["running"]), Contains("ip community-list standard CL-NEW permit 65000:20"));
  // The old managed list went by the native delete; the block carried the new lines.
  EXPECT_THAT(st["cli_blocks"].back().get<std::string>(),
              HasSubstr("no ip community-list expanded CL-GONE\nip community-list standard CL-NEW permit 65000:10\n"
                        "ip community-list standard CL-NEW permit 65000:20"));
}

TEST_F(NCBox, RollbackPaths) {
  auto ctx = base::Context::Background();
  // No candidate: the refusal, and nothing sent.
  Reset({});
  Driver& plain = Connect();
  auto refused = plain.Rollback(ctx);
  ASSERT_EQ(refused.value.errors.size(), 1u);
  // Checks the length of the refusal rather than its wording, so an edit to that message that
  // changes its length has to update the number.
  EXPECT_EQ(refused.value.errors[0].size(), std::string("cannot roll back: ").size() + 595);
  // The refusal is decided from the capabilities of the session, before a request goes out.
  EXPECT_TRUE(Ops().empty());

  // With a checkpoint: configure replace restores it.
  Reset({kCandidate, kCiscoIA});
  Driver& d = Connect();
  // The apply is what saves the checkpoint, so it has to succeed before the rollback has something
  // to restore.
  ASSERT_TRUE(d.ApplyConfig(ctx, artifact("ip prefix-list PL-NEW seq 5 permit 10.1.0.0/16\n"), {}).value.success);
  auto rb = d.Rollback(ctx);
  EXPECT_TRUE(rb.value.success) << ::testing::PrintToString(rb.value.errors);
  EXPECT_EQ(box_->Read()["running"], kBase);

  // A replace the router aborts is a failure, not a success.
  Reset({kCandidate, kCiscoIA}, {{"switches", {{"replace_fail", true}}}});
  Driver& f = Connect();
  ASSERT_TRUE(f.ApplyConfig(ctx, artifact("ip prefix-list PL-NEW seq 5 permit 10.1.0.0/16\n"), {}).value.success);
  // The apply worked and its checkpoint exists; the switch makes just the replace fail, so the
  // error comes from the router's own output.
  auto aborted = f.Rollback(ctx);
  EXPECT_FALSE(aborted.value.success);
  EXPECT_THAT(aborted.value.errors, ElementsAre(HasSubstr("rollback failed: %Error: Rollback aborted")));

  // A failed checkpoint save: the apply goes on, the rollback refuses.
  Reset({kCandidate, kCiscoIA}, {{"nc_save_fail", true}});
  Driver& n = Connect();
  auto applied = n.ApplyConfig(ctx, artifact("ip prefix-list PL-NEW seq 5 permit 10.1.0.0/16\n"), {});
  // A missing checkpoint costs the way back but does not block the change; it is reported as a
  // warning.
  EXPECT_TRUE(applied.value.success);
  EXPECT_THAT(applied.value.warnings,
              ElementsAre(HasSubstr("NETCONF save-config: device reported \"Save running-config FAILED\"")));
  EXPECT_THAT(n.Rollback(ctx).value.errors, ElementsAre(HasSubstr("cannot roll back: no checkpoint")));
  // Reset writes no "replaces" key, so its absence shows that the peer recorded no replace.
  EXPECT_FALSE(box_->Read().contains("replaces"));
}

TEST_F(NCBox, DryRunSavesNothing) {
  Reset({kCandidate});
  Driver& d = Connect();
  auto r = d.ApplyConfig(base::Context::Background(), artifact("ip prefix-list PL-NEW seq 5 permit 10.1.0.0/16\n"),
                         {.dry_run = true});
  EXPECT_EQ(r.value.status, "skipped");
  // Not even the checkpoint or the lock is requested, though the driver is connected.
  EXPECT_TRUE(Ops().empty());
}

TEST_F(NCBox, CollectStateFromOperationalModels) {
  // The "oper" entry maps a container name to the XML the peer returns for it.
  Reset({kCandidate},
        {{"oper",
          {{"bgp-state-data",
            R"(<bgp-state-data xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-bgp-oper"><neighbors><neighbor><afi-safi>ipv4-unicast</afi-safi>)"
            R"(<vrf-name>default</vrf-name><neighbor-id>192.0.2.1</neighbor-id><session-state>fsm-established</session-state>)"
            R"(<up-time>1d02h</up-time></neighbor></neighbors></bgp-state-data>)"},
           {"interfaces",
            R"(<interfaces xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-interfaces-oper"><interface><name>GigabitEthernet1</name>)"
            R"(<admin-status>if-state-up</admin-status><oper-status>if-oper-state-ready</oper-status></interface></interfaces>)"}}}});
  Driver& d = Connect("netconf-native");
  auto st = d.CollectState(base::Context::Background(), {});
  const DeviceState& s = st.value;
  EXPECT_TRUE(s.domain_errors.empty()) << ::testing::PrintToString(s.domain_errors);
  ASSERT_EQ(s.bgp_neighbors->size(), 1u);
  // The model's "fsm-established" is reported in the form the command line uses.
  EXPECT_EQ((*s.bgp_neighbors)[0].state, "Established");
  ASSERT_EQ(s.interfaces->size(), 1u);
  EXPECT_EQ(s.router_facts.at("version"), "17.9");
  EXPECT_EQ(s.router_facts.at("route_map_revision"), "2023-03-01");
  EXPECT_EQ(s.router_facts.at("transport"), "netconf-native");
  // kBase lists PL-OLD first, so this also checks that names come out sorted.
  EXPECT_EQ(*s.prefix_lists, (StringList{"KEEP-1", "PL-OLD"}));
  EXPECT_FALSE(s.observed_config.contains("firewall"));

  // Without the containers: the domains say so.
  Reset({kCandidate});
  Driver& e = Connect("netconf-native");
  auto empty = e.CollectState(base::Context::Background(), {});
  // A reply without its container is an error for that domain, not an empty neighbor list, so a
  // missing model can't pass for a router without neighbors.
  EXPECT_EQ(empty.value.domain_errors.at("bgp_neighbors"), "bgp-oper reply carried no <bgp-state-data> container");
  EXPECT_EQ(empty.value.domain_errors.at("interfaces"), "interfaces-oper reply carried no <interfaces> container");
  // The candidate capability alone is enough for this fact; the next test, which advertises none,
  // expects "false".
  EXPECT_EQ(empty.value.router_facts.at("rollback_supported"), "true");
}

// On "netconf" the show and clear commands run over the command line on its own port.
TEST_F(NCBox, ShowCommandsOverTheCommandLine) {
  // No capabilities are offered, and the BGP summary is served as command output from a test data
  // file.
  Reset({}, {{"shows", {{"show ip bgp summary", testpeer::Testdata("bgp_summary.txt")}}}});
  Driver& d = Connect();
  auto st = d.CollectState(base::Context::Background(), {});
  EXPECT_EQ(st.value.bgp_neighbors->size(), 5u);
  EXPECT_EQ(st.value.router_facts.at("rollback_supported"), "false");
  EXPECT_TRUE(d.ResetSession(base::Context::Background(), "192.0.2.1", "soft").value.success);
  // The peer logs the clear commands it receives, which shows that "soft" is passed on as the last
  // word.
  EXPECT_EQ(box_->Read()["clears"], json::parse(R"(["clear ip bgp 192.0.2.1 soft"])"));
}

// Uses no peer: port 1 on the loopback address is expected to refuse the connection.
TEST(NCConnect, BothAttemptsFail) {
  Driver d;
  // Taken before Connect so that the last check can show there was a pause between the two
  // attempts.
  auto started = std::chrono::steady_clock::now();
  base::Error err = d.Connect(base::Context::Background(),
                              {.host = "127.0.0.1", .port = 1, .platform = "ios_xe", .transport = "netconf"},
                              {.username = "u", .password = "p"});
  // The message carries the errors of both attempts, the first at the start and the second in the
  // retry part.
  EXPECT_THAT(err.Message(), ::testing::StartsWith("netconf connect: netconf connect to 127.0.0.1:1: "));
  EXPECT_THAT(err.Message(), HasSubstr(" (retry: netconf connect to 127.0.0.1:1: "));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

// ncclient's iosxe handler: locks, edits and commits the candidate, gets a refusal as an
// rpc-error, discards, reads the running configuration.
TEST_F(NCBox, NcclientDrivesThePeer) {
  // Checks the scripted peer with an independent client, so the other tests do not rest on the
  // driver and the peer sharing a mistake.
  Reset({kCandidate, kCiscoIA});
  auto out = tarnwick::testing::RunProgram(
      {"/usr/bin/python3", testpeer::Source("agent/internal/drivers/iosxe/testdata/ncclient_check.py"), "127.0.0.1",
       std::to_string(box_->target("netconf").port), box_->auth().username, box_->auth().ssh_key_file},
      60000);
  ASSERT_TRUE(out) << out.error().Message();
  // Skips anything printed before the JSON object. Without a brace, substr throws and the test
  // fails.
  json got = json::parse(out->substr(out->find('{')));
  EXPECT_EQ(got["candidate"], true);
  EXPECT_THAT(got["refused"].get<std::string>(), HasSubstr("%Inconsistent address and mask"));
  EXPECT_THAT(got["running"].get<std::string>(), HasSubstr("<name>PL-NC</name>"));
  json st = box_->Read();
  EXPECT_THAT(Lines(st["running"]), Contains("ip prefix-list PL-NC seq 5 permit 10.7.0.0/16"));
  // The script's session must leave no lock behind, even though one of its edits was refused.
  EXPECT_TRUE(st["locks"].empty());
}

}  // namespace
}  // namespace tarnwick::drivers::iosxe
