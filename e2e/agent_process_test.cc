// The real tarnwick-agent against the fake Core: the command line, the start-up shapes, identity
// upkeep (enrolment, a healed pair, token refresh) and a clean stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "agent/cmd/agent/test_support.h"
#include "agent/internal/auth/auth.h"
#include "agent/internal/base/files.h"
#include "agent/internal/transport/http.h"
#include "agent/testing/fake_core.h"
#include "agent/testing/test_pki.h"
#include "e2e/agent_process.h"

namespace tarnwick::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;


// Builds a token with the three dot-separated parts of a JWT, whose last part is a constant, so it
// suits checks of the claims and not of a signature. `exp` is in whole Unix seconds. The remaining
// life picks the behaviour under test: 24 hours brings on a refresh in the tests below, while 30
// days is used where none is wanted.
std::string tokenExpiringIn(std::chrono::seconds d, const std::string& id) {
  auto exp = std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() + d).time_since_epoch());
  using cmd::testsupport::Base64URL;
  return Base64URL(R"({"alg":"EdDSA"})") + "." +
         Base64URL(R"({"sub":")" + id + R"(","exp":)" + std::to_string(exp.count()) + "}") + ".c2ln";
}

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so a
// plain 0600 compares equal to 0600. If stat fails, the expectation reports the path and the
// zeroed struct yields 0.
int modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Streamed into assertions, which evaluate their message only on failure, so the text shows the
// output as it stood at that moment.
std::string dump(const AgentProcess& a) { return "--- stdout\n" + a.Stdout() + "--- stderr\n" + a.Stderr(); }

// A fresh folder for one test, readable by every user (some tests run the agent as nobody).
class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp and leaves the test body out, but TearDown still runs, with
    // core_ and dir_ empty.
    if (!fs::exists(AgentBinary())) GTEST_SKIP() << "no agent binary at " << AgentBinary();
    pki_ = testing::TestPKI::Create();
    // Client certificates are optional so that one Core can serve an agent both before and after
    // its enrolment. A request without one still gets through, which is why tests that need it
    // check has_client_cert or the name themselves.
    core_ = testing::FakeCore::Start(*pki_, {.client_certs = testing::ClientCertMode::kOptional});
    // mkdtemp writes the chosen name into this array, so it can't be a string literal. It creates
    // the folder with mode 0700, hence the chmod that follows.
    char tmpl[] = "/tmp/agent-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    ca_ = dir_ + "/core-ca.crt";
    ASSERT_TRUE(base::WriteFile(ca_, pki_->ca().cert_pem, 0644).ok());
    config_ = dir_ + "/etc/config.yaml";
    fs::create_directories(dir_ + "/etc");
    ::chmod((dir_ + "/etc").c_str(), 0755);
    // Quiet answers for what a running agent asks for: no job, events taken, no routers, no newer
    // version file. Tests that need something else script the same path again.
    core_->Respond("GET", "/api/v1/jobs", {.status = 204});
    core_->Respond("POST", "/api/v1/agent/events", {.status = 204});
    core_->Respond("GET", "/api/v1/agents/" + kID + "/routers", {.status = 200, .body = "[]"});
    core_->Respond("GET", "/VERSION", {.status = 404});
  }
  void TearDown() override {
    core_.reset();
    // dir_ is empty when SetUp skipped or failed before the folder was made.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A claimed agent's configuration; `extra` is appended as it stands.
  void writeClaimedConfig(const std::string& token, bool with_cert, const std::string& extra = "") {
    // The one-second poll keeps the tests short. The file is written with mode 0644 so that an
    // agent run as nobody can read it.
    std::string text = "core_url: \"" + core_->url() + "\"\n" + "agent_id: \"" + kID + "\"\n" + "agent_token: \"" +
                       token + "\"\n" + "ca_file: \"" + (with_cert ? dir_ + "/pki/ca.crt" : ca_) + "\"\n" +
                       "auth_file: \"" + dir_ + "/etc/auth.yaml\"\n" + "poll_interval_seconds: 1\n" + extra;
    // The pair is named here but not created. An agent started on this finds no certificate and
    // enrols, unless the test puts a pair in place first.
    if (with_cert) {
      text += "cert_file: \"" + dir_ + "/pki/agent.crt\"\nkey_file: \"" + dir_ + "/pki/agent.key\"\n";
      fs::create_directories(dir_ + "/pki");
      // Core's CA bundle is already in place, as a fresh install ships it.
      ASSERT_TRUE(base::WriteFile(dir_ + "/pki/ca.crt", pki_->ca().cert_pem, 0644).ok());
    }
    ASSERT_TRUE(base::WriteFile(config_, text, 0644).ok());
  }

  // Core signs every certificate request.
  void signCSRs() {
    core_->Handle("POST", "/api/v1/agents/" + kID + "/csr", [this](const testing::RecordedRequest& r) {
      auto body = json::parse(r.body, nullptr, false);
      // Looking up a missing "csr_pem" yields null, which is not a string, so a body without it
      // gets 400 just like one that is not JSON.
      if (!body.is_object() || !body["csr_pem"].is_string()) return testing::ScriptedResponse{.status = 400};
      json reply = {{"cert_pem", pki_->SignCSR(body["csr_pem"].get<std::string>(), {})},
                    {"ca_bundle", pki_->ca().cert_pem}};
      return testing::ScriptedResponse{.status = 200, .body = reply.dump()};
    });
  }

  // `env` is taken by value because a default is added to it below. The configuration flag comes
  // first and `extra_args` follow.
  std::unique_ptr<AgentProcess> start(std::vector<std::string> extra_args = {}, std::map<std::string, std::string> env = {},
                                      std::optional<RunAs> run_as = std::nullopt) {
    std::vector<std::string> args = {"-config=" + config_};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // The web UI, where one starts, listens on loopback only.
    if (!env.contains("WEB_UI_BIND")) env["WEB_UI_BIND"] = "127.0.0.1:0";
    return std::make_unique<AgentProcess>(args, env, run_as);
  }

  // The same ID goes into the token's `sub`, Core's URL paths and the expected certificate name,
  // so these must change together.
  const std::string kID = "3f9c2d10-7a1b-4c55-9e0e-5b8a9d2f1a11";
  std::unique_ptr<testing::TestPKI> pki_;
  std::unique_ptr<testing::FakeCore> core_;
  std::string dir_, ca_, config_;
};

