#include "agent/internal/transport/http.h"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/testing/fake_core.h"
#include "agent/testing/test_pki.h"

namespace tarnwick::transport {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace tt = tarnwick::testing;

constexpr size_t kCap = 1 << 20;

std::shared_ptr<const TLSSettings> mustTLS(std::string_view cert, std::string_view key, std::string_view ca) {
  auto tls = BuildTLSSettings(cert, key, ca);
  EXPECT_TRUE(tls.has_value()) << tls.error().Message();
  return tls ? *tls : nullptr;
}

std::shared_ptr<HTTPClient> mustClient(HTTPClientOptions o) {
  auto c = HTTPClient::New(std::move(o));
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return c ? *c : nullptr;
}

base::Result<HTTPResponse> get(HTTPClient& c, const std::string& url) {
  return c.Do(base::Context::Background(), HTTPRequest{.method = "GET", .url = url}, kCap);
}

template <class T>
std::string errText(const base::Result<T>& r) {
  return r ? "<ok>" : r.error().Message();
}

// A plain-HTTP peer on 127.0.0.1 that takes one connection, keeps the request bytes as they came
// and writes a scripted reply: for checks on the wire form that a full server would hide.
class RawPeer {
 public:
  explicit RawPeer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "raw peer: cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }
  ~RawPeer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  // The request bytes; call after the client returned.
  std::string Received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[4096];
    size_t want = std::string::npos;
    while (want == std::string::npos || received_.size() < want) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 5000) != 1) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      received_.append(buf, static_cast<size_t>(n));
      size_t end = received_.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        size_t body = 0;
        if (size_t cl = received_.find("Content-Length: "); cl != std::string::npos && cl < end) {
          body = std::stoul(received_.substr(cl + 16));
        }
        want = end + 4 + body;
      }
    }
    for (size_t off = 0; off < reply_.size();) {
      ssize_t n = ::send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::string reply_;
  std::string received_;
  std::jthread thread_;
};

TEST(HTTPWireTest, RequestAndReplyOnTheWire) {
  RawPeer peer(
      "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
      "HTTP/1.1 200 OK\r\nX-Folded: one\r\n two\r\nX-Heartbeat-Nonce: n-2\r\nContent-Length: 2\r\n\r\nok");
  auto client = mustClient({});
  HTTPRequest req{.method = "POST", .url = peer.url("/p?x=1"), .body = "abc"};
  req.headers = {{"X-Empty", ""}, {"Content-Type", "application/json"}};
  auto resp = client->Do(base::Context::Background(), req, kCap);
  std::string wire = peer.Received();
  ASSERT_TRUE(resp.has_value()) << errText(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "ok");
  EXPECT_EQ(resp->Header("X-Interim"), nullptr);
  ASSERT_NE(resp->Header("X-Folded"), nullptr);
  EXPECT_EQ(*resp->Header("X-Folded"), "one two");

  EXPECT_THAT(wire, StartsWith("POST /p?x=1 HTTP/1.1\r\n"));
  EXPECT_THAT(wire, HasSubstr("\r\nX-Empty:"));
  EXPECT_THAT(wire, HasSubstr("\r\nContent-Length: 3\r\n"));
  EXPECT_THAT(wire, ::testing::EndsWith("\r\n\r\nabc"));
  EXPECT_THAT(wire, ::testing::Not(HasSubstr("Expect:")));
  EXPECT_THAT(wire, ::testing::Not(HasSubstr("Authorization")));
}

TEST(HTTPWireTest, PostWithoutContentTypeIsNotLabelledAsAForm) {
  RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto client = mustClient({});
  HTTPRequest req{.method = "POST", .url = peer.url("/refresh")};
  auto resp = client->Do(base::Context::Background(), req, kCap);
  ASSERT_TRUE(resp.has_value()) << errText(resp);
  std::string wire = peer.Received();
  EXPECT_THAT(wire, StartsWith("POST /refresh HTTP/1.1\r\n"));
  EXPECT_THAT(wire, ::testing::Not(HasSubstr("Content-Type")));
  EXPECT_THAT(wire, HasSubstr("\r\nContent-Length: 0\r\n"));
}

