// The local web UI over HTTPS on loopback: /status and /api/status for 50 keep-alive clients at
// once (and one alone), each sending its next request as soon as the last reply arrived (p50 and p99 of the
// request times as counters, in microseconds); and the two token checks the agent makes, the
// RS256 sign-in token against Core's key set and the EdDSA tunnel capability, one core each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include "agent/internal/tunnel/verifier.h"
#include "agent/internal/webui/internal.h"
#include "agent/internal/webui/test_client.h"
#include "agent/testing/fake_core.h"
#include "agent/testing/jwt_signer.h"
#include "agent/testing/test_pki.h"

namespace webui = tarnwick::webui;
namespace tunnel = tarnwick::tunnel;
namespace testing = tarnwick::testing;
namespace base = tarnwick::base;
namespace client = tarnwick::client;
using nlohmann::json;

namespace {

constexpr int kRequestsPerClient = 200;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const testing::JWTSigner& ssoKey() {
  static const auto k = testing::JWTSigner::RSA("sso-1");
  return k;
}

const testing::JWTSigner& capabilityKey() {
  static const auto k = testing::JWTSigner::Ed25519("cap-1");
  return k;
}

struct Certs : webui::TLSCertProvider {
  std::shared_ptr<SSL_CTX> ctx;
  bool HasCert() const override { return true; }
  std::shared_ptr<ssl_ctx_st> TLSConfig() const override { return ctx; }
};

// A web UI with its HTTPS server up under Core's policy, a sign-in key set fetched and a session.
struct UI {
  std::unique_ptr<testing::TestPKI> pki = testing::TestPKI::Create();
  std::unique_ptr<testing::FakeCore> core = testing::FakeCore::Start(*pki);
  std::shared_ptr<Certs> certs = std::make_shared<Certs>();
  std::shared_ptr<webui::ManagerImpl> m;
  int port = webui::FreePort();
  std::string cookie;

  UI() {
    certs->ctx.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_use_certificate_file(certs->ctx.get(), pki->server().cert_file.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(certs->ctx.get(), pki->server().key_file.c_str(), SSL_FILETYPE_PEM);
    core->Respond("GET", "/api/v1/agents/agent-1/web-ui-policy",
                  {.body = json{{"mode", "on"}, {"bind", "127.0.0.1:" + std::to_string(port)},
                                {"allowed_hosts", json::array()}}
                               .dump()});
    core->Respond("GET", "/api/v1/agent-ui/jwks.json", {.body = json{{"keys", {ssoKey().JWK()}}}.dump()});
    core->Respond("GET", "/auth/jwks.json", {.body = json{{"keys", {capabilityKey().JWK()}}}.dump()});
    auto c = client::CoreClient::NewWithoutClientCert(core->url(), "agent-token", pki->ca_file());
    webui::ManagerConfig cfg{.agent_id = "agent-1", .agent_version = "1.2.3", .agent_runtime = "systemd",
                             .core_url = core->url(), .core = *c, .session_secret = "agent-token",
                             .logger = base::Logger(std::make_shared<base::MemorySink>())};
    cfg.tls_cert_provider = certs;
    m = std::make_shared<webui::ManagerImpl>(std::move(cfg), [] { return std::chrono::system_clock::now(); });
    m->tickPolicy(base::Context::Background());
    m->tickJWKS(base::Context::Background());
    int64_t now = unixNow();
    cookie = "tarnwick_session=" + m->signer()
                                       .Sign({.sub = "u-1", .name = "Ann <admin>", .role = "owner", .org_id = "org-9",
                                              .iat = now, .exp = now + 3600})
                                       .value();
  }
  ~UI() { m->stopServer(); }
};

// One keep-alive HTTPS client on a blocking socket.
class Client {
 public:
  Client(SSL_CTX* ctx, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    ok_ = ok_ && SSL_connect(ssl_) == 1;
  }
  ~Client() {
    SSL_free(ssl_);
    ::close(fd_);
  }
  // Sends `req` and reads one reply; its status, or 0 on a failure.
  int RoundTrip(const std::string& req) {
    if (!ok_ || SSL_write(ssl_, req.data(), static_cast<int>(req.size())) <= 0) return 0;
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = buf_.find("Content-Length: ");
        if (cl == std::string::npos || cl > end) return 0;
        size_t body = std::stoul(buf_.substr(cl + 16));
        if (buf_.size() >= end + 4 + body) {
          int status = std::stoi(buf_.substr(9, 3));
          buf_.erase(0, end + 4 + body);
          return status;
        }
      }
      char tmp[16384];
      int n = SSL_read(ssl_, tmp, sizeof tmp);
      if (n <= 0) return 0;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  std::string buf_;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
  return v[k];
}

void serve(benchmark::State& state, const char* path) {
  const int kClients = static_cast<int>(state.range(0));
  static UI* ui = new UI();  // kept for the process: servers restart badly between runs
  std::shared_ptr<SSL_CTX> cctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  const std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\nCookie: " + ui->cookie + "\r\n\r\n";
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(cctx.get(), ui->port));
    if (!clients.back()->ok() || clients.back()->RoundTrip(req) != 200) {
      state.SkipWithError("client could not connect or was refused");
      return;
    }
  }
  // The client threads live for the whole run and start each iteration together: a thread's start
  // is not timed, and no client runs alone while the others are still being spawned.
  std::vector<std::vector<double>> times(kClients);
  std::atomic<int> failed{0};
  std::atomic<bool> stop{false};
  std::barrier sync(kClients + 1);
  std::vector<std::jthread> running;
  for (int i = 0; i < kClients; ++i) {
    running.emplace_back([&, i] {
      times[i].reserve(kRequestsPerClient);
      for (;;) {
        sync.arrive_and_wait();  // start
        if (stop) return;
        times[i].clear();
        for (int r = 0; r < kRequestsPerClient && failed == 0; ++r) {
          auto t0 = std::chrono::steady_clock::now();
          if (clients[i]->RoundTrip(req) != 200) {
            failed++;
            break;
          }
          times[i].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        sync.arrive_and_wait();  // done
      }
    });
  }
  std::vector<double> all;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (failed > 0) {
      state.SkipWithError("a request failed");
      break;
    }
    for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
  }
  stop = true;
  sync.arrive_and_wait();
  running.clear();
  state.SetItemsProcessed(static_cast<int64_t>(all.size()));
  state.counters["p50_us"] = percentile(all, 0.50);
  state.counters["p99_us"] = percentile(all, 0.99);
}

