// The FRR readers on large generated input: the running-configuration readers of state
// collection and the pulled-configuration scanners over up to 200,000 lines, and the received
// routes reader over a full table of 300,000 routes in FRR's "routes json" form. Reports
// throughput, the peak heap in use during one pass ("peak_heap_bytes", also relative to the
// input: "peak_per_input") and the growth with the input size (expected: linear).
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/internal/drivers/frr/readers.h"
#include "agent/internal/drivers/vtyshjson/readers.h"
#include "bench/heap_accounting.h"
#include "bench/measure.h"

namespace tarnwick::drivers::frr {
namespace {

// A running configuration of about `lines` lines as FRR 8.4 writes it: static routes, interfaces,
// a BGP instance with neighbours, peer groups and address families, prefix, community and
// AS-path lists with sequence numbers, and route maps.
std::string runningConfig(int64_t lines) {
  std::string top, bgp, af, lists, maps;
  int64_t n = 0;
  for (int64_t i = 0; n < lines; ++i) {
    const int a = static_cast<int>(i % 250), b = static_cast<int>((i / 250) % 250);
    const std::string ip = fmt::format("10.{}.{}.1", a, b);
    top += fmt::format("ip route 192.{}.{}.0/24 {}\n", a, b, ip);
    top += fmt::format("interface eth{}\n description link {}\n ip address {}/31\n ip ospf area 0\nexit\n!\n", i, i, ip);
    bgp += fmt::format(" neighbor {} remote-as {}\n neighbor {} description peer {}\n neighbor {} peer-group G{}\n", ip,
                       64512 + a, ip, i, ip, i / 20);
    af += fmt::format("  neighbor {} route-map RM-{}-IN in\n  neighbor {} route-map RM-{}-OUT out\n"
                      "  neighbor {} maximum-prefix 1000\n",
                      ip, i, ip, i, ip);
    lists += fmt::format("ip prefix-list PL-{} seq 5 permit 10.{}.{}.0/24 le 32\n", i, a, b);
    lists += fmt::format("bgp community-list standard CL-{} seq 5 permit 65000:{}\n", i, a);
    lists += fmt::format("bgp as-path access-list AS-{} seq 5 permit ^{}_\n", i, 64512 + a);
    maps += fmt::format("route-map RM-{}-IN permit 10\n match ip address prefix-list PL-{}\n set local-preference {}\n"
                        " set community 65000:{} additive\nexit\n!\n",
                        i, i, 100 + a, b);
    n += 29;
  }
  return "frr version 8.4.4\nfrr defaults traditional\nhostname bench\n!\n" + top + "router bgp 65000\n" + bgp +
         " !\n address-family ipv4 unicast\n" + af + " exit-address-family\nexit\n!\n" + lists + "!\n" + maps + "end\n";
}

// The answer to "show bgp ipv4 unicast neighbor X routes json" for `routes` routes, each as FRR
// writes it (one path with its attributes and next hop).
std::string routesJSON(int64_t routes) {
  std::string out =
      "{\n \"vrfId\": 0,\n \"vrfName\": \"default\",\n \"tableVersion\": 300000,\n \"routerId\": \"10.99.0.1\",\n"
      " \"defaultLocPrf\": 100,\n \"localAS\": 65001,\n \"routes\": { ";
  out.reserve(static_cast<size_t>(routes) * 480 + 256);
  for (int64_t i = 0; i < routes; ++i) {
    const int a = static_cast<int>(i / 65536 % 256), b = static_cast<int>(i / 256 % 256), c = static_cast<int>(i % 256);
    if (i > 0) out += "\n,";
    out += fmt::format(
        "\"{0}.{1}.{2}.0/24\": [{{\"valid\":true,\"bestpath\":true,\"selectionReason\":\"First path received\","
        "\"pathFrom\":\"external\",\"prefix\":\"{0}.{1}.{2}.0\",\"prefixLen\":24,\"network\":\"{0}.{1}.{2}.0/24\","
        "\"version\":{3},\"metric\":0,\"locPrf\":100,\"weight\":0,\"peerId\":\"10.99.0.2\",\"path\":\"65002 {4}\","
        "\"origin\":\"IGP\",\"nexthops\":[{{\"ip\":\"10.99.0.2\",\"hostname\":\"r2\",\"afi\":\"ipv4\",\"used\":true}}]}}]",
        11 + a, b, c, i + 1, 64512 + c);
  }
  out += " }\n}\n";
  return out;
}

void BM_FrrCollectAndPullReaders(benchmark::State& state) {
  const std::string text = runningConfig(state.range(0));
  bench::Measure(state, text.size(), [&] {
    benchmark::DoNotOptimize(ReadObservedFrr(text));
    benchmark::DoNotOptimize(ReadPulledFrr(text));
  });
}
BENCHMARK(BM_FrrCollectAndPullReaders)->Arg(10000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_FrrObservedReaders(benchmark::State& state) {
  const std::string text = runningConfig(state.range(0));
  bench::Measure(state, text.size(), [&] { benchmark::DoNotOptimize(ReadObservedFrr(text)); });
}
BENCHMARK(BM_FrrObservedReaders)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_FrrPullScanners(benchmark::State& state) {
  const std::string text = runningConfig(state.range(0));
  bench::Measure(state, text.size(), [&] { benchmark::DoNotOptimize(ReadPulledFrr(text)); });
}
BENCHMARK(BM_FrrPullScanners)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_FrrReceivedRoutes(benchmark::State& state) {
  const std::string reply = routesJSON(state.range(0));
  bench::Measure(state, reply.size(), [&] { benchmark::DoNotOptimize(vtyshjson::ParseFRRRoutesJSON(reply)); });
}
BENCHMARK(BM_FrrReceivedRoutes)->Arg(30000)->Arg(300000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
}  // namespace tarnwick::drivers::frr

BENCHMARK_MAIN();
