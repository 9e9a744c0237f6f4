// The driver against the scripted EOS router (agent/testing/eapi_peer.h): a model with running and
// start-up configuration and configure sessions, so the deploy tests assert what ended up on the
// router, and listeners that reset, stall or answer in plain HTTP for the connection tests.
#include "agent/internal/drivers/eos/driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/client/client.h"
#include "agent/internal/drivers/eos/test_util.h"
#include "agent/internal/drivers/eos/eapi.h"
#include "agent/internal/drivers/router_tls.h"
#include "agent/testing/eapi_peer.h"
#include "agent/testing/sshd_fixture.h"

namespace tarnwick::drivers::eos {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::Testdata;
using tarnwick::testing::EapiPeer;
using tarnwick::testing::TestPKI;

// The platform has to equal the driver's exactly for ValidateCapabilities to accept the artifact.
client::Artifact artifact(std::string text) {
  client::Artifact a;
  a.id = "art-1";
  a.platform = "eos";
  a.config_text = std::move(text);
  return a;
}

// A TCP listener on 127.0.0.1 that accepts and then resets, holds, or only counts connections.
class RawListener {
 public:
  // kReset breaks each connection right after accepting it; kHold keeps it open and never answers,
  // so a client waits until its own deadline.
  enum Mode { kReset, kHold };
  // port 0: any free port; returns a listener whose fd is -1 when the port cannot be bound.
  RawListener(Mode mode, int port = 0) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding can fail, for instance on port 80 without the privilege for it. The listener then
    // has no thread, and ok() returns false.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // With port 0 the kernel picks the port, so the real number has to be read back.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when fd_ and port_ have their final values, as the thread uses the socket at
    // once.
    thread_ = std::jthread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        accepted_++;
        if (mode_ == kReset) {
          // Linger switched on with a zero timeout makes close() send a reset instead of an
          // orderly end of the connection.
          linger l{1, 0};
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          ::close(c);
        } else {
          // Only the accept thread touches this list until the destructor has joined it, so it
          // needs no lock.
          held_.push_back(c);
        }
      }
    });
  }
  ~RawListener() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above makes the blocked accept() fail, which ends the loop. The descriptors are
    // closed only after the join, when the thread can no longer use them.
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the test reads the count while the accept thread may still be adding to it.
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::jthread thread_;
};

class EosRouter : public ::testing::Test {
 protected:
  // One set of certificates serves the whole suite. The CA bundle must be set before a driver
  // connects, since Connect loads its TLS settings when none were given.
  static void SetUpTestSuite() {
    pki_ = TestPKI::Create().release();
    SetRouterCABundle(pki_->ca_file());
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    // Each test gets a fresh router, so sessions, refused commands and saved configurations do not
    // carry over. A show command that has no reply set is answered with error 1002.
    peer_ = EapiPeer::Start(*pki_, {.username = "admin", .password = "s3cret"});
    peer_->SetShow("show ip bgp summary", Testdata("show_ip_bgp_summary.json"));
    peer_->SetShow("show ipv6 bgp summary", Testdata("show_ipv6_bgp_summary.json"));
    peer_->SetShow("show ip bgp neighbors vrf all", Testdata("show_ip_bgp_neighbors_vrf_all.json"));
    peer_->SetShow("show ipv6 bgp neighbors vrf all", Testdata("show_ipv6_bgp_neighbors_vrf_all.json"));
    peer_->SetShow("show interfaces", Testdata("show_interfaces.json"));
    peer_->SetShow("show ipv6 interface", Testdata("show_ipv6_interface.json"));
    peer_->SetShow("show interfaces switchport", Testdata("show_interfaces_switchport.json"));
    peer_->SetShow("show vlan", Testdata("show_vlan.json"));
    peer_->SetShow("show ip bgp neighbors 10.0.0.0 routes", Testdata("show_ip_bgp_neighbors_routes.json"));
    // The detail for one peer reuses the reply for all VRFs, so decoding has to pick out the peer
    // that was asked for.
    peer_->SetShow("show ip bgp neighbors 10.0.0.0", Testdata("show_ip_bgp_neighbors_vrf_all.json"));
    peer_->SetRunningConfig(Testdata("leaf1.cfg"));
  }

