// State collection rounds over N demo routers, as the running agent does them: the collector's
// round with a credential file of N entries (plain, or sealed with its key file), then each
// router's "agent.state" payload built by state reporting and posted to a fake Core over HTTPS.
//
// The fake Core runs in a child process, so the counters measure the agent's side alone:
//   cpu_per_router_us   user + system CPU of this process per router and round
//   peak_rss_mib        this process's peak resident memory during the benchmark (reset before it;
//                       memory the allocator kept from an earlier size counts, so for one size's own
//                       peak run it alone: --benchmark_filter='BM_CollectionRound/1000/')
// The demo driver's fixed pauses (100 ms per Connect) dominate the wall time; the round collects
// BENCH_CONCURRENCY routers at once (default 32). Log lines are formatted and dropped.
//
//   build-bench/bench/collector_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "agent/cmd/agent/record.h"
#include "agent/cmd/agent/reporting.h"
#include "agent/internal/auth/auth.h"
#include "agent/internal/base/log.h"
#include "agent/internal/client/client.h"
#include "agent/internal/collector/collector.h"
#include "agent/internal/drivers/demo/driver.h"
#include "agent/internal/router/registry.h"
#include "agent/testing/fake_core.h"
#include "agent/testing/test_pki.h"

namespace {

using namespace tarnwick;

constexpr const char* kAgentID = "bench-agent";

struct CoreProcess {
  pid_t pid = -1;
  std::string url;
};

std::unique_ptr<testing::TestPKI> g_pki;
CoreProcess g_core;
std::string g_dir;

// Forks the fake Core before any thread exists; the child serves until it is killed.
CoreProcess StartCore(const testing::TestPKI& pki) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto core = testing::FakeCore::Start(pki);
    core->Handle("POST", "/api/v1/agent/events", [](const testing::RecordedRequest&) {
      return testing::ScriptedResponse{.status = 204};
    });
    std::string url = core->url() + "\n";
    if (write(fds[1], url.data(), url.size()) != static_cast<ssize_t>(url.size())) _exit(1);
    close(fds[1]);
    // Requests are not kept: a long run must not grow the child.
    for (;;) {
      core->ClearRequests();
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  close(fds[1]);
  std::string url;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') url += c;
  close(fds[0]);
  return {pid, url};
}

double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Resets the kernel's peak resident size of this process, so each benchmark reports its own.
void ResetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

double PeakRSSMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;  // in kB
  }
  return 0;
}

class DropSink : public base::Sink {
 public:
  void WriteLine(std::string_view) override {}
};

std::string RouterID(int i) { return "rtr-" + std::to_string(i); }

// A credential file with one entry per router; sealed when asked (the plain file stays, as after
// -encrypt-auth, and the sealed copy is preferred).
std::string CredentialFile(int routers, bool sealed) {
  const std::string path = g_dir + "/auth-" + std::to_string(routers) + (sealed ? "-sealed" : "") + ".yaml";
  auth::AuthFile file;
  for (int i = 0; i < routers; ++i) {
    file.routers.push_back({RouterID(i), "netops", "pw-" + std::to_string(i), "", ""});
  }
  if (!auth::Save(path, file).ok()) std::abort();
  if (sealed &&
      !auth::EncryptAuthFile(path, auth::EncryptedPath(path), auth::EncryptionKeyPath(path)).err.ok()) {
    std::abort();
  }
  return path;
}

void BM_CollectionRound(benchmark::State& state) {
  const int routers = static_cast<int>(state.range(0));
  const bool sealed = state.range(1) != 0;
  config::Config cfg;
  cfg.agent_id = kAgentID;
  cmd::Record record(cfg);
  auto client = client::CoreClient::NewWithoutClientCert(g_core.url, "bench-token", g_pki->ca_file());
  if (!client) {
    state.SkipWithError(client.error().Message().c_str());
    return;
  }
  auto reg = router::New();
  std::vector<router::RouterEntry> entries;
  const char* platforms[] = {"junos", "frr", "vyos", "mikrotik"};
  for (int i = 0; i < routers; ++i) {
    entries.push_back({RouterID(i), "198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), 22,
                       platforms[i % 4], ""});
  }
  reg->Update(std::move(entries));

  const char* conc = std::getenv("BENCH_CONCURRENCY");
  collector::Settings settings;
  settings.collection_concurrency = conc ? std::atoi(conc) : 32;
  settings.demo_mode = true;
  settings.auth_file = CredentialFile(routers, sealed);
  base::Logger log(std::make_shared<DropSink>());
  collector::Collector c(settings, reg, log, [](const std::string&) { return drivers::demo::New(); });

  ResetPeakRSS();
  double cpu = 0;
  base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    double before = CPUSeconds();
    cmd::collectRound(ctx, record, c, **client, log, base::RealTime());
    cpu += CPUSeconds() - before;
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["routers"] = routers;
  state.counters["sealed"] = sealed;
  state.counters["cpu_per_router_us"] = cpu / rounds / routers * 1e6;
  state.counters["peak_rss_mib"] = PeakRSSMiB();
}

BENCHMARK(BM_CollectionRound)
    ->ArgsProduct({{100, 1000, 5000}, {0, 1}})
    ->Iterations(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/collector-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  g_dir = tmpl;
  g_pki = tarnwick::testing::TestPKI::Create("Tarnwick Bench CA");
  g_core = StartCore(*g_pki);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(g_core.pid, SIGTERM);
  waitpid(g_core.pid, nullptr, 0);
  g_pki.reset();
  std::filesystem::remove_all(g_dir);
  return 0;
}
