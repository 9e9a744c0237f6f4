// The Junos configuration readers on large generated configurations: the set-format readers of
// state collection (all twelve in their one pass) over up to 200,000 set lines of a provider-edge
// configuration and of a BGP-heavy one, and PullConfig's XML parsers over thousands of policies
// and prefix lists. Reports throughput (bytes_per_second), the peak heap in use during one pass
// ("peak_heap_bytes", and per input byte) and the growth with the input size (expected: linear).
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/internal/drivers/junos/pullconfig.h"
#include "agent/internal/drivers/junos/readers.h"

#include "bench/heap_accounting.h"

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
    // The pair (a, b) repeats only after 62500 rounds, and 200000 lines take 10000, so the 10.a.b
    // addresses stay distinct. For i = 251 both are 1 and `ip` is 10.1.1.1.
    const int a = static_cast<int>(i % 250), b = static_cast<int>((i / 250) % 250);
    const std::string ip = fmt::format("10.{}.{}.1", a, b);
    // Twenty lines make up one round, tied together by name: policy tarn-P-i matches tarn-PL-i and
    // adds COM-i, and the neighbour imports tarn-P-i. Not everything is fresh: twenty neighbours
    // share G-(i / 20), so that group's type and export lines come back twenty times, and VRF-(i %
    // 500) recurs after 500 rounds. Readers thus meet repeated statements too.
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
      // The count is checked after each line, so a positive `lines` is met exactly. 32768 lines
      // take 1638 full rounds and eight lines of the next, which ends after its `then reject`. The
      // break leaves just the inner loop; the outer condition then fails as well.
      if (++n == lines) break;
    }
  }
  return out;
}

// A BGP-heavy configuration of about `lines` set lines: many groups, neighbours with import and
// export chains in brackets, group-level policies, and long policies of many terms with
// prefix-list, community and as-path matches.
std::string bgpHeavyConfig(int64_t lines) {
  std::string out;
  out.reserve(static_cast<size_t>(lines) * 90);
  int64_t n = 0;
  auto line = [&](const std::string& l) {
    // The limit is enforced here because the loops below test `n` between groups of calls and may
    // run over by a few. Surplus lines still raise `n` but are dropped, so the text does not
    // exceed `lines`.
    if (n++ >= lines) return;
    out += l;
    out += '\n';
  };
  // A full group takes 4 + 40 * 4 + 30 * 8 = 404 lines. 200000 lines therefore make 495 full
  // groups and a last one cut after its four header lines and four neighbours.
  for (int64_t g = 0; n < lines; ++g) {
    const std::string group = fmt::format("TRANSIT-{}", g);
    line(fmt::format("set protocols bgp group {} type external", group));
    line(fmt::format("set protocols bgp group {} import [ tarn-IN-{} PEER-CLEAN ]", group, g));
    line(fmt::format("set protocols bgp group {} export [ tarn-OUT-{} PEER-DEFAULT ]", group, g));
    line(fmt::format("set protocols bgp group {} family inet unicast prefix-limit maximum 100000", group));
    for (int64_t i = 0; i < 40 && n < lines; ++i) {
      // The last octet goes up by one per 250 groups, which keeps the addresses apart when the
      // second octet wraps: group 3 has 10.3.i.1 and group 253 has 10.3.i.2.
      const std::string nb = fmt::format("10.{}.{}.{}", g % 250, i, 1 + g / 250);
      line(fmt::format("set protocols bgp group {} neighbor {} description \"peer {} of {}\"", group, nb, i, group));
      line(fmt::format("set protocols bgp group {} neighbor {} peer-as {}", group, nb, 64512 + i));
      line(fmt::format("set protocols bgp group {} neighbor {} import [ tarn-IN-{}-{} tarn-IN-{} PEER-CLEAN ]", group,
                       nb, g, i, g));
      line(fmt::format("set protocols bgp group {} neighbor {} family inet6 unicast export tarn-OUT6-{}", group, nb, g));
    }
    // The thirty terms belong to the one policy tarn-IN-g, which the group and its neighbours
    // import. A reader has to gather 5 * 30 = 150 lines under that name, with prefix-list,
    // community and as-path-group lines in between.
    for (int64_t t = 0; t < 30 && n < lines; ++t) {
      const std::string pol = fmt::format("tarn-IN-{}", g);
      line(fmt::format("set policy-options policy-statement {} term t{} from prefix-list PL-{}-{}", pol, t, g, t));
      line(fmt::format("set policy-options policy-statement {} term t{} from community COM-{}", pol, t, t));
      line(fmt::format("set policy-options policy-statement {} term t{} from as-path-group AG-{}", pol, t, t));
      line(fmt::format("set policy-options policy-statement {} term t{} then local-preference {}", pol, t, 100 + t));
      line(fmt::format("set policy-options policy-statement {} term t{} then accept", pol, t));
      line(fmt::format("set policy-options prefix-list PL-{}-{} 10.{}.{}.0/24", g, t, g % 250, t));
      line(fmt::format("set policy-options community COM-{}-{} members [ 65000:{} 65001:{} ]", g, t, t, g % 65535));
      line(fmt::format("set policy-options as-path-group AG-{}-{} as-path a \"^{} .*\"", g, t, 64512 + t));
    }
  }
  return out;
}