  // The default empty transport selects HTTPS; only the plain HTTP test passes "http".
  Target target(int port, std::string transport = "") const {
    return {.router_id = "r1", .host = "127.0.0.1", .port = port, .platform = "eos", .transport = std::move(transport)};
  }
  AuthProfile auth(std::string password = "s3cret") const { return {.username = "admin", .password = password}; }

  // Connecting already makes one exchange, the "show version" probe, so tests that count calls
  // must allow for it.
  std::unique_ptr<Driver> connected() {
    auto d = std::make_unique<Driver>();
    base::Error err = d->Connect(ctx_, target(peer_->port()), auth());
    EXPECT_TRUE(err.ok()) << err.Message();
    return d;
  }

  static TestPKI* pki_;
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<EapiPeer> peer_;
};
TestPKI* EosRouter::pki_ = nullptr;

// ---- connection ---------------------------------------------------------------------------------

TEST_F(EosRouter, ConnectProbesWithEnableFirstAndCountsIds) {
  auto d = connected();
  auto h = d->HealthCheck(ctx_);
  std::vector<tarnwick::testing::EapiCall> calls = peer_->Calls();
  // One call is the probe made by Connect and the other the health check. Their ids show that
  // numbering starts at 1 and goes up per exchange.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0].cmds, ElementsAre("enable", "show version"));
  EXPECT_EQ(calls[0].id, "1");
  EXPECT_EQ(calls[1].id, "2");
  EXPECT_EQ(calls[0].format, "json");
  EXPECT_EQ(calls[0].authorization, "Basic YWRtaW46czNjcmV0");
  EXPECT_EQ(d->msgID(), 2);
}