TEST(HTTPWireTest, HeaderBlockIsBounded) {
  std::string reply = "HTTP/1.1 200 OK\r\n";
  const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  while (reply.size() < (1u << 20) + 4096) reply += line;
  reply += "Content-Length: 0\r\n\r\n";
  RawPeer peer(reply);
  auto client = mustClient({});
  auto resp = get(*client, peer.url("/h"));
  peer.Received();
  EXPECT_THAT(errText(resp), StartsWith("Get \"" + peer.url("/h") + "\": "));
  EXPECT_THAT(errText(resp), HasSubstr("response headers"));
}

class HTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = tt::TestPKI::Create();
    core_ = tt::FakeCore::Start(*pki_, {.client_certs = tt::ClientCertMode::kOptional});
    core_->Respond("GET", "/ok", {.status = 200, .body = "fine"});
  }
  std::unique_ptr<tt::TestPKI> pki_;
  std::unique_ptr<tt::FakeCore> core_;
};

// The test CA is trusted only through the bundle; the "system" roots (here a second CA named by
// SSL_CERT_FILE) stay trusted when a bundle is added.
TEST(HTTPTrustTest, BundleAddsToSystemRoots) {
  auto bundle_pki = tt::TestPKI::Create("Bundle CA");
  auto system_pki = tt::TestPKI::Create("System CA");
  auto bundle_core = tt::FakeCore::Start(*bundle_pki);
  auto system_core = tt::FakeCore::Start(*system_pki);
  bundle_core->Respond("GET", "/ok", {.body = "bundle"});
  system_core->Respond("GET", "/ok", {.body = "system"});
  std::string junk = bundle_pki->WriteFile("junk.pem", "no certificates in here\n-----BEGIN NOTHING-----\n");
  std::string mixed = bundle_pki->WriteFile(
      "mixed.pem", "# comment\n" + bundle_pki->server().key_pem + "garbage\n" +
                       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + bundle_pki->ca().cert_pem);

  ASSERT_EQ(::setenv("SSL_CERT_FILE", system_pki->ca_file().c_str(), 1), 0);
  struct Case {
    const char* name;
    std::string ca_file;
    tt::FakeCore* core;
    bool ok;
  };
  const Case cases[] = {
      {"bundle trusts its CA", bundle_pki->ca_file(), bundle_core.get(), true},
      {"bundle keeps system roots", bundle_pki->ca_file(), system_core.get(), true},
      {"certificates found among other text", mixed, bundle_core.get(), true},
      {"no bundle: system roots only", "", bundle_core.get(), false},
      {"no bundle: system roots work", "", system_core.get(), true},
      {"missing bundle file: system roots", bundle_pki->dir() + "/absent.pem", bundle_core.get(), false},
      {"bundle without certificates: system roots", junk, bundle_core.get(), false},
      {"bundle without certificates keeps roots", junk, system_core.get(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = mustClient({.tls = mustTLS("", "", c.ca_file)});
    ASSERT_TRUE(client);
    auto resp = get(*client, c.core->url() + "/ok");
    if (c.ok) {
      ASSERT_TRUE(resp.has_value()) << errText(resp);
      EXPECT_EQ(resp->status, 200);
    } else {
      EXPECT_THAT(errText(resp), StartsWith("Get \"" + c.core->url() + "/ok\": "));
      EXPECT_THAT(errText(resp), HasSubstr("certificate"));
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}

// The PEM form holds the same certificates as the store: the system file's, then the bundle's.
TEST(HTTPTrustTest, TrustRootsAsPEMText) {
  auto bundle_pki = tt::TestPKI::Create("Bundle CA");
  auto system_pki = tt::TestPKI::Create("System CA");
  std::string junk = bundle_pki->WriteFile("junk.pem", "no certificates in here\n");
  std::string empty = system_pki->WriteFile("empty.pem", "");
  std::string two = system_pki->WriteFile("two.pem", "# roots\n" + system_pki->ca().cert_pem + bundle_pki->server().key_pem);

  struct Case {
    const char* name;
    std::string system_file;
    std::string ca_file;
    std::string want;  // empty: the error below
  };
  const Case cases[] = {
      {"system and bundle", two, bundle_pki->ca_file(), system_pki->ca().cert_pem + bundle_pki->ca().cert_pem},
      {"no bundle", two, "", system_pki->ca().cert_pem},
      {"missing bundle", two, bundle_pki->dir() + "/absent.pem", system_pki->ca().cert_pem},
      {"bundle without certificates", two, junk, system_pki->ca().cert_pem},
      {"no system roots", empty, bundle_pki->ca_file(), bundle_pki->ca().cert_pem},
      {"nothing at all", empty, junk, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::setenv("SSL_CERT_FILE", c.system_file.c_str(), 1), 0);
    auto pem = TrustRootsPEM(c.ca_file);
    if (c.want.empty()) {
      EXPECT_EQ(errText(pem), "no trust roots found");
    } else {
      ASSERT_TRUE(pem.has_value()) << errText(pem);
      EXPECT_EQ(*pem, c.want);
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(HTTPTest, ServerNameIsVerified) {
  tt::CertOptions o{.server_auth = true, .client_auth = false, .dns_names = {"core.example.net"}};
  tt::CertPair other = pki_->Issue("other-server", o);
  auto wrong = tt::FakeCore::Start(*pki_, {.cert_file = other.cert_file, .key_file = other.key_file});
  auto client = mustClient({.tls = mustTLS("", "", pki_->ca_file())});

  auto bad = get(*client, wrong->url() + "/ok");
  EXPECT_THAT(errText(bad), StartsWith("Get \"" + wrong->url() + "/ok\": "));
  EXPECT_THAT(errText(bad), HasSubstr("127.0.0.1"));
  EXPECT_EQ(wrong->RequestCount(), 0u);

  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    std::string url = fmt::format("https://{}:{}/ok", host, core_->port());
    auto ok = get(*client, url);
    ASSERT_TRUE(ok.has_value()) << errText(ok);
    EXPECT_EQ(ok->body, "fine");
  }
}

TEST_F(HTTPTest, PresentsClientCertificateOnlyWhenConfigured) {
  tt::CertPair rsa = pki_->IssueClient("agent-rsa", tt::KeyType::kRSA2048);
  tt::CertPair ec = pki_->IssueClient("agent-ec");
  struct Case {
    const char* name;
    std::string cert, key;
    bool presented;
    std::string cn;
  };
  const Case cases[] = {
      {"P-256 pair", ec.cert_file, ec.key_file, true, "agent-ec"},
      {"RSA pair", rsa.cert_file, rsa.key_file, true, "agent-rsa"},
      {"no pair", "", "", false, ""},
      {"certificate file missing: no pair", pki_->dir() + "/absent.crt", ec.key_file, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core_->ClearRequests();
    auto tls = mustTLS(c.cert, c.key, pki_->ca_file());
    ASSERT_TRUE(tls);
    EXPECT_EQ(tls->HasClientCert(), c.presented);
    auto client = mustClient({.tls = tls});
    auto resp = get(*client, core_->url() + "/ok");
    ASSERT_TRUE(resp.has_value()) << errText(resp);
    auto reqs = core_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].has_client_cert, c.presented);
    EXPECT_EQ(reqs[0].client_cert_cn, c.cn);
  }
  auto strict = tt::FakeCore::Start(*pki_, {.client_certs = tt::ClientCertMode::kRequired});
  auto anonymous = mustClient({.tls = mustTLS("", "", pki_->ca_file())});
  EXPECT_THAT(errText(get(*anonymous, strict->url() + "/ok")), StartsWith("Get \"" + strict->url() + "/ok\": "));
  EXPECT_EQ(strict->RequestCount(), 0u);
}

// A pair made from a certificate request signed by the test CA, as an enrolment would get it.
TEST_F(HTTPTest, PairFromSignedRequest) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_NE(key, nullptr);
  X509_REQ* req = X509_REQ_new();
  X509_NAME* name = X509_REQ_get_subject_name(req);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("agent-csr"), -1, -1, 0);
  X509_REQ_set_pubkey(req, key);
  ASSERT_GT(X509_REQ_sign(req, key, EVP_sha256()), 0);
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  std::string csr = pem([&](BIO* b) { PEM_write_bio_X509_REQ(b, req); });
  std::string key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_REQ_free(req);
  EVP_PKEY_free(key);

  tt::CertPair pair{.cert_pem = pki_->SignCSR(csr, {}), .key_pem = key_pem};
  std::string cert_file = pki_->dir() + "/enrolled.crt", key_file = pki_->dir() + "/enrolled.key";
  tt::TestPKI::WritePair(pair, cert_file, key_file);
  auto client = mustClient({.tls = mustTLS(cert_file, key_file, pki_->ca_file())});
  ASSERT_TRUE(get(*client, core_->url() + "/ok").has_value());
  auto reqs = core_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].client_cert_cn, "agent-csr");
}

TEST_F(HTTPTest, RenewedPairUsedAfterClosingIdleConnections) {
  tt::CertPair old_pair = pki_->IssueClient("agent-old");
  auto client = mustClient({.tls = mustTLS(old_pair.cert_file, old_pair.key_file, pki_->ca_file())});

  ASSERT_TRUE(get(*client, core_->url() + "/ok").has_value());
  tt::CertPair renewed = pki_->IssueClient("agent-new");
  tt::TestPKI::WritePair(renewed, old_pair.cert_file, old_pair.key_file);

  // The kept-alive connection still carries the old identity...
  ASSERT_TRUE(get(*client, core_->url() + "/ok").has_value());
  client->CloseIdleConnections();
  // ...and the next connection presents the pair now on disk.
  auto third = get(*client, core_->url() + "/ok");
  ASSERT_TRUE(third.has_value()) << errText(third);

  auto reqs = core_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].client_cert_cn, "agent-old");
  EXPECT_EQ(reqs[1].client_cert_cn, "agent-old");
  EXPECT_EQ(reqs[1].remote_port, reqs[0].remote_port) << "connection not reused";
  EXPECT_EQ(reqs[2].client_cert_cn, "agent-new");
  EXPECT_EQ(reqs[2].client_cert_sha256, renewed.fingerprint_sha256);
  EXPECT_NE(reqs[2].remote_port, reqs[1].remote_port);

  // A connection the server closed is replaced by a full handshake, not a resumed session that
  // would keep the previous identity.
  core_->Respond("GET", "/close", {.body = "bye", .headers = {{"Connection", "close"}}});
  ASSERT_TRUE(get(*client, core_->url() + "/close").has_value());
  tt::TestPKI::WritePair(pki_->IssueClient("agent-third"), old_pair.cert_file, old_pair.key_file);
  ASSERT_TRUE(get(*client, core_->url() + "/ok").has_value());
  reqs = core_->Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[3].client_cert_cn, "agent-new");
  EXPECT_EQ(reqs[4].client_cert_cn, "agent-third");
}

