/*
 * Checks three parts of start-up separately: which client failures set the certificate pair aside
 * and how the files are moved, where the router trust settings end up, and what startWebUI makes
 * for each shape of agent. The first two groups work on real files, with a throwaway PKI or a
 * temporary directory. The web UI group swaps the service factories for ones that hand out fakes
 * and keep them in the fixture. Each of its tests fills a Config, calls start(), then inspects
 * what the fakes received, what was published in the ref and what was logged.
 */
#include "agent/cmd/agent/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "agent/cmd/agent/test_support.h"
#include "agent/internal/base/files.h"
#include "agent/internal/transport/http.h"
#include "agent/testing/fake_core.h"
#include "agent/testing/test_pki.h"

namespace tarnwick::cmd {
namespace {

namespace fs = std::filesystem;

// Each case makes CoreClient::New itself fail, so brokenPairWarning is judged on the errors the
// client really produces, not on hand-made ones.
TEST(BrokenPairTest, WhichFailuresSetThePairAside) {
  auto pki = testing::TestPKI::Create();
  const testing::CertPair good = pki->IssueClient("tarnwick-agent-a1");
  const std::string dir = pki->dir();
  const std::string kMismatch = "cert/key pair mismatched — setting both aside and re-enrolling";
  const std::string kUnloadable = "cert/key pair cannot be loaded — setting both aside and re-enrolling";
  struct Case {
    const char* name;
    std::string cert, key, ca;
    std::string want;  // "": the start fails instead
  };
  // In the two "unreadable" cases a directory stands where a file is expected: the path exists but
  // reading it fails, even for root, whom permission bits would not stop. The truncated case keeps
  // the first half of the PEM text, which loses its END line.
  const Case cases[] = {
      {"key of another pair", pki->IssueMismatchedClient("x").cert_file, pki->IssueMismatchedClient("y").key_file,
       pki->ca_file(), kMismatch},
      {"truncated certificate", pki->WriteFile("half.crt", good.cert_pem.substr(0, good.cert_pem.size() / 2)),
       good.key_file, pki->ca_file(), kUnloadable},
      {"empty certificate", pki->WriteFile("empty.crt", ""), good.key_file, pki->ca_file(), kUnloadable},
      {"key missing", good.cert_file, dir + "/no-such.key", pki->ca_file(), kUnloadable},
      {"key not PEM", good.cert_file, pki->WriteFile("junk.key", "not a key"), pki->ca_file(), kUnloadable},
      // A key that is there but cannot be read is not thrown away.
      {"key unreadable", good.cert_file, dir, pki->ca_file(), ""},
      {"CA bundle unreadable", good.cert_file, good.key_file, dir, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same address without certificate files gives a working client in StartWebUITest::SetUp,
    // so the failure here comes from the files and not from the Core being out of reach.
    auto client = client::CoreClient::New("https://127.0.0.1:1", "tok", c.cert, c.key, c.ca);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(brokenPairWarning(client.error()), c.want) << client.error().Message();
  }
}

// The router CA bundle start-up sets is what the drivers' TLS trusts: a service whose certificate
// the bundle's CA signed is reached; with the default bundle (absent here) it is refused. The
// known-hosts file goes to both the collector and the job worker.
TEST(RouterTrustTest, StartUpSetsTheBundleTheDriversTrust) {
  auto pki = testing::TestPKI::Create();
  auto service = testing::FakeCore::Start(*pki);
  // Asks for the TLS settings anew at each call, so one lambda shows the effect of the latest
  // applyRouterTrust. False covers settings or a client that cannot be built as well as a failed
  // request.
  auto reach = [&] {
    auto tls = drivers::RouterTLSSettings();
    if (!tls) return false;
    auto client = transport::HTTPClient::New({.tls = *tls});
    return client && (*client)->Do(base::Context::Background(), {.url = service->url() + "/"}, 1 << 16).has_value();
  };
  collector::Settings c;
  jobworker::Settings w;
  applyRouterTrust({.known_hosts_file = "/run/test/known_hosts", .ca_bundle_file = pki->ca_file()}, c, w);
  EXPECT_TRUE(reach());
  EXPECT_EQ(c.known_hosts_file, "/run/test/known_hosts");
  EXPECT_EQ(w.known_hosts_file, "/run/test/known_hosts");

  // The bundle is process-wide, so this second call also stops the test CA from being trusted by
  // whatever runs later in the same process.
  applyRouterTrust(RouterTrust{}, c, w);
  EXPECT_EQ(drivers::RouterCABundle(), "/etc/tarnwick-agent/router-ca.pem");
  EXPECT_EQ(c.known_hosts_file, "/etc/tarnwick-agent/known_hosts");
  EXPECT_FALSE(reach());
}

TEST(BrokenPairTest, SetAsideNeverDeletesOrOverwrites) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/setaside-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string key = dir + "/agent.key";
  // One fixed time serves every call, which forces the name clash instead of hoping that two calls
  // fall in the same second.
  const auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(base::WriteFile(key, "first", 0600).ok());
  auto first = setAside(key, now);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->starts_with(key + ".broken-")) << *first;
  EXPECT_FALSE(base::FileExists(key));
  // A second broken key in the same second goes beside the first.
  ASSERT_TRUE(base::WriteFile(key, "second", 0600).ok());
  // The name taken by the first file gets a counter: "<key>.broken-<time>Z" is followed by
  // "<key>.broken-<time>Z-1".
  auto second = setAside(key, now);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first + "-1");
  EXPECT_EQ(*base::ReadFile(*first), "first");
  EXPECT_EQ(*base::ReadFile(*second), "second");
  EXPECT_FALSE(setAside(key, now).has_value()) << "nothing left to move";
  EXPECT_FALSE(setAside("", now).has_value());
  fs::remove_all(dir);
}