// Every failing probe ends Connect with its own error; nothing is ever tried over plain HTTP.
TEST_F(EosRouter, ConnectFailuresNeverFallBackToPlainHTTP) {
  // If port 80 cannot be bound here, the final check is skipped and the other expectations still
  // hold.
  RawListener plain80(RawListener::kHold, 80);  // where a fallback would go
  std::unique_ptr<TestPKI> other = TestPKI::Create("Some Other CA");
  // This router shows a certificate from a CA outside the configured bundle, so the TLS handshake
  // must fail before any login is tried.
  auto untrusted = EapiPeer::Start(*pki_, {.cert_file = other->server().cert_file, .key_file = other->server().key_file});
  RawListener reset(RawListener::kReset);
  RawListener silent(RawListener::kHold);
  ASSERT_TRUE(reset.ok() && silent.ok());

  struct Case {
    const char* name;
    int port;
    std::string password;
    const char* want;
  } cases[] = {
      {"untrusted certificate", untrusted->port(), "admin", "certificate"},
      {"connection reset", reset.port(), "s3cret", "eAPI request: "},
      {"wrong password", peer_->port(), "wrong",
       "eAPI HTTP 401: Unable to authenticate user: Bad username/password combination"},
      {"no answer", silent.port(), "s3cret", "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The silent listener never answers, so only this deadline ends that case. The wider limit of
    // five seconds below catches a Connect that ignores its context.
    auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(1500));
    Driver d;
    const auto start = std::chrono::steady_clock::now();
    base::Error err = d.Connect(ctx, target(c.port), auth(c.password));
    cancel();
    EXPECT_THAT(err.Message(), AllOf(StartsWith("eAPI connect to 127.0.0.1: eAPI "), HasSubstr(c.want)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The client is gone after a failed probe, so this reads the id that Connect saved before
    // dropping it.
    EXPECT_EQ(d.msgID(), 1);
  }
  if (plain80.ok()) {
    EXPECT_EQ(plain80.accepted(), 0);
  }
}

TEST_F(EosRouter, PlainHTTPOnlyWhenTheTransportSaysSo) {
  auto plain = EapiPeer::Start(*pki_, {.username = "admin", .password = "s3cret", .plain_http = true});
  // Without the transport set, the driver starts a TLS handshake, which a plain HTTP listener
  // cannot answer.
  Driver https_only;
  EXPECT_THAT(https_only.Connect(ctx_, target(plain->port()), auth()).Message(),
              StartsWith("eAPI connect to 127.0.0.1: eAPI request: "));
  Driver opted_in;
  base::Error err = opted_in.Connect(ctx_, target(plain->port(), "http"), auth());
  EXPECT_TRUE(err.ok()) << err.Message();
  // The single call is the probe of the second driver; the failed handshake of the first never
  // became a request.
  EXPECT_EQ(plain->Calls().size(), 1u);
}

TEST_F(EosRouter, HostThatWouldChangeTheURLIsRefused) {
  Driver d;
  Target t = target(peer_->port());
  // The slash and the question mark would turn the rest of the host into a path and a query. The
  // refusal comes before a client exists, so the router sees no call.
  t.host = "127.0.0.1/command-api?x";
  EXPECT_EQ(d.Connect(ctx_, t, auth()).Message(),
            "eAPI connect to \"127.0.0.1/command-api?x\": not a host name or address");
  EXPECT_TRUE(peer_->Calls().empty());
}

TEST_F(EosRouter, OperationsBeforeConnectFail) {
  Driver d;
  // Nothing is sent: runCmds fails on the missing connection, and HealthCheck puts that error into
  // its result.
  EXPECT_EQ(d.HealthCheck(ctx_).value.errors,
            std::vector<std::string>{"eAPI show version failed: connection_error: not connected to router"});
}

TEST_F(EosRouter, StalledExchangeEndsPromptlyOnCancel) {
  auto d = connected();
  // The stall begins after the connection is made; otherwise the probe in Connect would already
  // hang.
  peer_->Stall(true);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Cancels while the request is in flight. The thread is declared after the context, so it is
  // joined before the context goes away.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Outcome<std::string> cfg = d->GetRunningConfig(ctx, {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_THAT(cfg.error.Message(), AllOf(StartsWith("eAPI request: "), HasSubstr("context canceled")));
}

TEST_F(EosRouter, OversizedReplyIsRefusedUnparsed) {
  // The limit lets the short "show version" reply of the probe through, while the running
  // configuration exceeds it.
  Driver d({.max_reply_bytes = 1024});
  ASSERT_TRUE(d.Connect(ctx_, target(peer_->port()), auth()).ok());
  Outcome<std::string> cfg = d.GetRunningConfig(ctx_, {});
  EXPECT_EQ(cfg.error.Message(), "eAPI reply larger than 1024 bytes");
}

// ---- deploy -------------------------------------------------------------------------------------

TEST_F(EosRouter, StagedLinesReachRunningOnlyOnCommit) {
  auto d = connected();
  const std::string before = peer_->RunningConfig();
  // The text mixes a comment, an indented line, a carriage return and a blank line. Two commands
  // must remain, both trimmed.
  Outcome<DriverResult> r = d->ApplyConfig(
      ctx_, artifact("! managed by tarnwick\nrouter bgp 65000\n   neighbor 10.0.0.4 remote-as 65104\r\n\n"), {});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value.success);
  EXPECT_TRUE(r.value.needs_confirm);
  EXPECT_THAT(r.value.logs, ElementsAre("saved running-config checkpoint",
                                        "applying 2 lines in configure session 'tarnwick-deploy'",
                                        "configuration applied in session"));
  // Staging alone must leave the running configuration untouched; the lines are visible only in
  // the pending session.
  EXPECT_EQ(peer_->RunningConfig(), before);
  EXPECT_THAT(peer_->PendingSession("tarnwick-deploy"),
              ::testing::Optional(ElementsAre("router bgp 65000", "neighbor 10.0.0.4 remote-as 65104")));

  Outcome<DriverResult> c = d->Commit(ctx_);
  EXPECT_TRUE(c.value.success);
  EXPECT_THAT(c.value.logs, ElementsAre("session committed", "configuration saved"));
  // The line was sent without its indentation. Finding it indented here shows that it was placed
  // under "router bgp" by the order of the lines.
  EXPECT_THAT(peer_->RunningConfig(), HasSubstr("   neighbor 10.0.0.4 remote-as 65104\n"));
  EXPECT_THAT(peer_->StartupConfig(), HasSubstr("   neighbor 10.0.0.4 remote-as 65104\n"));
  EXPECT_TRUE(peer_->SessionCommitted("tarnwick-deploy"));

  // The next deploy reuses the session name: the committed session is dropped first.
  auto again = connected();
  // A session that is already committed still holds the name on the router, so this passes only if
  // ApplyConfig clears it before staging.
  Outcome<DriverResult> r2 = again->ApplyConfig(ctx_, artifact("hostname leaf1-new\n"), {});
  EXPECT_TRUE(r2.value.success) << ::testing::PrintToString(r2.value.errors);
  EXPECT_TRUE(again->Commit(ctx_).value.success);
  EXPECT_THAT(peer_->RunningConfig(), HasSubstr("hostname leaf1-new\n"));
}

TEST_F(EosRouter, RefusedLineAbortsTheSession) {
  auto d = connected();
  const std::string before = peer_->RunningConfig();
  peer_->Refuse("frobnicate 7");
  Outcome<DriverResult> r = d->ApplyConfig(ctx_, artifact("hostname x\nfrobnicate 7\nhostname y\n"), {});
  // A refusal by the router is a result, not an error of the call: the Outcome is ok while success
  // is false.
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value.success);
  EXPECT_EQ(r.value.status, "failed");
  EXPECT_THAT(r.value.errors,
              ElementsAre("eAPI configure failed: eAPI error 1002: CLI command 4 of 5 'frobnicate 7' failed: invalid "
                          "command (Invalid input (at token 0: 'frobnicate'))"));
  EXPECT_FALSE(peer_->PendingSession("tarnwick-deploy"));  // "hostname x" went in, then the abort
  EXPECT_EQ(peer_->RunningConfig(), before);
}

