// The SR Linux reply readers on a generated whole-configuration reply of about 15 MB (thousands
// of interfaces and prefix sets, module-qualified names): prefix removal alone, the pulled-
// configuration mapping and the state mappers, each one parse with the prefixes dropped while
// reading. Reports throughput, the peak heap of one pass ("peak_heap_bytes", and "heap_x" as a
// multiple of the reply) and, over the size range, the growth (expected: linear). One more
// benchmark measures Gets per second over one channel, against a fixed-reply server and against
// the in-process test router, beside a python3-grpcio client on the same server.
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "agent/internal/drivers/router_tls.h"
#include "agent/internal/drivers/srlinux/gnmi_client.h"
#include "agent/internal/drivers/srlinux/internal.h"
#include "agent/internal/drivers/srlinux/test_router.h"
#include "agent/internal/transport/http.h"
#include "bench/heap_accounting.h"
#include "gnmi.grpc.pb.h"

namespace srl = tarnwick::drivers::srlinux;

namespace {

struct Replies {
  std::string interfaces, network_instance, bgp, routing_policy, whole;
};

// `scale` 1 gives about 15 MB in `whole`.
Replies generate(int scale) {
  Replies r;
  const int ifaces = 26000 * scale, sets = 6000 * scale, neighbors = 2000 * scale;
  std::string& i = r.interfaces;
  i = R"({"srl_nokia-interfaces:interface":[)";
  for (int n = 0; n < ifaces; ++n) {
    if (n) i += ',';
    i += fmt::format(R"({{"name":"ethernet-{}/{}","description":"uplink {} to rack {}","admin-state":"enable",)"
                     R"("oper-state":"up","mtu":9232,"statistics":{{"in-octets":"{}","out-octets":"{}"}},)"
                     R"("subinterface":[{{"index":{},"admin-state":"enable","oper-state":"up",)"
                     R"("ipv4":{{"address":[{{"ip-prefix":"10.{}.{}.1/31"}}]}},)"
                     R"("ipv6":{{"address":[{{"ip-prefix":"2001:db8:{:x}::1/127"}}]}},)"
                     R"("vlan":{{"encap":{{"single-tagged":{{"vlan-id":{}}}}}}}}}]}})",
                     n / 64 + 1, n % 64 + 1, n, n / 40, 18446744073709551000ull - n, 1000000ull * n, n % 4000,
                     n / 256 % 256, n % 256, n, n % 4000 + 1);
  }
  i += "]}";
  std::string& b = r.bgp;
  b = R"({"srl_nokia-bgp:autonomous-system":65000,"srl_nokia-bgp:router-id":"10.0.0.1","srl_nokia-bgp:group":[)";
  for (int g = 0; g < 50; ++g) b += fmt::format(R"({}{{"group-name":"G{}","peer-as":{},"export-policy":["P{}"]}})", g ? "," : "", g, 65100 + g, g);
  b += R"(],"srl_nokia-bgp:neighbor":[)";
  for (int n = 0; n < neighbors; ++n) {
    b += fmt::format(R"({}{{"peer-address":"192.0.{}.{}","peer-as":"{}","peer-group":"G{}","session-state":"established",)"
                     R"("last-established":"2024-01-15T10:00:00.000Z","afi-safi":[{{"afi-safi-name":"srl_nokia-common:ipv4-unicast",)"
                     R"("received-routes":"{}","sent-routes":"{}","ipv4-unicast":{{"prefix-limit":{{"max-received-routes":1000}}}}}}]}})",
                     n ? "," : "", n / 256, n % 256, 65100 + n % 50, n % 50, n * 3, n * 2);
  }
  b += "]}";
  std::string& rp = r.routing_policy;
  rp = R"({"srl_nokia-routing-policy:prefix-set":[)";
  for (int s = 0; s < sets; ++s) {
    if (s) rp += ',';
    rp += fmt::format(R"({{"name":"PS-{}","prefix":[)", s);
    for (int p = 0; p < 6; ++p) {
      rp += fmt::format(R"({}{{"ip-prefix":"10.{}.{}.0/24","mask-length-range":"24..32"}})", p ? "," : "", s % 256, p);
    }
    rp += "]}";
  }
  rp += R"(],"srl_nokia-routing-policy:community-set":[)";
  for (int s = 0; s < sets / 2; ++s) rp += fmt::format(R"({}{{"name":"C-{}","member":["65000:{}","no-export"]}})", s ? "," : "", s, s);
  rp += R"(],"srl_nokia-routing-policy:policy":[)";
  for (int s = 0; s < sets / 2; ++s) {
    rp += fmt::format(R"({}{{"name":"P{}","default-action":{{"policy-result":"reject"}},"statement":[{{"name":"10",)"
                      R"("match":{{"prefix":{{"prefix-set":"PS-{}"}}}},"action":{{"policy-result":"accept",)"
                      R"("bgp":{{"local-preference":{{"set":200}}}}}}}}]}})",
                      s ? "," : "", s, s);
  }
  rp += "]}";
  r.network_instance = fmt::format(
      R"({{"srl_nokia-network-instance:network-instance":[{{"name":"default","type":"srl_nokia-network-instance:default",)"
      R"("protocols":{{"srl_nokia-bgp:bgp":{}}}}}]}})",
      b);
  // The whole tree: the three containers side by side.
  r.whole = "{" + i.substr(1, i.size() - 2) + "," + r.network_instance.substr(1, r.network_instance.size() - 2) +
            R"(,"srl_nokia-routing-policy:routing-policy":)" + rp + "}";
  return r;
}

const Replies& replies(int scale) {
  static std::map<int, Replies> cache;
  auto it = cache.find(scale);
  if (it == cache.end()) it = cache.emplace(scale, generate(scale)).first;
  return it->second;
}

void report(benchmark::State& state, size_t bytes, int64_t peak) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["heap_x"] = static_cast<double>(peak) / static_cast<double>(bytes);
}