// Runs the binary once per table row, to its exit, and checks the exit status, both streams and
// the banner. The rows also fix what wins when flags are combined: after -setup the status console
// still runs, and with -encrypt-auth and -configure together the console's error is the one that
// shows.
TEST_F(AgentE2E, CommandLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // "CONFIG" is replaced by the test's configuration path
    const char* config;             // nullptr: no file
    std::map<std::string, std::string> env;
    int exit;
    const char* out_has;  // "" for none
    const char* err_has;
    bool banner;
  };
  // Exit 2 stands for a command line that could not be parsed, exit 1 for a run that failed after
  // that, such as a broken file or an agent not yet claimed.
  const Case cases[] = {
      {"version without a configuration", {"-config", "CONFIG", "--version"}, nullptr, {}, 0, "Tarnwick Agent\nversion dev\n", "", true},
      {"help", {"-h"}, nullptr, {}, 0, "", "Usage: tarnwick-agent [flags]\n", false},
      {"unknown option", {"-bogus"}, nullptr, {}, 2, "", "flag provided but not defined: -bogus\nTarnwick Agent dev\n", false},
      {"bad switch value", {"-version=perhaps"}, nullptr, {}, 2, "", "invalid boolean value \"perhaps\" for -version", false},
      {"missing file without a terminal or CORE_URL", {"-config", "CONFIG"}, nullptr, {}, 1,
       "\"msg\":\"setup wizard failed\"", "", true},
      {"not YAML", {"-config=CONFIG"}, "core_url: [unclosed\n", {}, 1, "\"msg\":\"failed to load config\"", "", true},
      {"wizard from CORE_URL, then the console", {"-config=CONFIG", "-configure-status"}, nullptr,
       {{"CORE_URL", " https://core.example "}}, 1, "config written: ",
       "configure: agent is not yet claimed — run the setup wizard first and claim this agent in the Tarnwick UI\n", true},
      {"setup over an existing file, then the console", {"-config=CONFIG", "-setup", "-configure-status"},
       "agent_id: x\nagent_token: y\n", {{"CORE_URL", "https://core.example"}}, 1,
       "Re-running setup wizard. Existing config will be overwritten.\n",
       "configure: agent is not yet claimed", true},
      {"console before sealing", {"-config=CONFIG", "-encrypt-auth", "-configure"}, "agent_id: x\n", {}, 1, "",
       "configure: agent is not yet claimed", true},
      {"nothing to seal", {"-config=CONFIG", "-encrypt-auth"}, "auth_file: AUTH\n", {}, 1, "",
       "encrypt-auth: plaintext auth file AUTH has no router entries — nothing to encrypt\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier row may have left a configuration behind, and rows with a null `config` need it
    // gone. auth.yaml is not removed, so what one row leaves there is seen by the next, and the
    // order of the rows can matter.
    fs::remove(config_);
    const std::string auth = dir_ + "/etc/auth.yaml";
    // Fills in the paths, which are known only once the folder exists: "-config=CONFIG" becomes
    // "-config=" plus config_. The search is case-sensitive, so the flag's own name stays. A
    // replacement must not contain its placeholder, or the inner loop would not end.
    auto fill = [&](std::string s) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"CONFIG", config_}, {"AUTH", auth}}) {
        for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
      }
      return s;
    };
    if (c.config) {
      ASSERT_TRUE(base::WriteFile(config_, fill(c.config), 0600).ok());
    }
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(fill(a));
    // Built directly and not through start(), because the rows spell the flag in different ways or
    // leave it out.
    AgentProcess a(args, c.env);
    // The streams are read after WaitExit, which also waits for the pipes to run dry, so output
    // written just before the exit is included.
    ASSERT_EQ(a.WaitExit(20s), c.exit) << dump(a);
    // An empty expectation is found at position 0, so such a row asserts nothing about that
    // stream.
    EXPECT_NE(a.Stdout().find(fill(c.out_has)), std::string::npos) << dump(a);
    EXPECT_NE(a.Stderr().find(fill(c.err_has)), std::string::npos) << dump(a);
    // Compared in both directions: rows with `banner` false fail if the banner does show up on
    // standard output, as it must not for help or a usage error.
    EXPECT_EQ(a.Stdout().find("Tarnwick Agent\nversion dev\n") != std::string::npos, c.banner) << dump(a);
    if (c.exit == 2) {
      EXPECT_NE(a.Stderr().find("Documentation: "), std::string::npos);
    }
    if (std::string(c.name) == "not YAML") {
      EXPECT_EQ(a.Stdout().find("setup wizard"), std::string::npos) << "a broken file is not replaced";
    }
  }
}