TEST_F(EosRouter, RollbackAbortsTheSession) {
  auto d = connected();
  const std::string before = peer_->RunningConfig();
  ASSERT_TRUE(d->ApplyConfig(ctx_, artifact("hostname staged\n"), {}).value.success);
  Outcome<DriverResult> rb = d->Rollback(ctx_);
  EXPECT_TRUE(rb.value.success);
  EXPECT_THAT(rb.value.logs, ElementsAre("configure session aborted — no changes applied"));
  // Checks that the session itself is gone as well, not just that the running configuration is
  // unchanged.
  EXPECT_FALSE(peer_->PendingSession("tarnwick-deploy"));
  EXPECT_EQ(peer_->RunningConfig(), before);
}

TEST_F(EosRouter, CommitWhoseSaveFailsCannotBeRolledBack) {
  auto d = connected();
  ASSERT_TRUE(d->ApplyConfig(ctx_, artifact("hostname committed-unsaved\n"), {}).value.success);
  // Switched on after ApplyConfig, whose checkpoint uses the same command, so that only the save
  // inside Commit fails.
  peer_->FailWriteMemory(true);
  Outcome<DriverResult> c = d->Commit(ctx_);
  EXPECT_FALSE(c.value.success);
  EXPECT_THAT(c.value.errors,
              ElementsAre("write memory failed: eAPI error 1000: CLI command 2 of 2 'write memory' failed: could not "
                          "run command (Error copying system:/running-config to flash:/startup-config (No space left "
                          "on device))"));
  // The commit itself went through, so there is nothing left to abort, and Rollback must say so
  // instead of claiming success.
  Outcome<DriverResult> rb = d->Rollback(ctx_);
  EXPECT_FALSE(rb.value.success);
  EXPECT_THAT(rb.value.errors, ElementsAre(StartsWith("session abort failed: configure session tarnwick-deploy was "
                                                      "already committed")));
  // The two configurations now differ: the change is active but would not survive a restart from
  // the start-up configuration.
  EXPECT_THAT(peer_->RunningConfig(), HasSubstr("hostname committed-unsaved"));
  EXPECT_THAT(peer_->StartupConfig(), Not(HasSubstr("hostname committed-unsaved")));
}

