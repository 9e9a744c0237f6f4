#include "agent/cmd/agent/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agent/cmd/agent/test_support.h"
#include "agent/internal/base/files.h"
#include "agent/internal/config/config.h"
#include "agent/internal/transport/http.h"
#include "agent/testing/fake_core.h"
#include "agent/testing/test_pki.h"

namespace tarnwick::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Token;

std::string tokenExpiringIn(std::chrono::seconds d) {
  auto exp = std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() + d).time_since_epoch());
  return Token(R"({"sub":"agent","exp":)" + std::to_string(exp.count()) + "}");
}

TEST(TokenExpiryTest, Table) {
  struct Case {
    const char* name;
    std::string token;
    std::optional<int64_t> want;  // seconds since the epoch
  };
  const Case cases[] = {
      {"exp", Token(R"({"exp":1767225600})"), 1767225600},
      {"exp among others", Token(R"({"iat":1,"exp":1700000000,"sub":"x"})"), 1700000000},
      {"negative exp", Token(R"({"exp":-5})"), -5},
      {"exp zero", Token(R"({"exp":0})"), std::nullopt},
      {"no exp", Token(R"({"sub":"x"})"), std::nullopt},
      {"exp as text", Token(R"({"exp":"1700000000"})"), std::nullopt},
      {"exp as fraction", Token(R"({"exp":1.5e9})"), std::nullopt},
      {"payload not an object", Token("[1,2]"), std::nullopt},
      {"payload null", Token("null"), std::nullopt},
      {"payload not JSON", Token("exp=1"), std::nullopt},
      {"two parts", testsupport::Base64URL("{}") + "." + testsupport::Base64URL(R"({"exp":1700000000})"), std::nullopt},
      {"four parts", Token(R"({"exp":1700000000})") + ".x", std::nullopt},
      {"padded payload", "a." + testsupport::Base64URL(R"({"exp":1700000000})") + "==.s", std::nullopt},
      {"standard alphabet", "a.eyJleHAiOjE3MDAwMDAwMDB9+/.s", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = tokenExpiry(c.token);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(std::chrono::system_clock::to_time_t(*got), *c.want);
    }
  }
}

// A claimed agent's files in a folder of their own, and a fake Core that knows it.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = testing::TestPKI::Create();
    core_ = testing::FakeCore::Start(*pki_, {.client_certs = testing::ClientCertMode::kOptional});
    dir_ = fs::path(pki_->dir()) / "agent";
    fs::create_directories(dir_);
    cfg_.core_url = core_->url();
    cfg_.agent_id = "a1";
    cfg_.agent_token = tokenExpiringIn(std::chrono::hours(24 * 6));
    cfg_.cert_file = (dir_ / "pki" / "agent.crt").string();
    cfg_.key_file = (dir_ / "pki" / "agent.key").string();
    cfg_.ca_file = (dir_ / "pki" / "ca.crt").string();
    config_path_ = (dir_ / "config.yaml").string();
    core_->Respond("GET", "/api/v1/agents/a1/routers", {.status = 200, .body = "[]"});
  }

  void writeConfig() {
    auto text = config::Marshal(cfg_);
    ASSERT_TRUE(text.has_value());
    ASSERT_TRUE(base::WriteFile(config_path_, *text, 0600).ok());
  }

  std::shared_ptr<client::CoreClient> newClient(bool with_cert = false) {
    // The CA bundle of the test Core sits beside the agent's files from the start.
    fs::create_directories(dir_ / "pki");
    if (!fs::exists(cfg_.ca_file)) fs::copy_file(pki_->ca_file(), cfg_.ca_file);
    auto c = client::CoreClient::New(cfg_.core_url, cfg_.agent_token, with_cert ? cfg_.cert_file : "",
                                     with_cert ? cfg_.key_file : "", cfg_.ca_file);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return *c;
  }

  // The bearer token of the next request the client makes.
  std::string bearerOfNextRequest(client::CoreClient& c) {
    core_->ClearRequests();
    (void)c.GetAssignedRouters(base::Context::Background(), "a1");
    auto reqs = core_->Requests();
    return reqs.empty() ? "" : reqs.back().Header("Authorization").value_or("");
  }

  void answerCSR(std::function<testing::ScriptedResponse(const testing::RecordedRequest&)> h) {
    core_->Handle("POST", "/api/v1/agents/a1/csr", std::move(h));
  }
  // Core signs the request and sends its CA bundle.
  void signCSRs(std::string ca_bundle = "") {
    if (ca_bundle.empty()) ca_bundle = pki_->ca().cert_pem;
    answerCSR([this, ca_bundle](const testing::RecordedRequest& r) {
      auto body = nlohmann::json::parse(r.body);
      nlohmann::json reply = {{"agent_token", "ignored"},
                              {"cert_pem", pki_->SignCSR(body["csr_pem"].get<std::string>(), {})},
                              {"ca_bundle", ca_bundle}};
      return testing::ScriptedResponse{.status = 200, .body = reply.dump()};
    });
  }

  std::unique_ptr<testing::TestPKI> pki_;
  std::unique_ptr<testing::FakeCore> core_;
  fs::path dir_;
  config::Config cfg_;
  std::string config_path_;
  testsupport::Captured cap_;
};