// Seals a file with one router and then opens the result with the agent's own loader. Reading back
// the password "p" proves that the key file and the sealed file belong together, which the modes
// and messages alone would not.
TEST_F(AgentE2E, SealsTheCredentialFile) {
  const std::string auth = dir_ + "/etc/auth.yaml";
  ASSERT_TRUE(base::WriteFile(auth, "routers:\n  - router_id: r1\n    username: u\n    password: p\n", 0600).ok());
  // No Core URL and no identity are given: sealing has to work from the path of the credential
  // file alone.
  ASSERT_TRUE(base::WriteFile(config_, "auth_file: " + auth + "\n", 0600).ok());
  AgentProcess a({"-config", config_, "--encrypt-auth"});
  ASSERT_EQ(a.WaitExit(20s), 0) << dump(a);
  EXPECT_NE(a.Stderr().find("Reading plaintext credentials from " + auth + "...\nSealed 1 router credentials → " + auth +
                            ".encrypted\n"),
            std::string::npos)
      << dump(a);
  EXPECT_EQ(modeOf(auth + ".encrypted"), 0600);
  EXPECT_EQ(modeOf(auth + ".key"), 0600);
  auto opened = auth::LoadEncrypted(auth + ".encrypted", auth + ".key");
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  // at(0) throws on an empty list, which fails the test cleanly where [0] would be undefined.
  EXPECT_EQ(opened->routers.at(0).password, "p");
}

// Parses the request's PEM and names its subject and key.
std::pair<std::string, std::string> csrSubjectAndKey(const std::string& pem) {
  // The BIO reads `pem` in place without copying it, so the string has to live until the BIO is
  // freed.
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  // An unreadable request gives two empty strings, which then fail the caller's comparisons.
  if (req == nullptr) return {};
  char subject[512] = {};
  // This form puts a slash before every part, as in "/O=Tarnwick/CN=...", and is what the caller
  // compares with.
  X509_NAME_oneline(X509_REQ_get_subject_name(req), subject, sizeof subject);
  // The get0 calls lend pointers owned by `req`, so it is freed only after both results have been
  // copied into strings.
  EVP_PKEY* key = X509_REQ_get0_pubkey(req);
  char group[64] = {};
  size_t len = 0;
  EVP_PKEY_get_group_name(key, group, sizeof group, &len);
  std::string kind = std::string(EVP_PKEY_get0_type_name(key)) + "/" + group;
  X509_REQ_free(req);
  return {subject, kind};
}

// Follows one agent from a missing certificate to a clean stop: it enrols with its token, stores
// the pair with the right modes, presents the new certificate on its next request, and ends with 0
// on SIGTERM.
TEST_F(AgentE2E, ClaimedStartWithoutCertificateEnrolsThenStopsOnSIGTERM) {
  writeClaimedConfig(tokenExpiringIn(std::chrono::hours(24 * 30), kID), /*with_cert=*/true);
  signCSRs();
  auto agent = start();
  ASSERT_TRUE(agent->WaitForLog("mTLS client initialized", 30s)) << dump(*agent);
  // Enrolment comes before the line waited for above, so a timeout of 0 is enough: the message
  // must already be in the log.
  EXPECT_TRUE(agent->WaitForLog("no agent certificate found — enrolling with Core PKI", 0ms));

  auto csr = core_->WaitForRequest([&](auto& r) { return r.path == "/api/v1/agents/" + kID + "/csr"; }, 1s);
  ASSERT_TRUE(csr.has_value());
  EXPECT_FALSE(csr->has_client_cert) << "no certificate yet";
  // A token header starts with `{"`, which is "ey" in base64url, so this checks that the token was
  // sent without comparing all of it.
  EXPECT_TRUE(csr->Header("Authorization").value_or("").starts_with("Bearer ey"));
  auto [subject, key] = csrSubjectAndKey(json::parse(csr->body)["csr_pem"].get<std::string>());
  EXPECT_EQ(subject, "/O=Tarnwick/CN=tarnwick-agent-" + kID);
  // prime256v1 is OpenSSL's name for the P-256 curve.
  EXPECT_EQ(key, "EC/prime256v1");

  EXPECT_EQ(modeOf(dir_ + "/pki"), 0755);
  EXPECT_EQ(modeOf(dir_ + "/pki/agent.crt"), 0644);
  // The private key is for its owner alone, while the folder and the certificates stay readable by
  // others.
  EXPECT_EQ(modeOf(dir_ + "/pki/agent.key"), 0600);
  EXPECT_EQ(modeOf(dir_ + "/pki/ca.crt"), 0644);
  EXPECT_TRUE(transport::CheckKeyPair(dir_ + "/pki/agent.crt", dir_ + "/pki/agent.key").ok());

  // The next request to Core presents the new certificate.
  auto next = core_->WaitForRequest([&](auto& r) { return r.sequence > csr->sequence; }, 10s);
  ASSERT_TRUE(next.has_value());
  // Core would have answered without a certificate too, so a successful request proves nothing
  // here and its presence is checked.
  EXPECT_TRUE(next->has_client_cert);
  EXPECT_EQ(next->client_cert_cn, "tarnwick-agent-" + kID);

  // Waits until start-up has got this far, so the signal meets a running agent. A signal during
  // start-up is covered by the next test.
  ASSERT_TRUE(agent->WaitForLog("auth file probed", 10s)) << dump(*agent);
  agent->Signal(SIGTERM);
  ASSERT_TRUE(agent->WaitForLog("received signal, shutting down", 10s)) << dump(*agent);
  agent->Signal(SIGTERM);  // a second signal changes nothing
  ASSERT_EQ(agent->WaitExit(15s), 0) << dump(*agent);
  auto logs = agent->Logs();
  ASSERT_FALSE(logs.empty());
  // The final line can be trusted to be the last because WaitExit has drained the pipes before
  // Logs() is read.
  EXPECT_EQ(logs.back()["msg"], "Tarnwick Agent stopped") << dump(*agent);
  EXPECT_EQ(agent->WaitForLog("received signal, shutting down", 0ms).value()["signal"], SIGTERM);
  // Two signals were sent, yet the message may appear once: each comparison adds 0 or 1, and the
  // sum must be 1.
  int signals = 0;
  for (const json& l : logs) signals += l["msg"] == "received signal, shutting down";
  EXPECT_EQ(signals, 1);
}