TEST_F(EosRouter, CheckpointFailureIsAWarning) {
  auto d = connected();
  peer_->FailWriteMemory(true);
  Outcome<DriverResult> r = d->ApplyConfig(ctx_, artifact("hostname x\n"), {});
  EXPECT_TRUE(r.value.success);
  // Still three entries: the warning takes the place of the "saved" line, and the two staging
  // lines follow as usual.
  ASSERT_EQ(r.value.logs.size(), 3u);
  EXPECT_THAT(r.value.logs[0], StartsWith("warning: checkpoint save failed: eAPI error 1000: "));
}

TEST_F(EosRouter, DryRunAndEmptyConfigSendNothing) {
  auto d = connected();
  // Counted after the probe of Connect, so an equal count at the end means that neither call below
  // sent anything.
  const size_t calls = peer_->Calls().size();
  const std::string startup = peer_->StartupConfig();
  // Makes the running configuration differ from the saved one; a stray "write memory" would then
  // show up as a changed start-up configuration.
  peer_->SetRunningConfig("hostname changed-since-save\n");
  Outcome<DriverResult> dry = d->ApplyConfig(ctx_, artifact("hostname x\n"), {.dry_run = true});
  EXPECT_TRUE(dry.value.success);
  EXPECT_EQ(dry.value.status, "skipped");
  EXPECT_FALSE(dry.value.needs_confirm);
  EXPECT_THAT(dry.value.logs, ElementsAre("dry-run: skipping apply"));
  Outcome<DriverResult> empty = d->ApplyConfig(ctx_, artifact(""), {});
  EXPECT_TRUE(empty.value.success);
  EXPECT_THAT(empty.value.logs, ElementsAre("empty config, nothing to apply"));
  EXPECT_EQ(peer_->Calls().size(), calls);
  EXPECT_EQ(peer_->StartupConfig(), startup);
}

TEST_F(EosRouter, OnlyCommentsOpenAnEmptySession) {
  auto d = connected();
  // The text is not empty, so the early return for an empty configuration does not apply, although
  // no command is left after the comments are dropped.
  Outcome<DriverResult> r = d->ApplyConfig(ctx_, artifact("!\n! nothing\n\n"), {});
  EXPECT_TRUE(r.value.needs_confirm);
  EXPECT_THAT(r.value.logs, ::testing::Contains("applying 0 lines in configure session 'tarnwick-deploy'"));
  EXPECT_THAT(peer_->PendingSession("tarnwick-deploy"), ::testing::Optional(::testing::IsEmpty()));
}

TEST_F(EosRouter, CapabilitiesAndUnsupportedOperations) {
  auto d = connected();
  client::Artifact a = artifact("x");
  EXPECT_TRUE(d->ValidateCapabilities(ctx_, a).value.supported);
  // The platform comparison is sensitive to letter case, so "EOS" is refused by the driver for
  // "eos".
  a.platform = "EOS";
  EXPECT_THAT(d->ValidateCapabilities(ctx_, a).value.errors,
              ElementsAre("artifact is for platform \"EOS\" but this driver handles eos"));
  EXPECT_EQ(d->DiffAgainstArtifact(ctx_, a, {}).error.Message(),
            "unsupported: DiffAgainstArtifact is not implemented for platform eos");
  EXPECT_EQ(d->PullConfig(ctx_).error.Message(), "unsupported: PullConfig is not implemented for platform eos");
}