void BM_StatusPage(benchmark::State& state) { serve(state, "/status"); }
void BM_APIStatus(benchmark::State& state) { serve(state, "/api/status"); }
// 50 clients as the goal says; one client shows a request's own time without queueing.
BENCHMARK(BM_StatusPage)->ArgName("clients")->Arg(50)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_APIStatus)->ArgName("clients")->Arg(50)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// The sign-in token check as /sso/callback makes it, the key from the cached key set.
void BM_VerifySSOToken(benchmark::State& state) {
  UI ui;
  int64_t now = unixNow();
  std::string origin = "https://127.0.0.1:" + std::to_string(ui.port);
  std::string tok = ssoKey().Sign({{"aud", "agent-1"}, {"exp", now + 3600}, {"sub", "u-1"}, {"name", "Ann"},
                                   {"role", "owner"}, {"org_id", "org-9"}, {"return_to", origin}});
  for (auto _ : state) {
    auto c = webui::VerifySSOToken(tok, ui.m->jwks(), "agent-1", origin, now);
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifySSOToken);

// The tunnel's capability check, the key from the refreshed key set.
void BM_VerifyCapability(benchmark::State& state) {
  auto pki = testing::TestPKI::Create();
  auto core = testing::FakeCore::Start(*pki);
  core->Respond("GET", "/auth/jwks.json", {.body = json{{"keys", {capabilityKey().JWK()}}}.dump()});
  auto roots = tarnwick::transport::BuildTLSSettings("", "", pki->ca_file());
  auto v = tunnel::NewAuthJWKSVerifier(core->url() + "/auth/jwks.json", *roots);
  if (base::Error e = v->Refresh(base::Context::Background()); !e.ok()) {
    state.SkipWithError(e.Message().c_str());
    return;
  }
  std::string tok = capabilityKey().Sign(
      {{"agent_id", "agent-1"}, {"org_id", "org-9"}, {"sub", "u-1"}, {"jti", "j-1"}, {"exp", unixNow() + 3600}});
  for (auto _ : state) {
    auto c = v->Verify(tok, "agent-1");
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyCapability);

}  // namespace

BENCHMARK_MAIN();