// Checks that the signal breaks off a request that is already waiting for Core, so that a stop
// does not have to sit out a network timeout.
TEST_F(AgentE2E, SIGTERMEndsAStartHangingOnASilentCore) {
  // A Core that accepts connections and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel for a free one, and getsockname below reads back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing ever calls accept. The kernel completes the TCP connection from the backlog, so the
  // agent connects and then waits for a TLS reply that doesn't come.
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string silent = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // An installation ID without an agent ID or token makes this an unclaimed agent, whose first act
  // towards Core is to register itself.
  ASSERT_TRUE(base::WriteFile(config_,
                              "core_url: \"" + silent + "\"\nca_file: \"" + ca_ + "\"\nauth_file: \"" + dir_ +
                                  "/etc/auth.yaml\"\ninstallation_id: \"agent-18c0ffee\"\n",
                              0600)
                  .ok());
  auto agent = start();
  ASSERT_TRUE(agent->WaitForLog("agent not yet enrolled — attempting self-registration", 10s)) << dump(*agent);
  std::this_thread::sleep_for(200ms);  // the request is out and waiting
  const auto sent = std::chrono::steady_clock::now();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->WaitExit(10s), 0) << dump(*agent);
  // The 3 second limit is tighter than the 10 seconds allowed for the exit, so a stop that is
  // clean but slow still fails.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s) << dump(*agent);
  ::close(fd);
}