// ---- health, validation, queries ----------------------------------------------------------------

TEST_F(EosRouter, HealthAndValidation) {
  auto d = connected();
  Outcome<HealthResult> h = d->HealthCheck(ctx_);
  EXPECT_TRUE(h.value.healthy);
  // The expected facts have no hostname: a member that the reply does not supply as a string is
  // left out instead of being stored empty.
  EXPECT_EQ(h.value.router_facts, (TextMap{{"version", "4.31.2F"}, {"model", "vEOS-lab"}, {"serial", "5F6B1D0C2E9A"},
                                           {"platform", "eos"}, {"transport", "eapi"}}));
  Outcome<DriverResult> v = d->ValidatePostDeploy(ctx_, artifact("x"));
  // The IPv4 summary holds one peer in Established and one in Active, so the count is 1. The IPv6
  // summary is not asked for.
  EXPECT_THAT(v.value.logs, ElementsAre("BGP established sessions: 1", "post-deploy validation passed"));
  // Losing the summary removes the count from the log but does not fail the validation.
  peer_->Refuse("show ip bgp summary");
  EXPECT_THAT(d->ValidatePostDeploy(ctx_, artifact("x")).value.logs, ElementsAre("post-deploy validation passed"));
}

TEST_F(EosRouter, Queries) {
  auto d = connected();
  Outcome<PrefixList> rx = d->GetReceivedPrefixes(ctx_, "10.0.0.0");
  EXPECT_THAT(*rx.value, ElementsAre("198.51.100.0/24", "203.0.113.0/24"));
  // No reply is set for this command, so the router refuses it. The error shows the IPv6 form of
  // the command and names it in front of the router's own message.
  Outcome<PrefixList> v6 = d->GetAdvertisedPrefixes(ctx_, "2001:db8::9");
  EXPECT_EQ(v6.error.Message(),
            "eAPI \"show ipv6 bgp peers 2001:db8::9 advertised-routes\": eAPI error 1002: CLI command 2 of 2 'show "
            "ipv6 bgp peers 2001:db8::9 advertised-routes' failed: invalid command (Invalid input (at token 0: "
            "'show'))");
  Outcome<BGPNeighborDetail> nd = d->GetNeighborDetail(ctx_, "10.0.0.0");
  ASSERT_TRUE(nd.ok()) << nd.error.Message();
  EXPECT_EQ(nd.value.peer_group, "SPINE");
  EXPECT_THAT(nd.value.address_families, ElementsAre(BGPNeighborAF{.family = "ipv4-unicast", .accepted = 12}));

  // The capital letter checks that the mode is recognised regardless of case.
  Outcome<DriverResult> soft = d->ResetSession(ctx_, "10.0.0.0", "Soft");
  EXPECT_THAT(soft.value.logs, ElementsAre("EOS `clear ip bgp 10.0.0.0 soft` issued"));
  // A hard reset has no suffix, and an IPv6 peer is cleared with the "clear ip bgp" form too, as
  // the recorded commands show.
  EXPECT_TRUE(d->ResetSession(ctx_, "2001:db8::2", "hard").value.success);
  EXPECT_THAT(peer_->Cleared(), ElementsAre("clear ip bgp 10.0.0.0 soft", "clear ip bgp 2001:db8::2"));
  // The line break would start a second command, so the address check has to refuse the text; the
  // error shows it in escaped form.
  Outcome<DriverResult> bad = d->ResetSession(ctx_, "10.0.0.1\nreload", "hard");
  EXPECT_EQ(bad.error.Message(), "invalid peer address \"10.0.0.1\\nreload\"");
}

// ---- state collection ---------------------------------------------------------------------------