// Stand-ins for the web UI and its certificate manager that note how they were made and run.
struct FakeUI : webui::Manager {
  explicit FakeUI(webui::ManagerConfig mc) : config(std::move(mc)) {}
  // Raises the flag before blocking, so start() can see that the task is running; it returns once
  // the context is cancelled.
  void Run(const base::Context& ctx) override {
    ran = true;
    ctx.Wait();
  }
  std::string ActiveBind() const override { return "127.0.0.1:8080"; }
  std::shared_ptr<webui::HTTPHandler> UIHandler() override { return nullptr; }
  std::optional<client::TunnelEndpoint> CurrentTunnelEndpoint() const override { return std::nullopt; }
  webui::ManagerConfig config;
  // Atomic because start() polls it while Run is still blocked in a task of the group.
  std::atomic<bool> ran{false};
};
struct FakeCerts : webuicert::Manager {
  void Run(const base::Context& ctx, webuicert::SANsFunc) override { ctx.Wait(); }
  bool HasCert() const override { return false; }
  std::shared_ptr<ssl_ctx_st> TLSConfig() const override { return nullptr; }
};

// The factories installed here store what they make in the fixture, so a member that is still null
// or empty shows that startWebUI never called that factory.
class StartWebUITest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_dir_ = (fs::path(::testing::TempDir()) / "startwebui_state").string();
    // The path is the same in every test and run, so a bootstrap token left by an earlier one has
    // to go first.
    fs::remove_all(state_dir_);
    auto c = client::CoreClient::New("https://127.0.0.1:1", "tok", "", "", "");
    ASSERT_TRUE(c.has_value());
    core_ = *c;
    registry_ = router::New();
    registry_->Update({{"r1", "10.0.0.1", 830, "junos", ""}, {"r2", "10.0.0.2", 22, "frr", ""}});
    // Records the arguments as one string, such as "<state dir>|a1|core"; the last part is "core"
    // only when the very client given to startWebUI was passed on.
    services_.new_webui_cert = [this](const std::string& dir, const std::string& id, std::shared_ptr<client::CoreClient> c,
                                      base::Logger) {
      cert_args_ = dir + "|" + id + "|" + (c == core_ ? "core" : "other");
      certs_ = std::make_shared<FakeCerts>();
      return certs_;
    };
    services_.new_webui = [this](webui::ManagerConfig mc) {
      ui_ = std::make_shared<FakeUI>(std::move(mc));
      return ui_;
    };
  }

  // Runs startWebUI for `cfg` and waits for the web UI it made (if any) to run.
  void start(const config::Config& cfg, const std::string& bind, const testsupport::Captured& cap,
             bool with_services = true) {
    // Carries no factories, like a build without a web UI. WebUIStart holds the services by
    // reference, so this is declared outside the block in which the tasks live.
    Services none;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    {
      TaskGroup tasks(cap.log);
      startWebUI(ctx,
                 {.cfg = cfg,
                  .config_path = "/etc/tarnwick-agent/config.yaml",
                  .version = "1.2.3",
                  .operator_bind = bind,
                  .session_secret = "secret-at-start",
                  .state_dir = state_dir_,
                  .core = core_,
                  .registry = registry_,
                  .log = cap.log,
                  .services = with_services ? services_ : none},
                 ref_, tasks, clock_);
      // Waits at most five seconds for the task to begin; a shape that makes no web UI skips the
      // wait.
      if (ui_) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!ui_->ran && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(ui_->ran);
      }
      // Must come before the group goes out of scope, because the fakes' Run blocks until the
      // context is cancelled.
      cancel();
    }
  }

  std::string state_dir_;
  std::shared_ptr<client::CoreClient> core_;
  std::shared_ptr<router::Registry> registry_;
  Services services_;
  std::string cert_args_;
  std::shared_ptr<FakeCerts> certs_;
  std::shared_ptr<FakeUI> ui_;
  WebUIRef ref_;
  base::FakeTime clock_;
};