// Spoils the stored pair in three ways and expects the same cure for each: a warning that names
// the fault, the old certificate kept under another name, and a fresh enrolment that Core then
// sees in use.
TEST_F(AgentE2E, BrokenPairIsHealedAtStart) {
  struct Case {
    const char* name;
    std::function<void(const std::string& cert, const std::string& key)> spoil;
    const char* warning;
  };
  const Case cases[] = {
      {"key of another pair",
       [this](const std::string& cert, const std::string& key) {
         testing::TestPKI::WritePair(pki_->IssueMismatchedClient("tarnwick-agent-x"), cert, key);
       },
       "cert/key pair mismatched — setting both aside and re-enrolling"},
      {"truncated certificate",
       [this](const std::string& cert, const std::string& key) {
         testing::CertPair p = pki_->IssueClient("tarnwick-agent-y");
         testing::TestPKI::WritePair(p, cert, key);
         // Half of the PEM text has lost its end line and can't be parsed. The key written just
         // before is left whole, so the certificate alone is at fault.
         ASSERT_TRUE(base::WriteFile(cert, p.cert_pem.substr(0, p.cert_pem.size() / 2), 0644).ok());
       },
       "cert/key pair cannot be loaded — setting both aside and re-enrolling"},
      {"key missing",
       [this](const std::string& cert, const std::string& key) {
         testing::TestPKI::WritePair(pki_->IssueClient("tarnwick-agent-z"), cert, key);
         // The pair is written complete and the key then removed, which leaves a certificate that
         // is fine in itself but of no use.
         fs::remove(key);
       },
       "cert/key pair cannot be loaded — setting both aside and re-enrolling"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeClaimedConfig(tokenExpiringIn(std::chrono::hours(24 * 30), kID), /*with_cert=*/true);
    const std::string cert = dir_ + "/pki/agent.crt", key = dir_ + "/pki/agent.key";
    // Must come after writeClaimedConfig, which creates the pki folder that the pair is written
    // into.
    c.spoil(cert, key);
    signCSRs();
    // All cases share one Core, and without this the wait for /routers below could be met by a
    // request from the previous case's agent.
    core_->ClearRequests();
    auto agent = start();
    ASSERT_TRUE(agent->WaitForLog("mTLS client initialized", 30s)) << dump(*agent);
    auto warned = agent->WaitForLog(c.warning, 0ms);
    ASSERT_TRUE(warned.has_value()) << dump(*agent);
    // The broken certificate is set aside beside the new one, never deleted.
    const std::string aside = warned->value("cert_set_aside_as", "");
    // A missing field gives an empty string, which fails here with the log line shown.
    EXPECT_TRUE(aside.starts_with(cert + ".broken-")) << warned->dump();
    EXPECT_TRUE(fs::exists(aside)) << aside;
    EXPECT_TRUE(agent->WaitForLog("no agent certificate found — enrolling with Core PKI", 0ms));
    EXPECT_TRUE(transport::CheckKeyPair(cert, key).ok());
    auto routers = core_->WaitForRequest([&](auto& r) { return r.path == "/api/v1/agents/" + kID + "/routers"; }, 10s);
    ASSERT_TRUE(routers.has_value());
    // The spoiled certificates were issued to names ending in x, y and z. Seeing the agent's real
    // ID shows that the new certificate is the one in use.
    EXPECT_EQ(routers->client_cert_cn, "tarnwick-agent-" + kID);
    agent->Signal(SIGTERM);
    ASSERT_EQ(agent->WaitExit(15s), 0) << dump(*agent);
  }
}

// Checks an order: the new token has to be in the file before any router request carries it. If it
// were used first and the agent then stopped, a restart would come up with the old one.
TEST_F(AgentE2E, TokenRefreshWritesTheFileBeforeUsingTheToken) {
  const std::string old_token = tokenExpiringIn(std::chrono::hours(24), kID);
  const std::string new_token = tokenExpiringIn(std::chrono::hours(24 * 30), kID);
  // Asking for the routers every second gives the new token a quick chance to appear in a request.
  writeClaimedConfig(old_token, /*with_cert=*/false, "router_refresh_interval_seconds: 1\n");
  // 2592000 seconds are 30 × 24 × 3600, the same 30 days as in the new token's own expiry.
  core_->Respond("POST", "/api/v1/agents/" + kID + "/token/refresh",
                 {.status = 200, .body = json{{"agent_token", new_token}, {"expires_in_seconds", 2592000}}.dump()});
  // The handler runs on the fake Core's threads, which may outlive this body: it owns what it reads.
  auto used_before_written = std::make_shared<std::atomic<bool>>(false);
  core_->Handle("GET", "/api/v1/agents/" + kID + "/routers",
                [used_before_written, new_token, config = config_](const testing::RecordedRequest& r) {
                  // Evaluated while the agent's request is being answered: if the header has the
                  // new token and the file does not yet, the order was wrong. An unreadable file
                  // counts as not having it.
                  if (r.Header("Authorization") == "Bearer " + new_token &&
                      base::ReadFile(config).value_or("").find(new_token) == std::string::npos) {
                    *used_before_written = true;
                  }
                  return testing::ScriptedResponse{.status = 200, .body = "[]"};
                });
  auto agent = start();
  ASSERT_TRUE(core_->WaitForRequest([&](auto& r) { return r.Header("Authorization") == "Bearer " + new_token; }, 20s))
      << dump(*agent);
  EXPECT_FALSE(used_before_written->load());
  auto refresh = core_->WaitForRequest([&](auto& r) { return r.path == "/api/v1/agents/" + kID + "/token/refresh"; }, 0ms);
  ASSERT_TRUE(refresh.has_value());
  // The refresh itself has to be made with the token that is still valid.
  EXPECT_EQ(refresh->Header("Authorization"), "Bearer " + old_token);
  auto saved = base::ReadFile(config_);
  EXPECT_NE(saved.value_or("").find("agent_token: \"" + new_token + "\""), std::string::npos) << saved.value_or("");
  // The helper wrote this file with mode 0644, so 0600 shows that saving the token also narrowed
  // the access.
  EXPECT_EQ(modeOf(config_), 0600);
  // Without the log line this looks up a field in a null value, which compares unequal and fails
  // the test without an exception.
  EXPECT_EQ(agent->WaitForLog("token-refresh: succeeded", 5s).value_or(json())["new_expiry_seconds"], 2592000);
  // SIGINT has to lead to the same clean stop that other tests check with SIGTERM.
  agent->Signal(SIGINT);
  ASSERT_EQ(agent->WaitExit(15s), 0) << dump(*agent);
  core_->Stop();
}

// The counterpart of the test above: when the new token can't be saved, the agent must go on with
// the old one. The test has to run as root, since otherwise the switch of user fails, the child
// exits with 120 and the expected line never comes.
TEST_F(AgentE2E, ReadOnlyFolderKeepsTheOldTokenEverywhere) {
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string old_token = tokenExpiringIn(std::chrono::hours(24), kID);
  writeClaimedConfig(old_token, /*with_cert=*/false, "router_refresh_interval_seconds: 1\n");
  const std::string before = base::ReadFile(config_).value_or("");
  // "REFRESHED" can't be mistaken for a real token, so a single request that carries it gives the
  // mistake away.
  core_->Respond("POST", "/api/v1/agents/" + kID + "/token/refresh",
                 {.status = 200, .body = json{{"agent_token", "REFRESHED"}}.dump()});
  // The agent runs as nobody: it can read its folder but not write into it.
  auto agent = start({}, {}, RunAs{nobody->pw_uid, nobody->pw_gid});
  auto failed = agent->WaitForLog(
      "token-refresh: persisted-write failed; refusing to swap in-memory token to keep restart-safety", 20s);
  ASSERT_TRUE(failed) << dump(*agent);
  EXPECT_EQ((*failed)["level"], "ERROR");
  // This text belongs to EACCES, so the write failed for the intended reason and not for some
  // other one.
  EXPECT_NE((*failed)["err"].get<std::string>().find("permission denied"), std::string::npos) << *failed;
  // Later requests still carry the old token, and the file is as it was.
  size_t seen = core_->RequestCount();
  // Two further router requests are awaited after the failure, so the loop below judges traffic
  // sent after the refused write as well as before it.
  ASSERT_TRUE(core_->WaitForCount([&](auto& r) { return r.sequence > seen && r.path.ends_with("/routers"); }, 2, 10s));
  for (const auto& r : core_->Requests()) {
    if (r.path.ends_with("/routers")) {
      EXPECT_EQ(r.Header("Authorization"), "Bearer " + old_token);
    }
    // Applies to requests on every path, not just those for routers.
    EXPECT_NE(r.Header("Authorization"), "Bearer REFRESHED");
  }
  EXPECT_EQ(base::ReadFile(config_).value_or(""), before);
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->WaitExit(15s), 0) << dump(*agent);
}