// All twelve readers in the one pass state collection makes, over `text`.
void runSetReaders(benchmark::State& state, const std::string& text) {
  // The result is a temporary that dies at the end of the statement, so the time includes freeing
  // it as well as reading.
  for (auto _ : state) benchmark::DoNotOptimize(ReadSetConfig(text));
  const int64_t peak = bench::PeakDuring([&] { benchmark::DoNotOptimize(ReadSetConfig(text)); });
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
  state.counters["input_bytes"] = static_cast<double>(text.size());
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  // Dividing by the input size makes runs of different sizes comparable: if memory grows linearly,
  // this figure stays about level.
  state.counters["peak_heap_per_input"] = static_cast<double>(peak) / static_cast<double>(text.size());
}

void BM_SetReaders(benchmark::State& state) { runSetReaders(state, setConfig(state.range(0))); }
BENCHMARK(BM_SetReaders)->RangeMultiplier(2)->Range(25000, 200000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_SetReadersBGPHeavy(benchmark::State& state) { runSetReaders(state, bgpHeavyConfig(state.range(0))); }
// With the powers of two between the ends added, the sizes are 50000, 65536, 131072 and 200000.
BENCHMARK(BM_SetReadersBGPHeavy)->RangeMultiplier(2)->Range(50000, 200000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// The policy-options subtree as Junos writes it, for `policies` policies and as many prefix
// lists, communities and as-path groups.
std::string policyOptionsXML(int64_t policies) {
  std::string out = "<rpc-reply><data><configuration><policy-options>\n";
  // The index goes unwrapped into one hextet and, in the last loop, into the second half of a
  // community, so `policies` should not go above 65536. The largest count registered is 8000, and
  // 7999 is 1f3f in hex.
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
    // Tag names recur at different depths: `name` belongs to the policy, the term and the
    // prefix-list reference, and local-preference holds a child of the same name. A parser that
    // took the first matching closing tag would cut the outer element short.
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
  // Neighbours come in groups of 50, and the min cuts the last one: 1024 neighbours give 21
  // groups, the last holding 24, from 1000 to 1023. Zero neighbours leave a bgp element without
  // groups.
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
  // One argument sizes both documents, so policies and neighbours grow together and a single N can
  // stand for their sum in the fit.
  const std::string po = policyOptionsXML(state.range(0));
  const std::string bgp = bgpXML(state.range(0));
  auto all = [&] {
    benchmark::DoNotOptimize(parseCommunities(po));
    benchmark::DoNotOptimize(parsePrefixLists(po));
    benchmark::DoNotOptimize(parseASPaths(po));
    benchmark::DoNotOptimize(parsePolicyStatements(po));
    benchmark::DoNotOptimize(ParseJunosPrefixEntries(po));
    benchmark::DoNotOptimize(parseBGPConfig(bgp));
  };
  for (auto _ : state) all();
  const int64_t peak = bench::PeakDuring(all);
  // Five parsers read `po` and one reads `bgp`, yet each document is counted once, so the
  // throughput is that of the six together.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(po.size() + bgp.size()));
  state.SetComplexityN(state.range(0));
  state.counters["input_bytes"] = static_cast<double>(po.size() + bgp.size());
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_PullConfigParsers)->RangeMultiplier(2)->Range(1000, 8000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
}  // namespace tarnwick::drivers::junos

// The benchmarks here are registered by BENCHMARK macros during static initialisation, so the
// stock main needs no extra call.
BENCHMARK_MAIN();