// The config has an installation ID as well as an agent ID; the agent ID decides, so none of the
// bootstrap settings may be filled in.
TEST_F(StartWebUITest, ClaimedAgent) {
  config::Config cfg;
  cfg.core_url = "https://core.example.net";
  cfg.agent_id = "a1";
  cfg.agent_token = "tok";
  cfg.auth_file = "/etc/tarnwick-agent/auth.yaml";
  cfg.installation_id = "agent-1";
  cfg.web_ui_remote_tunnel = false;
  testsupport::Captured cap;
  start(cfg, "0.0.0.0:9443", cap);
  EXPECT_EQ(cert_args_, state_dir_ + "|a1|core");
  ASSERT_TRUE(ui_);
  EXPECT_EQ(ref_.Get(), ui_);
  const webui::ManagerConfig& mc = ui_->config;
  EXPECT_EQ(mc.agent_id, "a1");
  EXPECT_EQ(mc.agent_version, "1.2.3");
  EXPECT_FALSE(mc.agent_runtime.empty());
  EXPECT_EQ(mc.core_url, "https://core.example.net");
  EXPECT_EQ(mc.core, core_);
  EXPECT_EQ(mc.session_secret, "secret-at-start");
  EXPECT_EQ(mc.auth_file_path, "/etc/tarnwick-agent/auth.yaml");
  EXPECT_EQ(mc.operator_bind, "0.0.0.0:9443");
  EXPECT_EQ(mc.tls_cert_provider, certs_);
  EXPECT_EQ(mc.installation_id, "") << "a claimed agent's web UI has no bootstrap settings";
  EXPECT_EQ(mc.bootstrap_token, "");
  EXPECT_EQ(mc.config_file_path, "");
  EXPECT_EQ(mc.policy_interval, base::Duration::zero());
  ASSERT_TRUE(mc.routers);
  // The callback is used after start() has returned, so it must not depend on anything local to
  // startWebUI. The rows come in the order r1, r2.
  std::vector<webui::RouterSummary> rows = mc.routers();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].id, "r2");
  EXPECT_EQ(rows[1].host, "10.0.0.2");
  EXPECT_EQ(rows[1].platform, "frr");
  EXPECT_FALSE(rows[0].has_credentials);
  EXPECT_TRUE(cap.Messages().empty()) << "the tunnel is switched off: nothing to say";
  EXPECT_FALSE(fs::exists(state_dir_ + "/bootstrap-token"));
}