TEST_F(IdentityTest, TokenChecks) {
  struct Case {
    const char* name;
    std::string token;
    testing::ScriptedResponse reply;
    std::vector<std::string> want_log;
    bool swapped;
  };
  const std::string fresh = R"({"agent_token":"NEW","expires_in_seconds":2592000,"api_base_url":""})";
  const Case cases[] = {
      {"8 days left", tokenExpiringIn(std::chrono::hours(24 * 8)), {}, {}, false},
      {"6 days left", tokenExpiringIn(std::chrono::hours(24 * 6)), {.status = 200, .body = fresh},
       {"INFO token-refresh: refreshing", "INFO token-refresh: succeeded"}, true},
      {"expired", tokenExpiringIn(-std::chrono::hours(1)), {.status = 200, .body = fresh},
       {"INFO token-refresh: refreshing", "INFO token-refresh: succeeded"}, true},
      {"legacy token", "opaque-legacy-token", {.status = 200, .body = fresh},
       {"INFO token-refresh: refreshing legacy token (no exp claim) → new exp-bearing shape",
        "INFO token-refresh: succeeded"},
       true},
      {"Core refuses", tokenExpiringIn(std::chrono::hours(1)), {.status = 401, .body = "revoked"},
       {"INFO token-refresh: refreshing", "WARN token-refresh: failed"}, false},
      {"Core sends no token", tokenExpiringIn(std::chrono::hours(1)), {.status = 200, .body = R"({"expires_in_seconds":5})"},
       {"INFO token-refresh: refreshing", "WARN token-refresh: failed"}, false},
      {"token with CR LF", tokenExpiringIn(std::chrono::hours(1)), {.status = 200, .body = R"({"agent_token":"NEW\r\nX: y"})"},
       {"INFO token-refresh: refreshing", "WARN token-refresh: failed"}, false},
      {"token with NUL", tokenExpiringIn(std::chrono::hours(1)), {.status = 200, .body = R"({"agent_token":"NEW\u0000"})"},
       {"INFO token-refresh: refreshing", "WARN token-refresh: failed"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.agent_token = c.token;
    writeConfig();
    core_->Respond("POST", "/api/v1/agents/a1/token/refresh", c.reply);
    core_->ClearRequests();
    testsupport::Captured cap;
    Record record(cfg_);
    auto core = newClient();
    checkAndRefresh(base::Context::Background(), record, config_path_, *core, cap.log, kTokenLeadTime,
                    std::chrono::system_clock::now());
    EXPECT_EQ(cap.Messages(), c.want_log);
    const std::string want = c.swapped ? "NEW" : c.token;
    EXPECT_EQ(record.AgentToken(), want);
    EXPECT_EQ(config::Load(config_path_)->agent_token, want);
    if (c.want_log.empty()) {
      EXPECT_EQ(core_->RequestCount(), 0u);
    }
    EXPECT_EQ(bearerOfNextRequest(*core), "Bearer " + want);
    if (c.swapped) {
      EXPECT_EQ(cap.Find("token-refresh: succeeded")["new_expiry_seconds"], 2592000);
    } else if (!c.want_log.empty()) {
      EXPECT_EQ(cap.Find("token-refresh: failed")["action"],
                "agent will retry next tick; if persistent, check that the agent's row hasn't been revoked or "
                "token_version mass-rotated");
    }
  }
}

TEST_F(IdentityTest, RefreshRequestCarriesTheOldToken) {
  cfg_.agent_token = "old-legacy";
  writeConfig();
  core_->Respond("POST", "/api/v1/agents/a1/token/refresh", {.status = 200, .body = R"({"agent_token":"NEW"})"});
  Record record(cfg_);
  auto core = newClient();
  checkAndRefresh(base::Context::Background(), record, config_path_, *core, cap_.log, kTokenLeadTime,
                  std::chrono::system_clock::now());
  auto req = core_->WaitForRequest([](auto& r) { return r.path == "/api/v1/agents/a1/token/refresh"; }, 1s);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->Header("Authorization"), "Bearer old-legacy");
}

TEST_F(IdentityTest, PersistFailureKeepsTheOldTokenEverywhere) {
  cfg_.agent_token = "old-legacy";
  core_->Respond("POST", "/api/v1/agents/a1/token/refresh", {.status = 200, .body = R"({"agent_token":"NEW"})"});
  Record record(cfg_);
  auto core = newClient();
  // The file cannot be read back for the rewrite: nothing may switch to the new token.
  checkAndRefresh(base::Context::Background(), record, (dir_ / "gone" / "config.yaml").string(), *core, cap_.log,
                  kTokenLeadTime, std::chrono::system_clock::now());
  auto line = cap_.Find("token-refresh: persisted-write failed; refusing to swap in-memory token to keep restart-safety");
  ASSERT_FALSE(line.is_null());
  EXPECT_EQ(line["level"], "ERROR");
  EXPECT_TRUE(line["err"].get<std::string>().starts_with("re-loading config to persist token: ")) << line["err"];
  EXPECT_EQ(line["action"], "agent retains the old token until next tick; investigate disk space + permissions on the config file");
  EXPECT_EQ(record.AgentToken(), "old-legacy");
  EXPECT_EQ(bearerOfNextRequest(*core), "Bearer old-legacy");
}

TEST_F(IdentityTest, RePoint) {
  struct Case {
    const char* name;
    std::string api_base_url;
    bool moved;
  };
  const Case cases[] = {
      {"plain http ignored", "http://eu.core.example", false},
      {"same URL ignored", "", false},  // filled with core_url below
      {"https persisted", "https://eu.core.example", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.agent_token = "legacy";
    writeConfig();
    std::string url = c.api_base_url.empty() ? cfg_.core_url : c.api_base_url;
    core_->Respond("POST", "/api/v1/agents/a1/token/refresh",
                   {.status = 200, .body = nlohmann::json{{"agent_token", "NEW"}, {"api_base_url", url}}.dump()});
    testsupport::Captured cap;
    Record record(cfg_);
    auto core = newClient();
    checkAndRefresh(base::Context::Background(), record, config_path_, *core, cap.log, kTokenLeadTime,
                    std::chrono::system_clock::now());
    auto file = config::Load(config_path_);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->agent_token, "NEW");
    EXPECT_EQ(file->core_url, c.moved ? url : cfg_.core_url);
    EXPECT_EQ(record.CoreURL(), c.moved ? url : cfg_.core_url);
    EXPECT_EQ(core->BaseURL(), cfg_.core_url) << "the client keeps its URL until the next start";
    auto line = cap.Find("re-point: persisted regional core_url (takes effect on restart)");
    EXPECT_EQ(line.is_null(), !c.moved);
    if (c.moved) {
      EXPECT_EQ(line["old_core_url"], cfg_.core_url);
      EXPECT_EQ(line["new_core_url"], url);
    }
  }
}

int modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(IdentityTest, EnrolmentStoresAMatchingPair) {
  signCSRs();
  Record record(cfg_);
  auto core = newClient();
  base::Error err = performPKIEnrollment(base::Context::Background(), record, *core, cap_.log);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(cap_.Messages(), (std::vector<std::string>{"INFO CSR generated", "INFO CA bundle saved",
                                                        "INFO PKI enrollment complete"}));
  EXPECT_EQ(modeOf((dir_ / "pki").string()), 0755);
  EXPECT_EQ(modeOf(cfg_.cert_file), 0644);
  EXPECT_EQ(modeOf(cfg_.key_file), 0600);
  EXPECT_EQ(modeOf(cfg_.ca_file), 0644);
  EXPECT_TRUE(transport::CheckKeyPair(cfg_.cert_file, cfg_.key_file).ok());
  EXPECT_TRUE(base::ReadFile(cfg_.key_file).value_or("").starts_with("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_EQ(base::ReadFile(cfg_.ca_file).value_or(""), pki_->ca().cert_pem);

  auto req = core_->WaitForRequest([](auto& r) { return r.path == "/api/v1/agents/a1/csr"; }, 1s);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->Header("Authorization"), "Bearer " + cfg_.agent_token);
  auto body = nlohmann::json::parse(req->body);
  EXPECT_EQ(body.size(), 1u);
  EXPECT_TRUE(body["csr_pem"].get<std::string>().starts_with("-----BEGIN CERTIFICATE REQUEST-----"));

  // A client built on the new pair presents it.
  auto mtls = newClient(/*with_cert=*/true);
  core_->ClearRequests();
  (void)mtls->GetAssignedRouters(base::Context::Background(), "a1");
  ASSERT_EQ(core_->Requests().size(), 1u);
  EXPECT_EQ(core_->Requests()[0].client_cert_cn, "tarnwick-agent-a1");
}

TEST_F(IdentityTest, FailedEnrolmentLeavesThePairAlone) {
  fs::create_directories(dir_ / "pki");
  testing::CertPair old = pki_->IssueClient("tarnwick-agent-a1");
  testing::TestPKI::WritePair(old, cfg_.cert_file, cfg_.key_file);
  struct Case {
    const char* name;
    std::function<testing::ScriptedResponse(const testing::RecordedRequest&)> reply;
    std::string want_err;
  };
  const Case cases[] = {
      {"Core fails", [](auto&) { return testing::ScriptedResponse{.status = 500, .body = "nope"}; },
       "submitting CSR to Core: CSR submission returned HTTP 500: nope"},
      {"no certificate", [](auto&) { return testing::ScriptedResponse{.status = 200, .body = R"({"ca_bundle":"x"})"}; },
       "Core returned no certificate (check STEP_CA_URL or cryptography library on server)"},
      {"certificate for another key",
       [this](auto&) {
         return testing::ScriptedResponse{.status = 200,
                                          .body = nlohmann::json{{"cert_pem", pki_->IssueClient("other").cert_pem}}.dump()};
       },
       "Core returned a certificate that does not belong to the new key: certificate is not for this key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answerCSR(c.reply);
    Record record(cfg_);
    auto core = newClient(/*with_cert=*/true);
    base::Error err = performPKIEnrollment(base::Context::Background(), record, *core, cap_.log);
    EXPECT_EQ(err.Message(), c.want_err);
    EXPECT_EQ(base::ReadFile(cfg_.cert_file).value_or(""), old.cert_pem);
    EXPECT_EQ(base::ReadFile(cfg_.key_file).value_or(""), old.key_pem);
  }
}

TEST_F(IdentityTest, KeyThatCannotBeStoredLeavesNoCertificate) {
  signCSRs();
  cfg_.key_file = (dir_ / "no-such-dir" / "agent.key").string();
  Record record(cfg_);
  auto core = newClient();
  base::Error err = performPKIEnrollment(base::Context::Background(), record, *core, cap_.log);
  EXPECT_TRUE(err.Message().starts_with("generating key and CSR: writing key file: ")) << err.Message();
  EXPECT_FALSE(fs::exists(cfg_.cert_file)) << "a certificate without its key is not stored";
  EXPECT_TRUE(cap_.Find("PKI enrollment complete").is_null());
}

TEST_F(IdentityTest, CABundleOnlyWithACAFile) {
  cfg_.ca_file.clear();
  signCSRs();
  Record record(cfg_);
  auto c = client::CoreClient::New(cfg_.core_url, cfg_.agent_token, "", "", pki_->ca_file());
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(performPKIEnrollment(base::Context::Background(), record, **c, cap_.log).ok());
  EXPECT_TRUE(cap_.Find("CA bundle saved").is_null());
  EXPECT_FALSE(fs::exists(dir_ / "pki" / "ca.crt"));
}

TEST_F(IdentityTest, ShortLivedCertificateIsNotPresented) {
  struct Case {
    const char* name;
    std::chrono::seconds left;
    bool presented;
  };
  constexpr Case kCases[] = {{"plenty left", std::chrono::hours(24), true}, {"two minutes left", 120s, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir_ / "pki");
    testing::CertPair cur = pki_->Issue("tarnwick-agent-a1", {.not_before = -std::chrono::hours(1), .not_after = c.left});
    testing::TestPKI::WritePair(cur, cfg_.cert_file, cfg_.key_file);
    signCSRs();
    core_->ClearRequests();
    testsupport::Captured cap;
    Record record(cfg_);
    auto core = newClient(/*with_cert=*/true);
    ASSERT_TRUE(performPKIEnrollment(base::Context::Background(), record, *core, cap.log).ok());
    auto req = core_->WaitForRequest([](auto& r) { return r.path == "/api/v1/agents/a1/csr"; }, 1s);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->has_client_cert, c.presented);
    EXPECT_EQ(req->Header("Authorization"), "Bearer " + cfg_.agent_token);
    EXPECT_EQ(cap.Find("existing cert is expired or about to expire — submitting CSR without presenting it").is_null(),
              c.presented);
  }
}

TEST_F(IdentityTest, RenewalCheck) {
  signCSRs();
  // No certificate on disk: only a warning, no request.
  {
    Record record(cfg_);
    auto core = newClient();
    checkCertRenewal(base::Context::Background(), record, *core, cap_.log);
    auto line = cap_.Find("cert-renewal: cannot load cert, skipping check");
    ASSERT_FALSE(line.is_null());
    EXPECT_EQ(line["path"], cfg_.cert_file);
    EXPECT_EQ(core_->RequestCount(), 0u);
  }
  // A certificate past two thirds of its life is renewed, and the next connection presents the
  // new one without a new client.
  testing::CertPair due = pki_->Issue("tarnwick-agent-old", {.not_before = -std::chrono::hours(70), .not_after = std::chrono::hours(20)});
  testing::TestPKI::WritePair(due, cfg_.cert_file, cfg_.key_file);
  Record record(cfg_);
  auto core = newClient(/*with_cert=*/true);
  core_->ClearRequests();
  (void)core->GetAssignedRouters(base::Context::Background(), "a1");
  EXPECT_EQ(core_->Requests().back().client_cert_cn, "tarnwick-agent-old");
  testsupport::Captured cap;
  checkCertRenewal(base::Context::Background(), record, *core, cap.log);
  EXPECT_FALSE(cap.Find("cert-renewal: due, submitting CSR").is_null());
  EXPECT_FALSE(cap.Find("cert-renewal: succeeded, idle connections closed for re-handshake").is_null());
  core_->ClearRequests();
  (void)core->GetAssignedRouters(base::Context::Background(), "a1");
  ASSERT_EQ(core_->Requests().size(), 1u);
  EXPECT_EQ(core_->Requests()[0].client_cert_cn, "tarnwick-agent-a1");

  // A fresh certificate is left alone.
  testsupport::Captured quiet;
  core_->ClearRequests();
  checkCertRenewal(base::Context::Background(), record, *core, quiet.log);
  EXPECT_TRUE(quiet.Messages().empty());
  EXPECT_EQ(core_->RequestCount(), 0u);
}

}  // namespace
}  // namespace tarnwick::cmd