TEST_F(EosRouter, CollectState) {
  auto d = connected();
  Outcome<DeviceState> st = d->CollectState(ctx_, {});
  ASSERT_TRUE(st.ok());
  const DeviceState& s = st.value;
  EXPECT_EQ(s.platform, "eos");
  EXPECT_THAT(s.collected_at, ::testing::EndsWith("Z"));
  // The serial number is missing on purpose: CollectState copies only the version and the model,
  // while HealthCheck reads more members.
  EXPECT_EQ(s.router_facts, (TextMap{{"version", "4.31.2F"}, {"model", "vEOS-lab"}, {"platform", "eos"}}));
  EXPECT_TRUE(s.domain_errors.empty());
  std::vector<std::string> sessions;
  for (const auto& n : *s.bgp_neighbors) sessions.push_back(n.vrf + "/" + n.peer_ip + "/" + n.state);
  // The order comes from how the list is built: the sorted IPv4 summary, then the IPv6 one, then
  // the peers of other VRFs from the detail.
  EXPECT_THAT(sessions, ElementsAre("/10.0.0.0/Established", "/10.0.0.2/Active", "/2001:db8:0:2::2/Established",
                                    "CUST-A/172.20.0.2/Established"));
  std::map<std::string, std::vector<int64_t>> vlans;
  for (const auto& i : *s.interfaces) {
    if (!i.trunk_vlans.empty()) vlans[i.name] = i.trunk_vlans;
  }
  EXPECT_EQ(vlans, (std::map<std::string, std::vector<int64_t>>{
                       {"Ethernet3", {10, 20}}, {"Ethernet4", {10}}, {"Port-Channel5", {10, 20}}}));
  EXPECT_THAT(*s.policy_names, ElementsAre("RM-IN", "RM-OUT"));
  // Store writes all of its 17 keys even when a reader found nothing, so the count does not depend
  // on what the configuration contains.
  EXPECT_EQ(s.observed_config.size(), 17u);
  EXPECT_EQ(s.observed_config.at("vrfs"), nlohmann::json::parse(R"(["CUST-A","MGMT"])"));
}

TEST_F(EosRouter, CollectStateRecordsWhyNeighboursAreMissing) {
  // The refusals cover each fallback of the collection: the summaries, the neighbour detail, the
  // IPv6 interface data and the switchport data.
  for (const char* c : {"show ip bgp summary", "show ip bgp neighbors vrf all", "show ipv6 bgp neighbors vrf all",
                        "show ipv6 interface", "show interfaces switchport"}) {
    peer_->Refuse(c);
  }
  auto d = connected();
  Outcome<DeviceState> st = d->CollectState(ctx_, {});
  ASSERT_TRUE(st.ok());
  // The summary's own error wins over the detail problems; facts fall back to "platform".
  EXPECT_THAT(st.value.domain_errors.at("bgp_neighbors"),
              StartsWith("eAPI error 1002: CLI command 3 of 4 'show ip bgp summary' failed"));
  // Version and model are lost although "show version" was not refused, because it shares a
  // request with the refused summary.
  EXPECT_EQ(st.value.router_facts, (TextMap{{"platform", "eos"}}));
  // Absent, not empty: the recorded error says that the neighbours were not read.
  EXPECT_FALSE(st.value.bgp_neighbors.has_value());
  ASSERT_TRUE(st.value.interfaces.has_value());  // "show interfaces" alone, without IPv6
  for (const auto& i : *st.value.interfaces) {
    EXPECT_TRUE(i.ipv6.empty()) << i.name;
    EXPECT_TRUE(i.trunk_vlans.empty()) << i.name;
  }
  EXPECT_EQ(st.value.observed_config.size(), 17u);
}