TEST_F(StartWebUITest, BootstrapURLKeepsTheTokenOutOfTheLog) {
  struct Case {
    const char* name;
    const char* bind;
    const char* want_url;
  };
  constexpr Case kCases[] = {
      {"no bind address", "", "http://0.0.0.0:8080/enrol?t=<token>"},
      {"operator bind", "10.0.0.5:9090", "http://10.0.0.5:9090/enrol?t=<token>"},
  };
  config::Config cfg;
  cfg.core_url = "https://core.example.net";
  cfg.installation_id = "agent-18c0ffee";
  // A token without an agent ID does not make the agent claimed: the bootstrap web UI is still
  // chosen, and it gets no session secret although start() supplies one.
  cfg.agent_token = "half-claimed";
  // The state directory is kept between the cases, so the second run finds the first one's token
  // file; the checks compare against the file as it stands after each run.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::Captured cap;
    start(cfg, c.bind, cap);
    ASSERT_TRUE(ui_);
    EXPECT_EQ(ref_.Get(), ui_);
    const std::string token_file = state_dir_ + "/bootstrap-token";
    auto token = base::ReadFile(token_file);
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->size(), 64u);
    struct stat st {};
    ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode; what remains must be read and write for the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto line = cap.Find("agent not yet enrolled — open the bootstrap URL in a browser to finish setup");
    ASSERT_FALSE(line.is_null());
    EXPECT_EQ(line["level"], "INFO");
    EXPECT_EQ(line["bootstrap_url"], c.want_url);
    EXPECT_EQ(line["token_file"], token_file);
    // Searches each whole record, so the token would be found in any field and not just in the
    // URL.
    for (const auto& r : cap.sink->Records()) EXPECT_EQ(r.dump().find(*token), std::string::npos) << r.dump();

    const webui::ManagerConfig& mc = ui_->config;
    EXPECT_EQ(mc.agent_id, "");
    EXPECT_EQ(mc.bootstrap_token, *token);
    EXPECT_EQ(mc.installation_id, "agent-18c0ffee");
    EXPECT_EQ(mc.config_file_path, "/etc/tarnwick-agent/config.yaml");
    EXPECT_EQ(mc.operator_bind, c.bind);
    EXPECT_EQ(mc.core_url, "https://core.example.net");
    EXPECT_EQ(mc.agent_version, "1.2.3");
    EXPECT_EQ(mc.core, nullptr);
    EXPECT_EQ(mc.session_secret, "");
    EXPECT_EQ(mc.tls_cert_provider, nullptr);
    EXPECT_TRUE(cert_args_.empty()) << "no certificate manager for a bootstrap web UI";
  }
}

TEST_F(StartWebUITest, ShapesWithoutAWebUI) {
  struct Case {
    const char* name;
    bool demo;
    const char* agent_id;
    const char* installation_id;
    bool services;
    bool state_dir_is_a_file;
    const char* logged;  // "": nothing
  };
  // Demo mode wins over both IDs being set. The case without services has an agent ID, so the
  // missing factories are the only reason that nothing starts.
  constexpr Case kCases[] = {
      {"demo mode", true, "a1", "agent-1", true, false, ""},
      {"unclaimed without an installation ID", false, "", "", true, false, ""},
      {"no web UI in this build", false, "a1", "", false, false,
       "local web UI and reverse tunnel are not built into this agent — not started"},
      {"bootstrap token cannot be stored", false, "", "agent-1", true, true, "could not initialise bootstrap web UI"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state_dir_);
    // With a regular file at the directory's path, opening "<state dir>/bootstrap-token" fails
    // with "not a directory" instead of "not found", so the error comes from the read step, as
    // checked below.
    if (c.state_dir_is_a_file) {
      ASSERT_TRUE(base::WriteFile(state_dir_, "x", 0600).ok());
    }
    config::Config cfg;
    cfg.demo_mode = c.demo;
    cfg.agent_id = c.agent_id;
    cfg.agent_token = "tok";
    cfg.installation_id = c.installation_id;
    testsupport::Captured cap;
    start(cfg, "", cap, c.services);
    EXPECT_EQ(ui_, nullptr);
    EXPECT_EQ(ref_.Get(), nullptr);
    std::vector<std::string> msgs;
    for (const auto& r : cap.sink->Records()) msgs.push_back(r["msg"]);
    // Compares the whole list of messages, so a second copy of the expected line fails too; an
    // empty `logged` demands complete silence.
    EXPECT_EQ(msgs, c.logged[0] ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
    if (c.state_dir_is_a_file) {
      EXPECT_TRUE(cap.Find(c.logged)["err"].get<std::string>().starts_with("read bootstrap token: "))
          << cap.Find(c.logged).dump();
    }
  }
  // The last case leaves a regular file at this path.
  fs::remove_all(state_dir_);
}

}  // namespace
}  // namespace tarnwick::cmd
