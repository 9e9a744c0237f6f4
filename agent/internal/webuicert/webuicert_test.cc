#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/internal/base/files.h"
#include "agent/internal/webuicert/internal.h"
#include "agent/testing/fake_core.h"
#include "agent/testing/test_pki.h"

namespace tarnwick::webuicert {
namespace {

using namespace std::chrono_literals;

int modeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return static_cast<int>(st.st_mode & 0777);
}

class CertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = testing::TestPKI::Create();
    core_ = testing::FakeCore::Start(*pki_);
    auto c = client::CoreClient::NewWithoutClientCert(core_->url(), "agent-token", pki_->ca_file());
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    client_ = *c;
    state_ = pki_->dir() + "/state";
    ASSERT_TRUE(base::MkdirAll(state_, 0700).ok());
  }
  // Core signs the request it gets, valid for `days`, answering `not_after` as given.
  void mintWith(int days, std::string not_after, bool other_key = false) {
    core_->Handle("POST", "/api/v1/agents/agent-1/web-ui-cert", [=, this](const testing::RecordedRequest& r) {
      auto body = nlohmann::json::parse(r.body);
      std::string pem = other_key ? pki_->IssueClient("other").cert_pem
                                  : pki_->SignCSR(body["csr_pem"].get<std::string>(),
                                                  {.not_after = std::chrono::hours(24 * days)});
      return testing::ScriptedResponse{
          .body = nlohmann::json{{"cert_pem", pem}, {"ca_bundle", pki_->ca().cert_pem}, {"serial", "1"},
                                 {"not_after", not_after}}.dump()};
    });
  }
  std::unique_ptr<CertManager> make(base::TimeSource& clock = base::RealTime()) {
    return std::make_unique<CertManager>(state_, "agent-1", client_, base::Logger(sink_), clock);
  }

  std::unique_ptr<testing::TestPKI> pki_;
  std::unique_ptr<testing::FakeCore> core_;
  std::shared_ptr<client::CoreClient> client_;
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  std::string state_;
};

TEST_F(CertTest, MintStoresFilesAndTakesTheExpiryFromTheCertificate) {
  mintWith(90, "not a time");
  auto m = make();
  EXPECT_FALSE(m->HasCert());
  ASSERT_TRUE(m->mintOnce(base::Context::Background(), [] { return std::vector<std::string>{"10.0.0.5"}; }).ok());
  EXPECT_TRUE(m->HasCert()) << "an unreadable not_after does not leave the certificate unused";
  auto left = m->Current()->not_after - std::chrono::system_clock::now();
  EXPECT_GT(left, std::chrono::hours(24 * 89));
  std::string dir = state_ + "/web-ui-cert";
  EXPECT_EQ(modeOf(dir), 0700);
  EXPECT_EQ(modeOf(dir + "/tls.key"), 0600);
  EXPECT_EQ(modeOf(dir + "/tls.crt"), 0644);
  EXPECT_EQ(modeOf(dir + "/chain.pem"), 0644);
  EXPECT_THAT(*base::ReadFile(dir + "/tls.key"), ::testing::StartsWith("-----BEGIN PRIVATE KEY-----"));
  EXPECT_NE(m->TLSConfig(), nullptr);
  auto wait = m->nextDelay(30s);
  EXPECT_GT(wait, std::chrono::hours(24 * 88)) << "renewed a day before expiry";
  EXPECT_LT(wait, std::chrono::hours(24 * 89));

  auto again = make();
  EXPECT_TRUE(again->HasCert()) << "loaded from disk at start";
  auto rec = sink_->Records().back();
  EXPECT_EQ(rec["msg"], "web-ui TLS cert minted");
  EXPECT_EQ(rec["sans"], nlohmann::ordered_json({"10.0.0.5"}));
}

TEST_F(CertTest, ACertificateForAnotherKeyChangesNothing) {
  mintWith(90, "2030-01-01T00:00:00Z");
  auto m = make();
  ASSERT_TRUE(m->mintOnce(base::Context::Background(), {}).ok());
  auto before = m->Current();
  std::string crt = *base::ReadFile(state_ + "/web-ui-cert/tls.crt");
  mintWith(90, "2030-01-01T00:00:00Z", /*other_key=*/true);
  auto err = m->mintOnce(base::Context::Background(), {});
  EXPECT_EQ(err.Message(), "save + activate cert: tls: private key does not match public key");
  EXPECT_EQ(m->Current(), before);
  EXPECT_EQ(*base::ReadFile(state_ + "/web-ui-cert/tls.crt"), crt) << "the files keep the working pair";
}

TEST_F(CertTest, RequestNamesAddressesAndHosts) {
  transport::PKeyPtr key(EVP_EC_gen("P-256"));
  auto pem = buildCSR(key.get(), "agent-1", {"192.168.1.5", "fd00::1", "agent.lan", "x,DNS:evil.example"});
  ASSERT_TRUE(pem) << pem.error().Message();
  auto bio = transport::MemBIO(*pem);
  std::unique_ptr<X509_REQ, transport::OpenSSLFree<X509_REQ_free>> req(
      PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(req);
  char cn[128] = {};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "tarnwick-agent-agent-1");
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  std::vector<std::string> names;
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    auto* gens = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(sk_X509_EXTENSION_value(exts, i)));
    for (int j = 0; gens && j < sk_GENERAL_NAME_num(gens); ++j) {
      GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, j);
      names.push_back(g->type == GEN_IPADD ? fmt::format("IP/{}", ASN1_STRING_length(g->d.iPAddress))
                                           : "DNS/" + std::string(reinterpret_cast<const char*>(
                                                                      ASN1_STRING_get0_data(g->d.dNSName))));
    }
    GENERAL_NAMES_free(gens);
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  EXPECT_THAT(names, ::testing::ElementsAre("IP/4", "IP/16", "DNS/agent.lan"));
}

TEST_F(CertTest, RetryScheduleBacksOffWhileNoCertificateIsHeld) {
  core_->Respond("POST", "/api/v1/agents/agent-1/web-ui-cert", {.status = 503, .body = "down"});
  base::FakeTime clock;
  auto m = make(clock);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread run([&, ctx = ctx] { m->Run(ctx, {}); });
  std::vector<int64_t> waits;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    auto recs = sink_->Records();
    if (!recs.empty() && recs.back().contains("next_attempt_in")) waits.push_back(recs.back()["next_attempt_in"]);
    clock.Advance(i == 0 ? 30s : std::chrono::seconds(30 << i));
    ASSERT_TRUE(core_->WaitForCount([](auto& r) { return r.method == "POST"; }, static_cast<size_t>(i + 2), 5s));
  }
  ASSERT_TRUE(clock.WaitForSleepers(1));
  waits.push_back(sink_->Records().back()["next_attempt_in"]);
  EXPECT_THAT(waits, ::testing::ElementsAre(60'000'000'000, 120'000'000'000, 240'000'000'000, 480'000'000'000));
  EXPECT_EQ(m->nextDelay(1h), 1h);
  cancel();
}

}  // namespace
}  // namespace tarnwick::webuicert