void BM_StripModulePrefixes(benchmark::State& state) {
  const Replies& r = replies(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(srl::StripModulePrefixes(r.whole));
  report(state, r.whole.size(), tarnwick::bench::PeakDuring([&] { benchmark::DoNotOptimize(srl::StripModulePrefixes(r.whole)); }));
}
BENCHMARK(BM_StripModulePrefixes)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_PullConfigMappers(benchmark::State& state) {
  const Replies& r = replies(static_cast<int>(state.range(0)));
  auto pass = [&] {
    tarnwick::drivers::DiscoveredConfig cfg;
    std::string why = srl::fillPulledConfig(cfg, r.whole);
    if (!why.empty()) state.SkipWithError(why.c_str());
    benchmark::DoNotOptimize(cfg);
  };
  for (auto _ : state) pass();
  report(state, r.whole.size(), tarnwick::bench::PeakDuring(pass));
}
BENCHMARK(BM_PullConfigMappers)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_StateMappers(benchmark::State& state) {
  const Replies& r = replies(static_cast<int>(state.range(0)));
  srl::StateReplies in;
  in.interfaces.json = r.interfaces;
  in.network_instance.json = r.network_instance;
  in.bgp.json = r.bgp;
  in.routing_policy.json = r.routing_policy;
  auto pass = [&] {
    tarnwick::drivers::DeviceState st;
    srl::fillState(st, in);
    if (!st.domain_errors.empty()) state.SkipWithError(st.domain_errors.begin()->second.c_str());
    benchmark::DoNotOptimize(st);
  };
  for (auto _ : state) pass();
  size_t bytes = r.interfaces.size() + r.network_instance.size() + r.bgp.size() + r.routing_policy.size();
  report(state, bytes, tarnwick::bench::PeakDuring(pass));
}
BENCHMARK(BM_StateMappers)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Gets per second of a python3-grpcio client over one channel to `router`, and its CPU time per
// Get in microseconds; zeros when it fails.
std::pair<double, double> pythonGets(const tarnwick::testing::TestPKI& pki, int port, int count) {
  std::string root = TARNWICK_SOURCE_ROOT;
  std::string cmd = fmt::format("/usr/bin/python3 {0}/agent/internal/drivers/srlinux/testdata/gnmi_get_client.py "
                                "{0}/agent/internal/drivers/srlinux {1} {2} {3} {4} 2>/dev/null",
                                root, pki.dir(), pki.ca_file(), port, count);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {0, 0};
  double rate = 0, cpu_us = 0;
  if (std::fscanf(p, "%lf %lf", &rate, &cpu_us) != 2) rate = cpu_us = 0;
  ::pclose(p);
  return {rate, cpu_us};
}

// A gNMI server for the Gets benchmark: TLS with the test PKI's certificate, the credentials
// checked on every call, and one fixed reply (what the test router answers for the path) built
// once. One thread takes the calls off an asynchronous queue and answers each there, with no
// tree to walk and no hand-over to a handler thread, so the server's share of each round trip
// is small and the same for both clients.
class FixedGetServer {
 public:
  FixedGetServer(const tarnwick::testing::TestPKI& pki, std::string reply_json) {
    gnmi::Update* u = reply_.add_notification()->add_update();
    u->mutable_val()->set_json_ietf_val(std::move(reply_json));
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({pki.server().key_pem, pki.server().cert_pem});
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port_);
    b.RegisterService(&service_);
    cq_ = b.AddCompletionQueue();
    server_ = b.BuildAndStart();
    thread_ = std::thread([this] { serve(); });
  }
  ~FixedGetServer() {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    cq_->Shutdown();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  struct Call {
    explicit Call(FixedGetServer& s) : writer(&ctx) {
      s.service_.RequestGet(&ctx, &req, &writer, s.cq_.get(), s.cq_.get(), this);
    }
    grpc::ServerContext ctx;
    gnmi::GetRequest req;
    grpc::ServerAsyncResponseWriter<gnmi::GetResponse> writer;
    bool answered = false;
  };

  // One thread takes each call off the queue and answers it there.
  void serve() {
    new Call(*this);
    void* tag = nullptr;
    bool ok = false;
    while (cq_->Next(&tag, &ok)) {
      auto* c = static_cast<Call*>(tag);
      if (!ok || c->answered) {
        delete c;
        continue;
      }
      new Call(*this);
      c->answered = true;
      const auto& md = c->ctx.client_metadata();
      auto u = md.find("username"), p = md.find("password");
      if (u == md.end() || p == md.end() || u->second != "admin" || p->second != "secret") {
        c->writer.FinishWithError(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "authentication failed"), c);
      } else if (c->req.encoding() != gnmi::JSON_IETF || c->req.path_size() != 1) {
        c->writer.FinishWithError(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unexpected request"), c);
      } else {
        c->writer.Finish(reply_, grpc::Status::OK, c);
      }
    }
  }

  gnmi::gNMI::AsyncService service_;
  gnmi::GetResponse reply_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::unique_ptr<grpc::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// Gets of a small path over one TLS channel, one after another; beside it the rate of a
// python3-grpcio client against the same server with the same request
// ("python_gets_per_second") and the CPU each client spends per
// Get (this one: the benchmark's CPU time per iteration). The server is the fixed-reply one above
// (arg 0) or the test router with its tree (arg 1).
void BM_GetsOverOneChannel(benchmark::State& state) {
  // Everything on the core this runs on: the server's threads and the python client inherit it.
  // Spread over cores, each call waits on wake-ups across cores, which costs both clients the
  // same and hides what each spends.
  cpu_set_t before, one;
  ::sched_getaffinity(0, sizeof before, &before);
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  ::sched_setaffinity(0, sizeof one, &one);
  auto pki = tarnwick::testing::TestPKI::Create();
  std::optional<srl::testing::GNMIRouter> router;
  std::optional<FixedGetServer> fixed;
  int port = 0;
  if (state.range(0) == 0) {
    fixed.emplace(*pki, R"({"srl_nokia-system-info:version":"v23.10.1"})");
    port = fixed->port();
  } else {
    router.emplace(*pki);
    router->SetState(nlohmann::json::parse(R"({"system":{"information":{"version":"v23.10.1"}}})"));
    port = router->port();
  }
  auto roots = tarnwick::transport::TrustRootsPEM(pki->ca_file());
  auto gc = srl::GNMIClient::Dial("127.0.0.1", port, "admin", "secret", *roots);
  auto ctx = tarnwick::base::Context::Background();
  for (auto _ : state) {
    auto got = (*gc)->GetJSON(ctx, "/system/information", "state");
    if (!got || !*got) state.SkipWithError(got ? "no payload" : got.error().Message().c_str());
  }
  state.counters["gets_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  auto [py_rate, py_cpu_us] = pythonGets(*pki, port, 4000);
  state.counters["python_gets_per_second"] = py_rate;
  state.counters["python_cpu_us_per_get"] = py_cpu_us;
  ::sched_setaffinity(0, sizeof before, &before);
}
BENCHMARK(BM_GetsOverOneChannel)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