// Starts the agent in three shapes, demo, unclaimed with an installation ID and unclaimed without
// one, and checks what each says to the log and asks of Core, and as much what it does not.
TEST_F(AgentE2E, StartShapes) {
  struct Case {
    const char* name;
    std::string config;  // after core_url, ca_file and auth_file
    std::vector<const char*> logged;
    std::vector<const char*> not_logged;
    std::vector<std::string> requested;      // paths Core must see
    std::vector<std::string> not_requested;  // and must not
  };
  // One hour is less than the 24 that bring on a refresh in the tests above, so the demo case
  // shows that its mode holds back a refresh that would be due.
  const std::string token = tokenExpiringIn(std::chrono::hours(1), kID);
  // Listed under `not_logged` in all three cases.
  const char* kNoUI = "local web UI and reverse tunnel are not built into this agent — not started";
  const Case cases[] = {
      {"demo, whatever the identity says",
       "demo_mode: true\nagent_id: \"" + kID + "\"\nagent_token: \"" + token + "\"\ninstallation_id: \"agent-1\"\n" +
           "cert_file: \"" + dir_ + "/pki/agent.crt\"\nkey_file: \"" + dir_ + "/pki/agent.key\"\n",
       {"demo mode — every router is served by the demo driver; no registration, enrolment, web UI or tunnel"},
       {kNoUI, "no agent certificate found — enrolling with Core PKI"},
       {"/api/v1/agents/" + kID + "/routers", "/api/v1/jobs"},
       {"/api/v1/agents/register", "/api/v1/agents/" + kID + "/csr", "/api/v1/agents/" + kID + "/token/refresh"}},
      {"unclaimed with an installation ID", "installation_id: \"agent-18c0ffee\"\n",
       {"self-registration successful — waiting for operator to claim",
        "next step: go to Tarnwick UI → Agents → Enroll agent",
        "web-ui running in bootstrap mode — only /enrol is served, gated by bootstrap token"},
       {"no agent certificate found — enrolling with Core PKI", kNoUI},
       {"/api/v1/agents/register", "/api/v1/jobs"},
       {"/api/v1/agents/" + kID + "/token/refresh"}},
      {"unclaimed without one", "",
       {"no installation_id configured — agent cannot self-register; set one in config.yaml or run the setup wizard"},
       {kNoUI, "agent not yet enrolled — attempting self-registration"},
       {"/api/v1/jobs"},
       {"/api/v1/agents/register"}},
  };
  core_->Respond("POST", "/api/v1/agents/register",
                 {.status = 201, .body = R"({"installation_id":"agent-18c0ffee","status":"pending"})"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The `not_requested` checks look at everything recorded, so requests from the previous case
    // would fail this one.
    core_->ClearRequests();
    const std::string cfg = "core_url: \"" + core_->url() + "\"\nca_file: \"" + ca_ + "\"\nauth_file: \"" + dir_ +
                            "/etc/auth.yaml\"\npoll_interval_seconds: 1\n" + c.config;
    ASSERT_TRUE(base::WriteFile(config_, cfg, 0600).ok());
    // Registration trusts the system roots; the test's CA stands in for them.
    auto agent = start({}, {{"SSL_CERT_FILE", ca_}});
    // The first job poll comes a second after the worker started: start-up is over by then.
    ASSERT_TRUE(core_->WaitForRequest([](auto& r) { return r.path == "/api/v1/jobs"; }, 20s)) << dump(*agent);
    for (const char* msg : c.logged) EXPECT_TRUE(agent->WaitForLog(msg, 5s)) << msg << "\n" << dump(*agent);
    // Absence can be judged only at a given moment, so these checks come after the job poll and
    // the expected messages, with no further wait.
    for (const char* msg : c.not_logged) EXPECT_FALSE(agent->WaitForLog(msg, 0ms)) << msg;
    for (const std::string& path : c.requested) {
      EXPECT_TRUE(core_->WaitForRequest([&](auto& r) { return r.path == path; }, 5s)) << path;
    }
    for (const std::string& path : c.not_requested) {
      EXPECT_FALSE(core_->WaitForRequest([&](auto& r) { return r.path == path; }, 0ms)) << path;
    }
    // Checked where a registration took place. An unclaimed agent has no token, so the request
    // must not carry an Authorization header.
    if (auto reg = core_->WaitForRequest([](auto& r) { return r.path == "/api/v1/agents/register"; }, 0ms)) {
      EXPECT_FALSE(reg->Header("Authorization").has_value());
      EXPECT_EQ(json::parse(reg->body)["installation_id"], "agent-18c0ffee");
    }
    agent->Signal(SIGTERM);
    ASSERT_EQ(agent->WaitExit(15s), 0) << dump(*agent);
    // The last line comes after every service stopped, the web UI's server among them.
    auto logs = agent->Logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back()["msg"], "Tarnwick Agent stopped") << dump(*agent);
    // Whether a web UI starts depends on the case. Where one did, its stop has to be logged too.
    if (agent->WaitForLog("web-ui server started", 0ms)) {
      EXPECT_TRUE(agent->WaitForLog("web-ui server stopped", 0ms)) << dump(*agent);
    }
  }
}

