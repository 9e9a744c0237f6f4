// The VyOS set-command readers on a generated dump of up to 200,000 lines ("show configuration
// commands" of an edge router: interfaces, firewall, BGP neighbours and peer groups, prefix,
// community and as-path lists, route maps, static routes, VRFs): the observed-configuration
// readers of state collection and the pulled-configuration parsers, together and apart. Reports
// throughput, the peak heap in use during one pass ("peak_heap_bytes", "peak_per_input") and the
// growth with the input size (expected: linear).
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/internal/drivers/vyos/readers.h"
#include "bench/heap_accounting.h"
#include "bench/measure.h"

namespace tarnwick::drivers::vyos {
namespace {

// About `lines` set lines, in the router's sorted order per block.
std::string dump(int64_t lines) {
  std::string out;
  out.reserve(static_cast<size_t>(lines) * 72);
  int64_t n = 0;
  for (int64_t i = 0; n < lines; ++i) {
    const int a = static_cast<int>(i / 250 % 250), b = static_cast<int>(i % 250);
    out += fmt::format("set firewall ipv4 forward filter rule {} action 'jump'\n", i + 1);
    out += fmt::format("set firewall ipv4 forward filter rule {} inbound-interface name 'eth{}'\n", i + 1, b);
    out += fmt::format("set firewall ipv4 forward filter rule {} jump-target 'WAN-{}'\n", i + 1, i % 40);
    out += fmt::format("set firewall ipv4 name WAN-{} rule {} action 'accept'\n", i % 40, i + 1);
    out += fmt::format("set interfaces ethernet eth{} vif {} address '10.{}.{}.1/24'\n", b, i + 1, a, b);
    out += fmt::format("set interfaces ethernet eth{} vif {} description 'customer {} uplink'\n", b, i + 1, i);
    out += fmt::format("set policy community-list CL-{} rule 10 regex '65000:{}'\n", i, i % 65000);
    out += fmt::format("set policy as-path-list AS-{} rule 10 regex '_{}_'\n", i, 64512 + b);
    out += fmt::format("set policy prefix-list PL-{} rule 10 action 'permit'\n", i);
    out += fmt::format("set policy prefix-list PL-{} rule 10 le '24'\n", i);
    out += fmt::format("set policy prefix-list PL-{} rule 10 prefix '10.{}.{}.0/24'\n", i, a, b);
    out += fmt::format("set policy route-map RM-{}-IN rule 10 action 'permit'\n", i);
    out += fmt::format("set policy route-map RM-{}-IN rule 10 match ip address prefix-list 'PL-{}'\n", i, i);
    out += fmt::format("set policy route-map RM-{}-IN rule 10 set local-preference '{}'\n", i, 100 + b);
    out += fmt::format("set protocols bgp neighbor 10.{}.{}.2 address-family ipv4-unicast route-map import 'RM-{}-IN'\n",
                       a, b, i);
    out += fmt::format("set protocols bgp neighbor 10.{}.{}.2 peer-group 'PG-{}'\n", a, b, i % 16);
    out += fmt::format("set protocols bgp neighbor 10.{}.{}.2 remote-as '{}'\n", a, b, 64512 + b);
    out += fmt::format("set protocols static route 10.{}.{}.0/24 next-hop 192.0.2.{}\n", 100 + a % 100, b, 1 + b % 200);
    out += fmt::format("set vrf name V{} table '{}'\n", i, 1000 + i);
    n += 19;
  }
  return out;
}

void BM_VyOSCollectAndPullReaders(benchmark::State& state) {
  const std::string text = dump(state.range(0));
  bench::Measure(state, text.size(), [&] {
    benchmark::DoNotOptimize(ReadObservedVyOS(text));
    benchmark::DoNotOptimize(ReadPulledVyOS(text));
  });
}
BENCHMARK(BM_VyOSCollectAndPullReaders)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_VyOSObservedReaders(benchmark::State& state) {
  const std::string text = dump(state.range(0));
  bench::Measure(state, text.size(), [&] { benchmark::DoNotOptimize(ReadObservedVyOS(text)); });
}
BENCHMARK(BM_VyOSObservedReaders)->Arg(200000)->Unit(benchmark::kMillisecond);

// What a collection does with the dump: the readers and the observed keys as JSON.
void BM_VyOSObservedConfig(benchmark::State& state) {
  const std::string text = dump(state.range(0));
  bench::Measure(state, text.size(), [&] { benchmark::DoNotOptimize(ReadObservedVyOS(text).ToObservedConfig()); });
}
BENCHMARK(BM_VyOSObservedConfig)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_VyOSPullParsers(benchmark::State& state) {
  const std::string text = dump(state.range(0));
  bench::Measure(state, text.size(), [&] { benchmark::DoNotOptimize(ReadPulledVyOS(text)); });
}
BENCHMARK(BM_VyOSPullParsers)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick::drivers::vyos

BENCHMARK_MAIN();
