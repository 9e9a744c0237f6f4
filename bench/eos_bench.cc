// The EOS driver's readers and its eAPI exchange: the running-configuration readers of state
// collection over a 200,000-line configuration, the neighbour-detail reader over "show ip bgp
// neighbors vrf all" with 5,000 peers (decoded from the reply body with simdjson), and eAPI
// exchanges per second on one driver against the scripted router, beside pyeapi on the same
// router. Reports throughput, the peak heap during one pass ("peak_heap_bytes", and its ratio to
// the input, "peak_per_input") and the growth with the input size (expected: linear).
#include <unistd.h>

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/internal/drivers/eos/driver.h"
#include "agent/internal/drivers/eos/eapi.h"
#include "agent/internal/drivers/eos/readers.h"
#include "agent/internal/drivers/eos/state.h"
#include "agent/internal/drivers/router_tls.h"
#include "agent/testing/eapi_peer.h"
#include "agent/testing/sshd_fixture.h"
#include "bench/heap_accounting.h"

namespace tarnwick::drivers::eos {
namespace {

// An EOS running configuration of about `lines` lines: interfaces with addresses, ACLs, OSPF
// and IS-IS, prefix lists, community and AS-path lists, route-maps, static routes, VRFs and a
// BGP process with peer groups, neighbours and address families, repeated with fresh names.
std::string eosConfig(int64_t lines) {
  std::string out = "! Command: show running-config\n! device: bench (DCS-7280SR3, EOS-4.31.2F)\n!\n";
  out.reserve(static_cast<size_t>(lines) * 40);
  int64_t n = 0;
  auto add = [&](std::string line) {
    out += line;
    out += '\n';
    ++n;
  };
  for (int64_t i = 0; n < lines * 2 / 3; ++i) {
    const int a = static_cast<int>(i % 250), b = static_cast<int>((i / 250) % 250);
    add(fmt::format("interface Ethernet{}/{}", i / 48 + 1, i % 48 + 1));
    add(fmt::format("   description uplink-{}", i));
    add("   no switchport");
    add(fmt::format("   ip address 10.{}.{}.1/31", a, b));
    add(fmt::format("   ip access-group ACL-{} in", i % 40));
    add("   ip ospf network point-to-point");
    add("   isis enable CORE");
    add("   mpls ip");
    add("!");
    add(fmt::format("ip prefix-list PL-{}", i));
    add(fmt::format("   seq 10 permit 10.{}.{}.0/24 le 28", a, b));
    add(fmt::format("   seq 20 permit 172.{}.0.0/16 ge 24", a % 16 + 16));
    add("!");
    add(fmt::format("ip community-list CL-{} permit 65000:{}", i, a));
    add(fmt::format("ip as-path access-list AP-{} permit ^{}_ any", i, 64512 + a));
    add(fmt::format("ip route vrf VRF-{} 192.{}.{}.0/24 10.{}.{}.0", i % 100, a, b, a, b));
    add(fmt::format("route-map RM-{} permit 10", i));
    add(fmt::format("   match ip address prefix-list PL-{}", i));
    add("   set local-preference 200");
    add("!");
  }
  add("router bgp 65000");
  for (int64_t i = 0; n < lines; ++i) {
    const int a = static_cast<int>(i % 250), b = static_cast<int>((i / 250) % 250);
    add(fmt::format("   neighbor G-{} peer group", i));
    add(fmt::format("   neighbor 10.{}.{}.0 peer group G-{}", a, b, i));
    add(fmt::format("   neighbor 10.{}.{}.0 remote-as {}", a, b, 64512 + a));
    add(fmt::format("   neighbor 10.{}.{}.0 route-map RM-{} in", a, b, i));
    add(fmt::format("   neighbor 10.{}.{}.0 description peer-{}", a, b, i));
    add("   address-family ipv4");
    add(fmt::format("      neighbor 10.{}.{}.0 activate", a, b));
    add(fmt::format("      neighbor 10.{}.{}.0 default-originate", a, b));
  }
  out += "end\n";
  return out;
}

// Throughput over `input` bytes a pass, and the pass's peak heap, also per input byte.
void reportPass(benchmark::State& state, size_t input, int64_t peak) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input));
  state.counters["input_bytes"] = static_cast<double>(input);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["peak_per_input"] = static_cast<double>(peak) / static_cast<double>(input);
}

// One pass as state collection makes it: every reader, then the values stored into a state
// (and freed with it).
void readAndStore(const std::string& text) {
  ConfigReaders r;
  r.Read(text);
  DeviceState st;
  std::move(r).Store(st);
  benchmark::DoNotOptimize(st);
}

// The timed passes run without heap counting (it costs time of its own); one more pass is
// counted for the peak.
void BM_ConfigReaders(benchmark::State& state) {
  const std::string text = eosConfig(state.range(0));
  for (auto _ : state) readAndStore(text);
  const int64_t peak = bench::PeakDuring([&] { readAndStore(text); });
  state.SetComplexityN(state.range(0));
  reportPass(state, text.size(), peak);
}
BENCHMARK(BM_ConfigReaders)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// The same pass without building the state's JSON values: what the readers cost by themselves.
void readOnly(const std::string& text) {
  ConfigReaders r;
  r.Read(text);
  benchmark::DoNotOptimize(r);
}

