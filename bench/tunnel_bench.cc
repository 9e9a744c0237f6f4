// The reverse tunnel against the Go broker on loopback: one stream's download and 100 parallel
// streams, through this agent's yamux client and HTTP server, beside the same traffic through Go's
// own yamux client ("go" rows) on the same machine; the small rows are 100 requests of 1 KiB. Time is the broker's, from its first request
// to the last byte; bytes/s counts the bodies.
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "agent/internal/tunnel/broker_fixture.h"
#include "agent/internal/tunnel/client.h"
#include "agent/testing/test_pki.h"

namespace tunnel = tarnwick::tunnel;
namespace testing = tarnwick::testing;
namespace webui = tarnwick::webui;
namespace base = tarnwick::base;
using nlohmann::json;

namespace {

// Serves /bytes/N: N bytes, from one buffer made at the start (as Go's agent writes from one
// reused buffer), so both clients' rows time the tunnel rather than making the reply.
struct Bytes : webui::HTTPHandler {
  const std::string bytes = std::string(64 << 20, 'b');
  void ServeHTTP(webui::Request& req, webui::Response& resp) override {
    size_t n = std::stoul(req.path.substr(std::string("/bytes/").size()));
    resp.status = 200;
    if (n > bytes.size()) return resp.Text(400, "too many bytes\n");
    resp.static_body = std::string_view(bytes).substr(0, n);
  }
};

struct AllowAll : tunnel::Verifier {
  base::Result<tunnel::Capability> Verify(const std::string&, const std::string& id) override {
    return tunnel::Capability{.org_id = "o", .agent_id = id, .subject = "", .jti = ""};
  }
};

struct Setup {
  std::unique_ptr<testing::TestPKI> pki = testing::TestPKI::Create();
  testing::CertPair client = pki->IssueClient("agent-1");
  std::unique_ptr<testing::Broker> broker = std::make_unique<testing::Broker>(*pki, "127.0.0.1:0");
  std::shared_ptr<tunnel::ClientImpl> agent;
  std::unique_ptr<testing::GoAgent> go;
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Context::Background());
  std::jthread run;

  explicit Setup(bool use_go) {
    std::string addr = "127.0.0.1:" + broker->port;
    if (use_go) {
      go = std::make_unique<testing::GoAgent>(*pki, client, addr);
    } else {
      tunnel::Config cfg;
      cfg.broker_addr = addr;
      cfg.tls_config = *tarnwick::transport::BuildTLSSettings(client.cert_file, client.key_file, pki->ca_file());
      cfg.agent_id = "agent-1";
      cfg.verifier = std::make_shared<AllowAll>();
      cfg.handler = std::make_shared<Bytes>();
      cfg.logger = base::Logger(std::make_shared<base::MemorySink>());
      agent = tunnel::NewClient(cfg);
      run = std::jthread([this] { agent->Run(ctx.first); });
    }
    for (int i = 0; i < 500 && broker->Sessions()["alive"] != true; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Setup() {
    ctx.second();
    if (run.joinable()) run.join();
  }
};

void fetch(benchmark::State& state, bool use_go, size_t size, int streams) {
  Setup s(use_go);
  json req = {{"path", "/bytes/" + std::to_string(size)}, {"n", streams},
              {"header", {{"X-Tarnwick-Tunnel-Capability", "t"}}}};
  // One untimed round first, for both clients: the first streams of a fresh session pay for
  // threads, buffers and TCP windows that every later one finds ready.
  if (json r = s.broker->Call("/fetch?timed=1", req); !r.contains("ns")) {
    state.SkipWithError(r.dump().c_str());
    return;
  }
  for (auto _ : state) {
    json r = s.broker->Call("/fetch?timed=1", req);
    if (!r.contains("ns")) {
      state.SkipWithError(r.dump().c_str());
      return;
    }
    for (auto& x : r["results"]) {
      if (x["len"] != size) {
        state.SkipWithError(x.dump().c_str());
        return;
      }
    }
    state.SetIterationTime(r["ns"].get<double>() / 1e9);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size) * streams);
}

void BM_OneStreamDownload(benchmark::State& state) { fetch(state, state.range(0) == 1, 64 << 20, 1); }
void BM_ParallelStreams(benchmark::State& state) { fetch(state, state.range(0) == 1, 1 << 20, 100); }
void BM_ParallelSmall(benchmark::State& state) { fetch(state, state.range(0) == 1, 1 << 10, 100); }
BENCHMARK(BM_ParallelSmall)->ArgName("go")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_OneStreamDownload)->ArgName("go")->Arg(0)->Arg(1)->UseManualTime()->MinTime(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParallelStreams)->ArgName("go")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