TEST_F(HTTPTest, PairThatCannotBeLoadedFailsTheHandshake) {
  struct Case {
    const char* name;
    std::function<void(const tt::CertPair&)> spoil;
    std::string want;  // after the request prefix
  };
  const Case cases[] = {
      {"key removed", [](const tt::CertPair& p) { std::filesystem::remove(p.key_file); },
       "open {key}: no such file or directory"},
      {"key replaced by another", [&](const tt::CertPair& p) {
         tt::TestPKI::WritePair(pki_->IssueMismatchedClient("stray"), p.cert_file, p.key_file);
       }, "tls: private key does not match public key"},
      {"certificate emptied", [](const tt::CertPair& p) { tt::TestPKI::WritePair({.key_pem = p.key_pem}, p.cert_file, p.key_file); },
       "tls: failed to find any PEM data in certificate input"},
  };
  auto quiet = tt::FakeCore::Start(*pki_);  // asks for no certificate
  quiet->Respond("GET", "/ok", {.body = "fine"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core_->ClearRequests();
    tt::CertPair pair = pki_->IssueClient("agent");
    auto client = mustClient({.tls = mustTLS(pair.cert_file, pair.key_file, pki_->ca_file())});
    c.spoil(pair);
    auto resp = get(*client, core_->url() + "/ok");
    std::string want = c.want;
    if (auto pos = want.find("{key}"); pos != std::string::npos) want.replace(pos, 5, pair.key_file);
    EXPECT_EQ(errText(resp), "Get \"" + core_->url() + "/ok\": " + want);
    EXPECT_EQ(core_->RequestCount(), 0u);
    // Files are read only when a server asks for a certificate.
    auto fine = get(*client, quiet->url() + "/ok");
    EXPECT_TRUE(fine.has_value()) << errText(fine);
  }
}

TEST_F(HTTPTest, BuildTLSSettingsErrors) {
  tt::CertPair good = pki_->IssueClient("agent");
  tt::CertPair mismatched = pki_->IssueMismatchedClient("agent-mismatched");
  std::string not_pem = pki_->WriteFile("key.txt", "not a key\n");
  std::string bad_key = pki_->WriteFile(
      "bad.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  std::string absent = pki_->dir() + "/absent";
  struct Case {
    const char* name;
    std::string cert, key, ca;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {"good pair and bundle", good.cert_file, good.key_file, pki_->ca_file(), ""},
      {"mismatched pair", mismatched.cert_file, mismatched.key_file, "",
       "loading client cert: tls: private key does not match public key"},
      {"key file missing", good.cert_file, absent, "",
       "loading client cert: open " + absent + ": no such file or directory"},
      {"key not PEM", good.cert_file, not_pem, "", "loading client cert: tls: failed to find any PEM data in key input"},
      {"key PEM that does not parse", good.cert_file, bad_key, "", "loading client cert: tls: failed to parse private key"},
      {"key path empty: no pair", good.cert_file, "", "", ""},
      {"CA file is a folder", "", "", pki_->dir(), "reading CA file: read " + pki_->dir() + ": is a directory"},
      {"CA file missing", "", "", absent, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tls = BuildTLSSettings(c.cert, c.key, c.ca);
    if (c.want.empty()) {
      EXPECT_TRUE(tls.has_value()) << tls.error().Message();
    } else {
      ASSERT_FALSE(tls.has_value());
      EXPECT_EQ(tls.error().Message(), c.want);
    }
  }
  EXPECT_THAT(CheckKeyPair(mismatched.cert_file, mismatched.key_file).Message(),
              HasSubstr("private key does not match public key"));
}

TEST_F(HTTPTest, CancellationStopsTransferInFlight) {
  core_->Respond("GET", "/slow", {.body = "late", .delay = 20s});
  auto client = mustClient({.tls = mustTLS("", "", pki_->ca_file())});
  struct Case {
    const char* name;
    bool deadline;
    std::string want;
  };
  const Case cases[] = {
      {"cancelled", false, "context canceled"},
      {"deadline", true, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core_->ClearRequests();
    auto [ctx, cancel] = c.deadline ? base::WithTimeout(base::Context::Background(), 500ms)
                                    : base::WithCancel(base::Context::Background());
    std::jthread canceller([&, cancel = cancel] {
      if (core_->WaitForRequest([](const tt::RecordedRequest& r) { return r.path == "/slow"; }, 10s) && !c.deadline) {
        cancel();
      }
    });
    auto start = base::Clock::now();
    auto resp = client->Do(ctx, {.url = core_->url() + "/slow"}, kCap);
    auto took = base::Clock::now() - start;
    canceller.join();
    EXPECT_EQ(errText(resp), "Get \"" + core_->url() + "/slow\": " + c.want);
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(c.deadline ? base::IsDeadlineExceeded(resp.error()) : base::IsCanceled(resp.error()));
    EXPECT_LT(took, 1s);
    cancel();
  }
  // A context shorter than the client's own limit wins.
  auto patient = mustClient({.tls = mustTLS("", "", pki_->ca_file()), .timeout = 10s});
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
    auto start = base::Clock::now();
    auto resp = patient->Do(ctx, {.url = core_->url() + "/slow"}, kCap);
    EXPECT_LT(base::Clock::now() - start, 800ms);
    EXPECT_EQ(errText(resp), "Get \"" + core_->url() + "/slow\": context deadline exceeded");
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(base::IsDeadlineExceeded(resp.error()));
    cancel();
  }
  // The client's own limit reads as curl's timeout, not as the context's.
  auto limited = mustClient({.tls = mustTLS("", "", pki_->ca_file()), .timeout = 300ms});
  auto start = base::Clock::now();
  auto resp = limited->Do(base::Context::Background(), {.url = core_->url() + "/slow"}, kCap);
  EXPECT_LT(base::Clock::now() - start, 2s);
  EXPECT_THAT(errText(resp), HasSubstr("timed out"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_FALSE(base::IsDeadlineExceeded(resp.error()));
}

TEST_F(HTTPTest, BodyIsCutAtTheCap) {
  auto client = mustClient({.tls = mustTLS("", "", pki_->ca_file())});
  std::string big(3 << 20, 'x');
  big[0] = 'a';
  core_->Respond("GET", "/ten", {.body = "0123456789"});
  core_->Respond("GET", "/big", {.body = big});
  struct Case {
    const char* name;
    const char* path;
    size_t cap;
    std::string body;
    bool truncated;
  };
  const Case cases[] = {
      {"exactly the cap", "/ten", 10, "0123456789", false},
      {"one past the cap", "/ten", 9, "012345678", true},
      {"nothing allowed", "/ten", 0, "", true},
      {"large reply", "/big", 5, "axxxx", true},
      {"large reply read whole", "/big", big.size(), big, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = client->Do(base::Context::Background(), {.url = core_->url() + c.path}, c.cap);
    ASSERT_TRUE(resp.has_value()) << errText(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body.size(), c.body.size());
    EXPECT_TRUE(resp->body == c.body);
    EXPECT_EQ(resp->truncated, c.truncated);
  }
}

TEST_F(HTTPTest, RequestsArriveAsSentAndRepliesComeBackWhole) {
  core_->HandleDefault([](const tt::RecordedRequest& r) {
    return tt::ScriptedResponse{.status = r.method == "DELETE" ? 204 : 201,
                                .body = r.method == "DELETE" ? "" : "echo:" + r.body,
                                .headers = {{"X-Heartbeat-Nonce", "n-1"}}};
  });
  auto client = mustClient({.tls = mustTLS("", "", pki_->ca_file())});
  struct Case {
    const char* method;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"POST", R"({"a":1})", 201},
      {"POST", "", 201},
      {"PUT", "put-body", 201},
      {"GET", "", 201},
      {"DELETE", "", 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + (" " + c.body));
    core_->ClearRequests();
    HTTPRequest req{.method = c.method, .url = core_->url() + "/api/v1/x%2Fy?q=1&r=a%20b", .body = c.body};
    req.headers = {{"Content-Type", "application/json"}};
    auto resp = client->Do(base::Context::Background(), req, kCap);
    ASSERT_TRUE(resp.has_value()) << errText(resp);
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.status == 204 ? "" : "echo:" + c.body);
    ASSERT_NE(resp->Header("x-heartbeat-nonce"), nullptr);
    EXPECT_EQ(*resp->Header("x-heartbeat-nonce"), "n-1");
    auto reqs = core_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].path, "/api/v1/x%2Fy");
    EXPECT_EQ(reqs[0].query, "q=1&r=a%20b");
    EXPECT_EQ(reqs[0].body, c.body);
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].Header("Expect"), std::nullopt);
    if (c.method != std::string("GET") && c.method != std::string("DELETE")) {
      EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST_F(HTTPTest, NoRedirectsAndNoHeaderLeaksBetweenRequests) {
  core_->Respond("GET", "/moved", {.status = 302, .headers = {{"Location", "/ok"}}});
  auto client = mustClient({.tls = mustTLS("", "", pki_->ca_file())});
  HTTPRequest with_token{.url = core_->url() + "/moved", .headers = {{"Authorization", "Bearer secret-token"}}};
  auto moved = client->Do(base::Context::Background(), with_token, kCap);
  ASSERT_TRUE(moved.has_value()) << errText(moved);
  EXPECT_EQ(moved->status, 302);
  ASSERT_NE(moved->Header("Location"), nullptr);

  auto plain = get(*client, core_->url() + "/ok");
  ASSERT_TRUE(plain.has_value()) << errText(plain);
  auto reqs = core_->Requests();
  ASSERT_EQ(reqs.size(), 2u) << "a redirect was followed";
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(reqs[1].Header("Authorization"), std::nullopt);
  EXPECT_EQ(reqs[1].remote_port, reqs[0].remote_port);
}

TEST(ResolveReference, Table) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"https://a.example/x/y?q=1", "https://b.example/z", "https://b.example/z"},
      {"https://a.example/x/y?q=1", "//b.example/z", "https://b.example/z"},
      {"https://a.example:8443/x/y", "/z?k", "https://a.example:8443/z?k"},
      {"https://a.example/x/y?q=/1", "z", "https://a.example/x/z"},
      {"https://a.example", "z", "https://a.example/z"},
      {"https://a.example?q", "z", "https://a.example/z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
    EXPECT_EQ(ResolveReference(c.base, c.ref), c.want);
  }
}

TEST_F(HTTPTest, RedirectsFollowedWhenAskedHTTPSOnlyAndBounded) {
  core_->Respond("POST", "/register", {.status = 302, .headers = {{"Location", "/registered"}}});
  core_->Respond("GET", "/registered", {.body = "as GET"});
  core_->Respond("POST", "/keep", {.status = 307, .headers = {{"Location", "/kept"}}});
  core_->Respond("POST", "/kept", {.body = "as POST"});
  core_->Respond("GET", "/plain", {.status = 301, .headers = {{"Location", "http://127.0.0.1:1/x"}}});
  core_->Respond("GET", "/loop", {.status = 302, .headers = {{"Location", "/loop"}}});
  core_->Respond("GET", "/nowhere", {.status = 302});
  auto client = mustClient({.tls = mustTLS("", "", pki_->ca_file())});
  const std::string u = core_->url();
  struct Case {
    const char* method;
    const char* path;
    std::string want;  // the final body, or the error
  };
  const Case cases[] = {
      {"POST", "/register", "as GET"},
      {"POST", "/keep", "as POST"},
      {"GET", "/plain", "Get \"" + u + "/plain\": redirect to \"http://127.0.0.1:1/x\" refused (HTTPS to HTTPS only)"},
      {"GET", "/loop", "Get \"" + u + "/loop\": stopped after 3 redirects"},
      {"GET", "/nowhere", "Get \"" + u + "/nowhere\": 302 response missing Location header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    core_->ClearRequests();
    const bool post = std::string_view(c.method) == "POST";
    HTTPRequest req{.method = c.method, .url = u + c.path, .headers = {}, .body = post ? "{}" : ""};
    if (post) req.headers.emplace_back("Content-Type", "application/json");
    auto resp = DoFollowingRedirects(*client, base::Context::Background(), req, kCap, 3);
    EXPECT_EQ(resp ? resp->body : errText(resp), c.want);
  }
  // The 307 repeated the body; the 302 did not.
  core_->ClearRequests();
  (void)DoFollowingRedirects(*client, base::Context::Background(),
                             {.method = "POST", .url = u + "/keep", .headers = {}, .body = "{\"a\":1}"}, kCap);
  auto reqs = core_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, "{\"a\":1}");
}

TEST_F(HTTPTest, MalformedRequestsAreRefusedBeforeSending) {
  auto client = mustClient({.tls = mustTLS("", "", pki_->ca_file())});
  const std::string url = core_->url() + "/ok";
  const std::string prefix = "Get \"" + url + "\": ";
  struct Case {
    const char* name;
    HTTPRequest req;
    std::string want;
  };
  const Case cases[] = {
      {"CR LF in a value", {.url = url, .headers = {{"X-A", "v\r\nX-Injected: 1"}}},
       prefix + "invalid header field value for \"X-A\""},
      {"LF in a value", {.url = url, .headers = {{"Authorization", "Bearer a\nb"}}},
       prefix + "invalid header field value for \"Authorization\""},
      {"NUL in a value", {.url = url, .headers = {{"X-A", std::string("a\0b", 3)}}},
       prefix + "invalid header field value for \"X-A\""},
      {"CR LF in a name", {.url = url, .headers = {{"X-A\r\nX-B", "v"}}},
       prefix + "invalid header field name \"X-A\\r\\nX-B\""},
      {"blank in a name", {.url = url, .headers = {{"X A", "v"}}}, prefix + "invalid header field name \"X A\""},
      {"empty name", {.url = url, .headers = {{"", "v"}}}, prefix + "invalid header field name \"\""},
      {"request line in the method", {.method = "GET /x HTTP/1.1\r\n", .url = url},
       "invalid method \"GET /x HTTP/1.1\\r\\n\""},
      {"CR LF in the URL", {.url = url + "\r\nX-Injected: 1"},
       "parse \"" + url + "\\r\\nX-Injected: 1\": invalid control character in URL"},
      {"blank in the URL", {.url = url + " HTTP/1.1"}, "parse \"" + url + " HTTP/1.1\": invalid character \" \" in URL"},
      {"other scheme", {.url = "file:///etc/passwd"}, "parse \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errText(client->Do(base::Context::Background(), c.req, kCap)), c.want);
  }
  EXPECT_EQ(core_->RequestCount(), 0u);
  EXPECT_EQ(ValidateURL("https://user:pw@core.example.net/x\n").Message(),
            "parse \"https://user:xxxxx@core.example.net/x\\n\": invalid control character in URL");
  EXPECT_TRUE(ValidateURL(url).ok());
}

TEST_F(HTTPTest, ProxyEnvironmentHonouredOnlyWhenAsked) {
  // A proxy that refuses connections: a client that uses it cannot reach Core.
  ASSERT_EQ(::setenv("https_proxy", "http://127.0.0.1:1", 1), 0);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto direct = mustClient({.tls = mustTLS("", "", pki_->ca_file())});
  auto proxied = mustClient({.tls = mustTLS("", "", pki_->ca_file()), .use_proxy_env = true});
  auto a = get(*direct, core_->url() + "/ok");
  auto b = get(*proxied, core_->url() + "/ok");
  ::unsetenv("https_proxy");
  EXPECT_TRUE(a.has_value()) << errText(a);
  EXPECT_THAT(errText(b), StartsWith("Get \"" + core_->url() + "/ok\": "));
  EXPECT_EQ(core_->RequestCount(), 1u);
}

TEST_F(HTTPTest, SharedByManyThreads) {
  core_->HandleDefault([](const tt::RecordedRequest& r) { return tt::ScriptedResponse{.body = r.path}; });
  tt::CertPair pair = pki_->IssueClient("agent");
  auto client = mustClient({.tls = mustTLS(pair.cert_file, pair.key_file, pki_->ca_file())});
  constexpr int kThreads = 8, kEach = 10;
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string path = fmt::format("/t{}/{}", t, i);
          auto resp = get(*client, core_->url() + path);
          if (resp && resp->body == path) ++good;
          if (i == kEach / 2) client->CloseIdleConnections();
        }
      });
    }
  }
  EXPECT_EQ(good.load(), kThreads * kEach);
  for (const auto& r : core_->Requests()) EXPECT_EQ(r.client_cert_cn, "agent");
}