TEST_F(EosRouter, CollectStateWithOnlyDetailFailures) {
  // Both summaries succeed without peers, one with an empty peer list and one without the default
  // VRF, so the error recorded can only come from the detail commands.
  peer_->SetShow("show ip bgp summary", R"({"vrfs":{"default":{"peers":{}}}})");
  peer_->SetShow("show ipv6 bgp summary", R"({"vrfs":{}})");
  peer_->Refuse("show ip bgp neighbors vrf all");
  peer_->Refuse("show ipv6 bgp neighbors vrf all");
  peer_->Refuse("show running-config");
  auto d = connected();
  Outcome<DeviceState> st = d->CollectState(ctx_, {});
  EXPECT_THAT(st.value.domain_errors.at("bgp_neighbors"),
              AllOf(StartsWith("no neighbour detail could be read: show ip bgp neighbors vrf all: eAPI error 1002"),
                    HasSubstr("; show ipv6 bgp neighbors vrf all: eAPI error 1002")));
  // A refused running configuration leaves nothing behind, not even empty lists, so it can be told
  // apart from a configuration without policies.
  EXPECT_TRUE(st.value.observed_config.empty());
  EXPECT_FALSE(st.value.policy_names.has_value());
}

// The router's commit timer: a commit made with one is rolled back unless confirmed in time.
TEST_F(EosRouter, CommitTimerRevertsUnlessConfirmed) {
  // Uses the client directly because the driver itself commits without a timer.
  auto client = EapiClient::New({.tls = *RouterTLSSettings()});
  ASSERT_TRUE(client.has_value());
  (*client)->SetEndpoint(fmt::format("https://127.0.0.1:{}/command-api", peer_->port()), "admin", "s3cret");
  auto run = [&](std::vector<std::string> cmds) { return (*client)->runCmds(ctx_, cmds); };
  ASSERT_TRUE(run({"configure session t1", "hostname timed", "commit timer 00:00:01"}).has_value());
  // The change is active as soon as the timed commit is made; the timer only decides whether it
  // stays.
  EXPECT_THAT(peer_->RunningConfig(), HasSubstr("hostname timed\n"));
  EXPECT_FALSE(run({"configure session t1"}).has_value());  // pending confirmation: not enterable
  // The timer runs for one second; polling for up to five leaves room for a slow machine.
  EXPECT_TRUE(tarnwick::testing::Eventually(
      [&] { return peer_->RunningConfig().find("hostname timed") == std::string::npos; }, std::chrono::seconds(5)));

  ASSERT_TRUE(run({"configure session t2", "hostname kept", "commit timer 00:00:01"}).has_value());
  ASSERT_TRUE(run({"configure session t2 commit"}).has_value());
  // Waits longer than the one-second timer, so a confirmation that had failed to stop it would
  // show up as a reverted hostname.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_THAT(peer_->RunningConfig(), HasSubstr("hostname kept\n"));
  EXPECT_TRUE(peer_->SessionCommitted("t2"));
}

// pyeapi, an independent client, gets from the scripted router what a real one gives it.
TEST_F(EosRouter, PyeapiAgreesWithThePeer) {
  // The script runs as a separate process against this router, with the same CA file, and prints
  // what it saw as JSON.
  base::Result<std::string> out = tarnwick::testing::RunProgram(
      {"/usr/bin/python3", testutil::TestdataDir() + "/pyeapi_check.py", "127.0.0.1", std::to_string(peer_->port()),
       "admin", "s3cret", pki_->ca_file(), "check"});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  nlohmann::json got = nlohmann::json::parse(*out);
  EXPECT_EQ(got["model"], "vEOS-lab");
  EXPECT_EQ(got["hostname_in_running"], true);
  EXPECT_EQ(got["error"]["code"], 1002);
  // Number 2 of 2 shows that this client also sends "enable" first, so the positions in errors
  // match those the driver gets.
  EXPECT_EQ(got["error"]["text"], "CLI command 2 of 2 'show bogus thing' failed: invalid command");
  // The script also changes the hostname, and the change is checked on the router itself, not in
  // the script's output.
  EXPECT_THAT(peer_->RunningConfig(), HasSubstr("hostname py-host\n"));
}

}  // namespace
}  // namespace tarnwick::drivers::eos