// The agent on a terminal of its own: its screen is read and keys are typed at its prompts.
class OnTerminal {
 public:
  explicit OnTerminal(std::vector<std::string> args) {
    std::string bin = AgentBinary();
    args.insert(args.begin(), bin);
    // The pointers lead into the strings of `args`, and the list is built before the fork so that
    // the child has just the exec left to do.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child gets the terminal as its standard input, output and error, and the parent keeps
    // the master end: reading it gives the screen, writing to it is typing.
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~OnTerminal() {
    // A set status means the process has been reaped. Its number may by then belong to another
    // process, so it must not be signalled.
    if (status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
  }
  // Reads the screen until `text` shows, at most `timeout`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Searches the whole screen since the start, not just new text, so a text that was shown
    // before matches at once. Prompts waited for in turn have to differ.
    while (screen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pump(50);
    }
    return true;
  }
  // The newline in `keys` acts as Enter: the terminal hands over its input by the line. A short
  // write fails the test but returns from this method alone.
  void Type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  // Whether the terminal has echo switched off, waiting up to `timeout` for it.
  bool WaitEchoOff(std::chrono::milliseconds timeout) {
    // A password typed while echo is still on would be copied to the screen by the terminal
    // itself, so the caller has to wait here between seeing the prompt and typing.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    struct termios t {};
    while (::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pump(5);
    }
    return true;
  }
  int WaitExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Keeps reading the screen while it waits, since a process whose terminal buffer is full would
    // block in its write and not reach its end.
    while (status_ < 0 && std::chrono::steady_clock::now() < deadline) {
      pump(20);
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    // One more read for what was written just before the exit. The result is -1 if the process is
    // still running.
    pump(50);
    return status_;
  }
  const std::string& Screen() const { return screen_; }

 private:
  void pump(int ms) {
    pollfd pfd{.fd = master_, .events = POLLIN, .revents = 0};
    // Waits at most `ms` for output and then does a single read of up to 4096 bytes, so callers
    // loop. A failed read, as when the other end has been closed, adds nothing.
    if (::poll(&pfd, 1, ms) != 1) return;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) screen_.append(buf, static_cast<size_t>(n));
  }
  pid_t pid_ = -1;
  int master_ = -1;
  int status_ = -1;
  std::string screen_;
};

