// The Junos configuration readers on large generated configurations: the set-format readers of
// state collection over up to 200,000 set lines, and PullConfig's XML parsers over thousands of
// policies and prefix lists. Reports throughput, the peak heap in use during one pass
// ("peak_heap_bytes") and the growth with the input size (expected: linear).
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/internal/drivers/junos/pullconfig.h"
#include "agent/internal/drivers/junos/readers.h"
#include "bench/heap.h"

namespace tarnwick::drivers::junos {
namespace {

// A router configuration of about `lines` set lines: policies with terms, prefix lists,
// communities, as-path groups, BGP groups and neighbours, interfaces with filters, IGP, MPLS,
// static routes and VRFs, repeated with fresh names.
std::string setConfig(int64_t lines) {
  std::string out;
  out.reserve(static_cast<size_t>(lines) * 80);
  int64_t n = 0;
  for (int64_t i = 0; n < lines; ++i) {
    const int a = static_cast<int>(i % 250), b = static_cast<int>((i / 250) % 250);
    const std::string ip = fmt::format("10.{}.{}.1", a, b);
    const std::string v[] = {
        fmt::format("set policy-options prefix-list tarn-PL-{} 10.{}.{}.0/24", i, a, b),
        fmt::format("set policy-options prefix-list tarn-PL-{} 2001:db8:{:x}::/48", i, i % 65536),
        fmt::format("set policy-options route-filter-list RFL-{} 172.{}.0.0/16 upto /24", i, a % 16 + 16),
        fmt::format("set policy-options policy-statement tarn-P-{} term t1 from prefix-list tarn-PL-{}", i, i),
        fmt::format("set policy-options policy-statement tarn-P-{} term t1 then local-preference {}", i, 100 + a),
        fmt::format("set policy-options policy-statement tarn-P-{} term t1 then community add COM-{}", i, i),
        fmt::format("set policy-options policy-statement tarn-P-{} term t1 then accept", i),
        fmt::format("set policy-options policy-statement tarn-P-{} term t2 then reject", i),
        fmt::format("set policy-options community COM-{} members [ 65000:{} 65000:{} no-export ]", i, a, b),
        fmt::format("set policy-options as-path-group AG-{} as-path p1 \"^{} .*\"", i, 64512 + a),
        fmt::format("set protocols bgp group G-{} type external", i / 20),
        fmt::format("set protocols bgp group G-{} neighbor {} peer-as {}", i / 20, ip, 64512 + a),
        fmt::format("set protocols bgp group G-{} neighbor {} import [ tarn-P-{} tarn-P-{} ]", i / 20, ip, i, i + 1),
        fmt::format("set protocols bgp group G-{} export EXPORT-{}", i / 20, i / 20),
        fmt::format("set interfaces ge-{}/0/{} unit {} family inet address {}/31", a % 8, b % 48, i % 4000, ip),
        fmt::format("set interfaces ge-{}/0/{} unit {} family inet filter input F-{}", a % 8, b % 48, i % 4000, i % 50),
        fmt::format("set interfaces ge-{}/0/{} unit {} family mpls", a % 8, b % 48, i % 4000),
        fmt::format("set protocols ospf area 0.0.0.{} interface ge-{}/0/{}.{}", a % 4, a % 8, b % 48, i % 4000),
        fmt::format("set routing-options static route 192.{}.{}.0/24 next-hop {}", a, b, ip),
        fmt::format("set routing-instances VRF-{} instance-type vrf", i % 500),
    };
    for (const std::string& line : v) {
      out += line;
      out += '\n';
      if (++n == lines) break;
    }
  }
  return out;
}

void BM_SetReaders(benchmark::State& state) {
  const std::string text = setConfig(state.range(0));
  int64_t peak = 0;
  for (auto _ : state) {
    peak = bench::PeakHeapDuring([&] {
      benchmark::DoNotOptimize(ParseJunosFirewall(text));
      benchmark::DoNotOptimize(ParseJunosCommunityMembers(text));
      benchmark::DoNotOptimize(ParseJunosAsPathMembers(text));
      benchmark::DoNotOptimize(ParseJunosCommunityNames(text));
      benchmark::DoNotOptimize(ParseJunosAsPathSetNames(text));
      benchmark::DoNotOptimize(ParseJunosPolicyBindings(text));
      benchmark::DoNotOptimize(ParseJunosBgpGroups(text));
      benchmark::DoNotOptimize(ParseJunosBgpNeighborsConfigured(text));
      benchmark::DoNotOptimize(ParseJunosVRFs(text));
      benchmark::DoNotOptimize(ParseJunosStaticRoutes(text));
      benchmark::DoNotOptimize(ParseJunosMPLS(text));
      benchmark::DoNotOptimize(ParseJunosIGP(text));
    });
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
  state.counters["input_bytes"] = static_cast<double>(text.size());
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_SetReaders)->RangeMultiplier(2)->Range(25000, 200000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// The policy-options subtree as Junos writes it, for `policies` policies and as many prefix
// lists, communities and as-path groups.
std::string policyOptionsXML(int64_t policies) {
  std::string out = "<rpc-reply><data><configuration><policy-options>\n";
  for (int64_t i = 0; i < policies; ++i) {
    out += fmt::format(
        "<prefix-list><name>tarn-PL-{0}</name><prefix-list-item><name>10.{1}.0.0/16</name></prefix-list-item>"
        "<prefix-list-item><name>2001:db8:{0:x}::/48</name></prefix-list-item></prefix-list>\n"
        "<route-filter-list><name>RFL-{0}</name><route-filter><address>172.16.{1}.0/24</address><orlonger/>"
        "</route-filter><route-filter><address>172.17.{1}.0/24</address><prefix-length-range>/24-/28"
        "</prefix-length-range></route-filter></route-filter-list>\n",
        i, i % 250);
  }
  for (int64_t i = 0; i < policies; ++i) {
    out += fmt::format(
        "<policy-statement><name>tarn-P-{0}</name><term><name>t1</name><from><prefix-list><name>tarn-PL-{0}"
        "</name></prefix-list><community>COM-{0}</community></from><then><local-preference><local-preference>"
        "200</local-preference></local-preference><community><add/><community-name>COM-{0}</community-name>"
        "</community><accept/></then></term><term><name>t2</name><then><reject/></then></term>"
        "</policy-statement>\n",
        i);
  }
  for (int64_t i = 0; i < policies; ++i) {
    out += fmt::format(
        "<community><name>COM-{0}</name><members>65000:{0}</members><members>no-export</members></community>\n"
        "<as-path-group><name>AG-{0}</name><as-path><name>a</name><path>^{1} .*</path></as-path></as-path-group>\n",
        i, 64512 + i % 1000);
  }
  out += "</policy-options></configuration></data></rpc-reply>\n";
  return out;
}

std::string bgpXML(int64_t neighbours) {
  std::string out = "<rpc-reply><data><configuration><protocols><bgp>\n";
  for (int64_t g = 0; g * 50 < neighbours; ++g) {
    out += fmt::format("<group><name>G-{}</name><type>external</type><import>IN-{}</import>\n", g, g);
    for (int64_t i = g * 50; i < std::min(neighbours, (g + 1) * 50); ++i) {
      out += fmt::format(
          "<neighbor><name>10.{}.{}.1</name><peer-as>{}</peer-as><family><inet><unicast><prefix-limit>"
          "<maximum>1000</maximum></prefix-limit></unicast></inet></family></neighbor>\n",
          i % 250, (i / 250) % 250, 64512 + i % 1000);
    }
    out += "</group>\n";
  }
  out += "</bgp></protocols></configuration></data></rpc-reply>\n";
  return out;
}

void BM_PullConfigParsers(benchmark::State& state) {
  const std::string po = policyOptionsXML(state.range(0));
  const std::string bgp = bgpXML(state.range(0));
  int64_t peak = 0;
  for (auto _ : state) {
    peak = bench::PeakHeapDuring([&] {
      benchmark::DoNotOptimize(parseCommunities(po));
      benchmark::DoNotOptimize(parsePrefixLists(po));
      benchmark::DoNotOptimize(parseASPaths(po));
      benchmark::DoNotOptimize(parsePolicyStatements(po));
      benchmark::DoNotOptimize(ParseJunosPrefixEntries(po));
      benchmark::DoNotOptimize(parseBGPConfig(bgp));
    });
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(po.size() + bgp.size()));
  state.SetComplexityN(state.range(0));
  state.counters["input_bytes"] = static_cast<double>(po.size() + bgp.size());
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_PullConfigParsers)->RangeMultiplier(2)->Range(1000, 8000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
}  // namespace tarnwick::drivers::junos

BENCHMARK_MAIN();