void BM_ConfigReadersOnly(benchmark::State& state) {
  const std::string text = eosConfig(state.range(0));
  for (auto _ : state) readOnly(text);
  const int64_t peak = bench::PeakDuring([&] { readOnly(text); });
  state.SetComplexityN(state.range(0));
  reportPass(state, text.size(), peak);
}
BENCHMARK(BM_ConfigReadersOnly)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// The eAPI reply body of "show ip bgp neighbors vrf all" with `peers` peers in 10 VRFs, each
// written as the router writes it (about 1.5 kB a peer).
std::string neighborsReply(int peers) {
  nlohmann::ordered_json vrfs = nlohmann::ordered_json::object();
  for (int i = 0; i < peers; ++i) {
    std::string vrf = i % 10 == 0 ? "default" : fmt::format("VRF-{}", i % 10);
    nlohmann::ordered_json p = {
        {"peerAddress", fmt::format("10.{}.{}.{}", i / 65536, (i / 256) % 256, i % 256)},
        {"asn", std::to_string(64512 + i % 1000)}, {"linkType", "external"}, {"routerId", "192.0.2.9"},
        {"localAsn", "65000"}, {"localRouterId", "192.0.2.1"}, {"vrf", vrf}, {"state", "Established"},
        {"upDownTime", 1766000000.25 + i}, {"establishedTransitions", 3}, {"holdTime", 180},
        {"keepaliveTime", 60}, {"configHoldTime", 180}, {"configKeepaliveTime", 60},
        {"peerGroupName", fmt::format("G-{}", i % 50)}, {"description", fmt::format("customer peer {}", i)},
        {"prefixesAccepted", i % 900}, {"prefixesSent", i % 300}, {"lastRcvd", 1187}, {"lastSent", 1203},
        {"lastErrorRcvdCode", "Cease"}, {"lastErrorRcvdSubcode", "Administrative Reset"},
        {"neighborCapabilities",
         {{"multiprotocolCaps", {{"ipv4Unicast", {{"advertised", true}, {"received", true}, {"enabled", true}}}}},
          {"fourOctetAsnCap", {{"advertised", true}, {"received", true}, {"enabled", true}}},
          {"routeRefreshCap", {{"advertised", true}, {"received", true}, {"enabled", true}}},
          {"grCaps", {{"advertised", true}, {"received", false}, {"enabled", false}}},
          {"sendEorMessages", {{"advertised", true}, {"received", true}, {"enabled", true}}}}},
        {"inMessageStats", {{"Updates", 1000 + i}, {"Keepalives", 5000}, {"Opens", 3}, {"Notifications", 0}}},
        {"outMessageStats", {{"Updates", 900 + i}, {"Keepalives", 5000}, {"Opens", 3}, {"Notifications", 1}}},
        {"ttl", 1}, {"updateSource", "Loopback0"}, {"localPort", 179}, {"remotePort", 50000 + i % 10000}};
    vrfs[vrf]["peerList"].push_back(std::move(p));
  }
  nlohmann::ordered_json reply = {{"jsonrpc", "2.0"},
                                  {"id", 7},
                                  {"result", nlohmann::ordered_json::array({nlohmann::ordered_json::object(),
                                                                            {{"vrfs", std::move(vrfs)}}})}};
  return reply.dump();
}

// Resident memory of the process in bytes.
int64_t residentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

void BM_NeighborDetailReply(benchmark::State& state) {
  const std::string body = neighborsReply(static_cast<int>(state.range(0)));
  int64_t peak = 0, touched = 0;
  size_t entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = body;  // the HTTP layer hands over the body it read
    const int64_t rss_before = residentBytes();
    state.ResumeTiming();
    peak = bench::PeakDuring([&] {
      simdjson::dom::parser parser;  // as the driver's first exchange: nothing allocated yet
      base::Result<Reply> r = decodeEapiReply(parser, copy);
      NeighborDetailTable table;
      parseEOSBGPNeighbors(r->at(1), table, 1767000000);
      entries = table.size();
      state.PauseTiming();
      touched = residentBytes() - rss_before;  // everything still held
      state.ResumeTiming();
    });
  }
  // simdjson reserves its tape for the worst case (virtual, mostly never touched): the resident
  // growth is what the reply really costs.
  state.counters["resident_per_input"] = static_cast<double>(touched) / static_cast<double>(body.size());
  if (entries != static_cast<size_t>(state.range(0))) state.SkipWithError("peers lost");
  reportPass(state, body.size(), peak);
}
BENCHMARK(BM_NeighborDetailReply)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

// Exchanges per second on one driver (connection kept alive), and pyeapi's on the same router.
void BM_EapiExchanges(benchmark::State& state) {
  auto pki = testing::TestPKI::Create();
  SetRouterCABundle(pki->ca_file());
  auto peer = testing::EapiPeer::Start(*pki, {.username = "admin", .password = "pw"});
  Driver d;
  base::Context ctx = base::Context::Background();
  if (!d.Connect(ctx, {.host = "127.0.0.1", .port = peer->port()}, {.username = "admin", .password = "pw"}).ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    if (!d.HealthCheck(ctx).value.healthy) state.SkipWithError("exchange failed");
  }
  state.SetItemsProcessed(state.iterations());
  auto py = testing::RunProgram({"/usr/bin/python3", std::string(TARNWICK_ROOT_DIR) +
                                     "/agent/internal/drivers/eos/testdata/pyeapi_check.py",
                                 "127.0.0.1", std::to_string(peer->port()), "admin", "pw", pki->ca_file(), "loop",
                                 "300"},
                                120000);
  if (py) state.counters["pyeapi_per_second"] = nlohmann::json::parse(*py)["per_second"].get<double>();
}
BENCHMARK(BM_EapiExchanges)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
}  // namespace tarnwick::drivers::eos

BENCHMARK_MAIN();