// Answers the three questions of the wizard as a person would, waiting for each prompt before
// typing, and then checks the written file.
TEST_F(AgentE2E, InteractiveSetupOnTerminal) {
  fs::remove(config_);
  // The wizard runs because the file is missing, then the status console finds the agent unclaimed.
  OnTerminal tty({"-config", config_, "-configure-status"});
  ASSERT_TRUE(tty.WaitFor("  Tarnwick Core URL [https://api.tarnwick.io]: ", 20s)) << tty.Screen();
  tty.Type("https://core.example:8443\n");
  ASSERT_TRUE(tty.WaitFor("  Job poll interval (seconds) [30]: ", 5s)) << tty.Screen();
  tty.Type("12\n");
  ASSERT_TRUE(tty.WaitFor("  Log level (info/debug/warn/error) [info]: ", 5s)) << tty.Screen();
  // Typed with a capital letter on purpose: the file below must have "warn" in lower case.
  tty.Type("Warn\n");
  // The setup itself succeeds. The 1 comes from the status console that runs after it and finds an
  // agent not yet claimed.
  EXPECT_EQ(tty.WaitExit(20s), 1) << tty.Screen();
  EXPECT_NE(tty.Screen().find("Configuration written to: " + config_), std::string::npos) << tty.Screen();
  EXPECT_NE(tty.Screen().find("configure: agent is not yet claimed"), std::string::npos) << tty.Screen();
  auto cfg = base::ReadFile(config_).value_or("");
  EXPECT_NE(cfg.find("core_url: \"https://core.example:8443\""), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("poll_interval_seconds: 12\n"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("log_level: \"warn\""), std::string::npos) << cfg;
  EXPECT_EQ(modeOf(config_), 0600);
  // The wizard also writes a credential file of exactly 547 bytes, so a change to that text has to
  // change this number too.
  EXPECT_EQ(base::ReadFile(dir_ + "/etc/auth.yaml").value_or("").size(), 547u);
}

TEST_F(AgentE2E, CredentialConsoleOnTerminal) {
  writeClaimedConfig(tokenExpiringIn(std::chrono::hours(24 * 30), kID), /*with_cert=*/false);
  // Replaces the empty list from SetUp. With one router the console asks its questions once.
  core_->Respond("GET", "/api/v1/agents/" + kID + "/routers",
                 {.status = 200, .body = R"([{"id":"r1","name":"edge-1","management_ip":"192.0.2.1","platform":"junos"}])"});
  OnTerminal tty({"-config", config_, "-configure"});
  ASSERT_TRUE(tty.WaitFor("Configure router credentials now? [Y/n]: ", 20s)) << tty.Screen();
  // An empty line takes the default, which is the capital Y in the prompt.
  tty.Type("\n");
  ASSERT_TRUE(tty.WaitFor("  Auth method (password/ssh-key) [password]: ", 5s)) << tty.Screen();
  tty.Type("password\n");
  ASSERT_TRUE(tty.WaitFor("  Username [admin]: ", 5s)) << tty.Screen();
  // Differs from the suggested "admin", so the saved name can't be the default by accident.
  tty.Type("alice\n");
  ASSERT_TRUE(tty.WaitFor("  Password: ", 5s)) << tty.Screen();
  ASSERT_TRUE(tty.WaitEchoOff(5s)) << "the password is read without echo";
  tty.Type("Tr0ub4dor&3\n");
  EXPECT_EQ(tty.WaitExit(20s), 0) << tty.Screen();
  EXPECT_NE(tty.Screen().find("✓ Auth file written: " + dir_ + "/etc/auth.yaml"), std::string::npos) << tty.Screen();
  // The counterpart of the wait for echo to go off: no part of the password may have reached the
  // screen, from the terminal or from the agent.
  EXPECT_EQ(tty.Screen().find("Tr0ub4dor"), std::string::npos) << tty.Screen();
  // Read with the agent's own loader, which shows that the file the console wrote can be used as
  // it is.
  auto file = auth::Load(dir_ + "/etc/auth.yaml");
  ASSERT_TRUE(file.has_value());
  // Has to stop the test on failure, because the lines below index the first entry.
  ASSERT_EQ(file->routers.size(), 1u);
  EXPECT_EQ(file->routers[0].username, "alice");
  EXPECT_EQ(file->routers[0].password, "Tr0ub4dor&3");
  EXPECT_EQ(modeOf(dir_ + "/etc/auth.yaml"), 0600);
}

// Slow: the first heartbeat comes a minute after start.
TEST_F(AgentE2E, FirstHeartbeat) {
  writeClaimedConfig(tokenExpiringIn(std::chrono::hours(24 * 30), kID), /*with_cert=*/false);
  // The IDs are deliberately out of alphabetical order: the heartbeat is expected to list them as
  // the file does.
  ASSERT_TRUE(base::WriteFile(dir_ + "/etc/auth.yaml", "routers:\n  - router_id: r-9\n  - router_id: r-2\n", 0600).ok());
  auto started = std::chrono::system_clock::now();
  auto agent = start();
  // Other events may be posted to the same path, so the body is searched for the type as well. The
  // 90 seconds leave half a minute beyond the expected time.
  auto beat = core_->WaitForRequest(
      [](auto& r) { return r.path == "/api/v1/agent/events" && r.body.find("\"agent.heartbeat\"") != std::string::npos; },
      90s);
  ASSERT_TRUE(beat.has_value()) << dump(*agent);
  // The clock was read before the agent started, so a full minute should have passed; 59 leaves a
  // second of slack.
  EXPECT_GE(std::chrono::system_clock::now() - started, 59s);
  EXPECT_FALSE(beat->Header("X-Heartbeat-Nonce").has_value());
  EXPECT_TRUE(beat->Header("Authorization").value_or("").starts_with("Bearer ey"));
  json env = json::parse(beat->body);
  EXPECT_EQ(env["agent_id"], kID);
  EXPECT_EQ(env["schema_version"], 1);
  EXPECT_EQ(env["type"], "agent.heartbeat");
  const json& p = env["payload"];
  // Two plain strings make a JSON array here, and arrays compare in order, so a changed order
  // fails too.
  EXPECT_EQ(p["capabilities"], json({"deploy", "collect_state"}));
  EXPECT_EQ(p["configured_router_ids"], json({"r-9", "r-2"}));
  // The same version that --version prints in the command line test.
  EXPECT_EQ(p["version"], "dev");
  EXPECT_TRUE(p["hostname"].is_string());
  // start() does set WEB_UI_BIND for this agent, and the payload must leave the field out all the
  // same.
  EXPECT_FALSE(p.contains("web_ui_bind"));
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->WaitExit(15s), 0) << dump(*agent);
}

}  // namespace
}  // namespace tarnwick::e2e