// Raw TLS users (not through curl) get the same trust and client certificate.
TEST_F(HTTPTest, FakeCoreStopsPromptlyWithConnectionsKeptAlive) {
  auto client = mustClient({.tls = mustTLS("", "", pki_->ca_file())});
  ASSERT_TRUE(get(*client, core_->url() + "/ok").has_value());
  auto start = base::Clock::now();
  core_->Stop();
  EXPECT_LT(base::Clock::now() - start, 1s);
  EXPECT_THAT(errText(get(*client, core_->url() + "/ok")), StartsWith("Get \"" + core_->url() + "/ok\": "));
}

// A TLS connection to 127.0.0.1:`port` set up by ConfigureSSLContext, checking the name
// "127.0.0.1"; `ok` when the handshake and the peer check passed.
struct RawTLS {
  RawTLS(std::shared_ptr<const TLSSettings> tls, int port) {
    ctx = SSL_CTX_new(TLS_client_method());
    EXPECT_TRUE(ConfigureSSLContext(ctx, std::move(tls)).ok());
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "127.0.0.1");
    ok = SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
  }
  ~RawTLS() {
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    ERR_clear_error();
  }
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  bool ok = false;
};

TEST_F(HTTPTest, ConfigureSSLContextForRawConnections) {
  tt::CertPair pair = pki_->IssueClient("agent-raw");
  RawTLS conn(mustTLS(pair.cert_file, pair.key_file, pki_->ca_file()), core_->port());
  ASSERT_TRUE(conn.ok);
  std::string req = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(SSL_write(conn.ssl, req.data(), static_cast<int>(req.size())), static_cast<int>(req.size()));
  std::string reply;
  char buf[4096];
  for (int n; (n = SSL_read(conn.ssl, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200"));
  auto reqs = core_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].client_cert_cn, "agent-raw");
}

TEST_F(HTTPTest, EveryTLSPathRefusesAServerTheConfiguredCADidNotSign) {
  auto stranger_pki = tt::TestPKI::Create("Stranger CA");
  auto stranger = tt::FakeCore::Start(*stranger_pki);
  stranger->Respond("GET", "/ok", {.body = "fine"});
  auto tls = mustTLS("", "", pki_->ca_file());
  auto client = mustClient({.tls = tls});
  struct Case {
    const char* name;
    tt::FakeCore* server;
    bool trusted;
  };
  const Case cases[] = {{"signed by the configured CA", core_.get(), true}, {"signed by another CA", stranger.get(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RawTLS(tls, c.server->port()).ok, c.trusted) << "raw connection";
    auto resp = get(*client, c.server->url() + "/ok");
    EXPECT_EQ(resp.has_value(), c.trusted) << errText(resp);
  }
  EXPECT_EQ(stranger->RequestCount(), 0u);
}

}  // namespace
}  // namespace tarnwick::transport
