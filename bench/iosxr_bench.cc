// The IOS XR readers and translators on large inputs: the policy readers (state collection's
// and PullConfig's) on a policy-repository reply of up to 200,000 RPL lines, the translators and
// payload builders on an artifact of up to 200,000 lines, and the token-stream readers on a
// multi-MB static-route reply. Reports throughput, the peak heap in use during one pass
// ("peak_heap_bytes") and the growth with the input size (expected: linear).
#include <stdlib.h>

#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/internal/drivers/iosxr/driver.h"
#include "agent/internal/drivers/iosxr/pullconfig.h"
#include "agent/internal/drivers/iosxr/readers.h"
#include "agent/internal/drivers/iosxr/translate.h"
#include "agent/testing/sshd_fixture.h"
#include "bench/heap_accounting.h"

namespace tarnwick::drivers::iosxr {
namespace {

// Times `pass` over an input of `bytes`, then measures its peak heap once (counting costs time).
template <class Fn>
void run(benchmark::State& state, size_t bytes, Fn&& pass) {
  // The same callable runs here and once more under PeakDuring, so it must be repeatable and must
  // leave its captured input unchanged.
  for (auto _ : state) pass();
  const int64_t peak = bench::PeakDuring(pass);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  // N in the complexity fit is the benchmark's argument, a count of lines or routes, while the
  // throughput is in bytes. A benchmark that uses run() therefore needs an argument registered for
  // range(0).
  state.SetComplexityN(state.range(0));
  state.counters["input_bytes"] = static_cast<double>(bytes);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}

// A policy-repository reply of about `lines` RPL lines: prefix sets, community sets, as-path
// sets and route policies with fresh names, in the router's layout.
std::string policyReply(int64_t lines) {
  std::string out = "<rpc-reply><data><routing-policy><sets><prefix-sets>\n";
  out.reserve(static_cast<size_t>(lines) * 40);
  int64_t n = 0;
  // `n` counts RPL lines and carries on through the four loops, each with its own upper limit. A
  // prefix set takes six: the header, four entries and end-set. For 200000 lines the limit is
  // 50000, reached after 8334 sets with n at 50004, where the next loop takes over. A change to a
  // template's line count needs the same change in its step.
  for (int64_t i = 0; n < lines / 4; ++i, n += 6) {
    out += fmt::format(
        "<prefix-set><set-name>PS-{0}</set-name><rpl-prefix-set>prefix-set PS-{0}\n  10.{1}.0.0/16 le 24,\n"
        "  10.{1}.1.0/24,\n  2001:db8:{2:x}::/48 ge 56 le 64,\n  192.0.2.0/24 eq 28\nend-set\n</rpl-prefix-set>"
        "</prefix-set>\n",
        i, i % 250, i % 65536);
  }
  out += "</prefix-sets><community-sets>\n";
  for (int64_t i = 0; n < lines / 2; ++i, n += 4) {
    out += fmt::format(
        "<community-set><set-name>CS-{0}</set-name><rpl-community-set>community-set CS-{0}\n  65000:{1},\n"
        "  ios-regex '^65001:{1}.*$'\nend-set\n</rpl-community-set></community-set>\n",
        i, i % 1000);
  }
  out += "</community-sets><as-path-sets>\n";
  // Three lines a set, up to five eighths of the total. The angle brackets are written as entities
  // because raw ones would be read as markup, so a reader has to decode them to recover the regex.
  for (int64_t i = 0; n < lines * 5 / 8; ++i, n += 3) {
    out += fmt::format(
        "<as-path-set><set-name>AP-{0}</set-name><rplas-path-set>as-path-set AP-{0}\n  ios-regex '^{1}_&lt;2&gt;'\n"
        "end-set\n</rplas-path-set></as-path-set>\n",
        i, 64512 + i % 1000);
  }
  out += "</as-path-sets></sets><route-policies>\n";
  // Nine lines a policy fill the rest: 8334 policies take n from 125002 to 200008 for 200000
  // lines. RP-i refers to PS-i and CS-i, so the loops above must make at least as many sets as
  // this one makes policies; at this size they make 8334 and 12499.
  for (int64_t i = 0; n < lines; ++i, n += 9) {
    out += fmt::format(
        "<route-policy><route-policy-name>RP-{0}</route-policy-name><rpl-route-policy>route-policy RP-{0}\n"
        "  if destination in PS-{0} then\n    set local-preference 200\n    set community CS-{0}\n    pass\n"
        "  else\n    drop\n  endif\nend-policy\n</rpl-route-policy></route-policy>\n",
        i);
  }
  out += "</route-policies></routing-policy></data></rpc-reply>\n";
  return out;
}

void BM_PolicyReaders(benchmark::State& state) {
  const std::string reply = policyReply(state.range(0));
  // Converting the reply to RPL text is part of the timed pass, since seven of the readers work on
  // its result; the last four take the XML reply itself.
  auto pass = [&] {
      const std::string rpl = xrRoutingPolicyToCLI(reply);
      benchmark::DoNotOptimize(uniqueNamesIosXr(RPLKeyword::kRoutePolicy, rpl));
      benchmark::DoNotOptimize(uniqueNamesIosXr(RPLKeyword::kPrefixSet, rpl));
      benchmark::DoNotOptimize(uniqueObjectNamesIosXr(RPLKeyword::kCommunitySet, rpl));
      benchmark::DoNotOptimize(uniqueObjectNamesIosXr(RPLKeyword::kASPathSet, rpl));
      benchmark::DoNotOptimize(ParseIosXrPrefixEntries(rpl));
      benchmark::DoNotOptimize(blockMembersIosXr(RPLKeyword::kCommunitySet, rpl));
      benchmark::DoNotOptimize(blockMembersIosXr(RPLKeyword::kASPathSet, rpl));
      benchmark::DoNotOptimize(parseXRPrefixSets(reply));
      benchmark::DoNotOptimize(parseXRCommunitySets(reply));
      benchmark::DoNotOptimize(parseXRASPathSets(reply));
      benchmark::DoNotOptimize(parseXRRoutePolicies(reply));
  };
  // The reply's size is counted once although many readers scan it or the text made from it, so
  // the bytes per second describe the whole chain and not a single reader.
  run(state, reply.size(), pass);
}
// Range adds the powers of two between its ends, so the sizes are 25000, 32768, 65536, 131072 and
// 200000, not successive doublings of 25000.
BENCHMARK(BM_PolicyReaders)->RangeMultiplier(2)->Range(25000, 200000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// An artifact of about `lines` lines: policies, interfaces, static routes and BGP neighbours.
std::string artifact(int64_t lines) {
  // One round adds to four sections, so each grows in its own string and they are joined at the
  // end. This keeps the routes and the neighbours under their single `router static` and `router
  // bgp` headers.
  std::string pol, ifs, st = "router static\n address-family ipv4 unicast\n", bgp = "router bgp 65000\n";
  int64_t n = 0;
  for (int64_t i = 0; n < lines; ++i, n += 18) {
    const int a = static_cast<int>(i % 250), b = static_cast<int>((i / 250) % 250);
    pol += fmt::format("prefix-set PS-{0}\n  10.{1}.{2}.0/24 le 28\nend-set\n!\nroute-policy RP-{0}\n  pass\nend-policy\n!\n",
                       i, a, b);
    ifs += fmt::format("interface GigabitEthernet0/0/{}/{}.{}\n description cust {}\n ipv4 address 10.{}.{}.1 "
                       "255.255.255.252\n!\n",
                       a % 8, b % 48, i % 4000 + 1, i, a, b);
    st += fmt::format("  192.{}.{}.0/24 GigabitEthernet0/0/0/0 10.{}.{}.2 tag {}\n", a, b, a, b, i % 100);
    bgp += fmt::format(" neighbor 10.{}.{}.2\n  remote-as {}\n  address-family ipv4 unicast\n   route-policy RP-{} in\n"
                       "  !\n !\n",
                       a, b, 64512 + a, i);
  }
  return pol + ifs + st + " !\n!\n" + bgp + "!\n";
}

void BM_Translators(benchmark::State& state) {
  const std::string text = artifact(state.range(0));
  auto pass = [&] {
      benchmark::DoNotOptimize(buildRoutingPolicyXML(parseXRConfig(text)));
      benchmark::DoNotOptimize(buildXRStaticXML(parseXRStaticSection(text)));
      benchmark::DoNotOptimize(buildXRInterfaceXML(parseXRInterfaceStanzas(text)));
      // The result is dereferenced without a check, so the text must hold a BGP section;
      // artifact() writes the `router bgp` header even for zero lines.
      benchmark::DoNotOptimize(buildXRBGPXML(*parseXRBGPSection(text)));
  };
  run(state, text.size(), pass);
}
BENCHMARK(BM_Translators)->RangeMultiplier(2)->Range(25000, 200000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// A static-route reply of `routes` routes (about 400 bytes each).
std::string staticReply(int64_t routes) {
  std::string out = "<rpc-reply><data><router-static><default-vrf><address-family><vrfipv4><vrf-unicast><vrf-prefixes>\n";
  // Prefixes stay distinct up to 62500 routes, beyond the 40000 registered below, while interfaces
  // and next hops recur after 48 and 250 routes.
  for (int64_t i = 0; i < routes; ++i) {
    out += fmt::format(
        "<vrf-prefix><prefix>10.{}.{}.0</prefix><prefix-length>24</prefix-length><vrf-route><vrf-next-hop-table>"
        "<vrf-next-hop-interface-name-next-hop-address><interface-name>GigabitEthernet0/0/0/{}</interface-name>"
        "<next-hop-address>192.0.2.{}</next-hop-address></vrf-next-hop-interface-name-next-hop-address>"
        "</vrf-next-hop-table></vrf-route></vrf-prefix>\n",
        i % 250, (i / 250) % 250, i % 48, i % 250);
  }
  out += "</vrf-prefixes></vrf-unicast></vrfipv4></address-family></default-vrf></router-static></data></rpc-reply>\n";
  return out;
}

void BM_TokenReaders(benchmark::State& state) {
  const std::string reply = staticReply(state.range(0));
  auto pass = [&] {
      benchmark::DoNotOptimize(ParseIosXrStaticRoutesXML(reply));
      benchmark::DoNotOptimize(xrCollectElementText(reply, "interface-name"));
  };
  run(state, reply.size(), pass);
}
BENCHMARK(BM_TokenReaders)->RangeMultiplier(2)->Range(5000, 40000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// Requests per second on one session against the scripted box behind the real sshd, and
// ncclient's on the same box ("ncclient_per_second"): the box's own cost is in both.
void BM_NetconfRPCs(benchmark::State& state) {
  // mkdtemp writes the generated name over the Xs, so this has to be a writable array. The name
  // then goes to the peer script and to the final rm.
  char tmpl[] = "/tmp/iosxr-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return state.SkipWithError("mkdtemp");
  const std::string dir = std::string(TARNWICK_ROOT_DIR) + "/agent/internal/drivers/iosxr/testdata";
  testing::SSHDOptions opts;
  opts.subsystems.push_back({"netconf", "/usr/bin/python3 " + dir + "/iosxr_peer.py " + tmpl + " " + dir});
  auto sshd = testing::SSHD::Start(opts);
  if (!sshd) return state.SkipWithError("sshd");
  AuthProfile auth;
  auth.username = (*sshd)->key_user();
  auth.ssh_key_file = (*sshd)->ClientKeyFile(testing::SSHKeyType::kEd25519);
  auth.ssh_known_hosts = (*sshd)->known_hosts_file();
  Driver d;
  base::Context ctx = base::Context::Background();
  if (!d.Connect(ctx, {.host = "127.0.0.1", .port = (*sshd)->port()}, auth).ok()) {
    return state.SkipWithError("connect failed");
  }
  for (auto _ : state) {
    if (!d.HealthCheck(ctx).value.healthy) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
  (void)d.Disconnect(ctx);
  // This comes after Disconnect, so the two clients' request loops do not overlap. The library may
  // call the whole function several times while it looks for an iteration count, and the check is
  // then repeated too.
  auto py = testing::RunProgram({"/usr/bin/python3", dir + "/ncclient_check.py", "127.0.0.1",
                                 std::to_string((*sshd)->port()), auth.username, auth.ssh_key_file,
                                 auth.ssh_known_hosts, "loop", "200"},
                                120000);
  if (py) {
    const std::string_view out = *py;
    const size_t colon = out.find(':');
    // atof stops at the first character that does not fit a number, so `x: 812.5 y` yields 812.5.
    // Without a result or a colon the counter is left out instead of showing zero.
    if (colon != std::string_view::npos) state.counters["ncclient_per_second"] = std::atof(out.data() + colon + 1);
  }
  (void)testing::RunProgram({"rm", "-rf", tmpl});
}
// Waiting for sshd and the peer script uses no CPU time in this thread, so a rate based on CPU
// time would miss that wait; wall time includes it.
BENCHMARK(BM_NetconfRPCs)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// Each reader alone on the largest inputs: the throughput every one of them must reach.
template <class Fn>
void registerEach(const char* name, const std::string* input, Fn fn) {
  // The lambda keeps just the pointer and runs later, from RunSpecifiedBenchmarks, so the string
  // must still be alive then. No argument is registered, so the body cannot use range(0) and fits
  // no complexity.
  benchmark::RegisterBenchmark(name, [input, fn](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(fn(*input));
    const int64_t peak = bench::PeakDuring([&] { benchmark::DoNotOptimize(fn(*input)); });
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input->size()));
    state.counters["peak_per_input"] = static_cast<double>(peak) / static_cast<double>(input->size());
  })->Unit(benchmark::kMillisecond);
}

void registerReaders() {
  // Static storage keeps the inputs alive after this function returns, as registerEach needs. The
  // order matters too, since `rpl` is made from `reply`. They are built at program start even if a
  // filter then selects other benchmarks.
  static const std::string reply = policyReply(200000);
  static const std::string rpl = xrRoutingPolicyToCLI(reply);
  static const std::string text = artifact(200000);
  static const std::string routes = staticReply(20000);
  registerEach("rpl/xrRoutingPolicyToCLI", &reply, [](const std::string& s) { return xrRoutingPolicyToCLI(s); });
  registerEach("rpl/uniqueNames", &rpl, [](const std::string& s) { return uniqueNamesIosXr(RPLKeyword::kRoutePolicy, s); });
  registerEach("rpl/uniqueObjectNames", &rpl,
               [](const std::string& s) { return uniqueObjectNamesIosXr(RPLKeyword::kCommunitySet, s); });
  registerEach("rpl/ParseIosXrPrefixEntries", &rpl, [](const std::string& s) { return ParseIosXrPrefixEntries(s); });
  registerEach("rpl/blockMembers", &rpl, [](const std::string& s) { return blockMembersIosXr(RPLKeyword::kCommunitySet, s); });
  registerEach("pull/parseXRPrefixSets", &reply, [](const std::string& s) { return parseXRPrefixSets(s); });
  registerEach("pull/parseXRCommunitySets", &reply, [](const std::string& s) { return parseXRCommunitySets(s); });
  registerEach("pull/parseXRRoutePolicies", &reply, [](const std::string& s) { return parseXRRoutePolicies(s); });
  registerEach("translate/routing-policy", &text, [](const std::string& s) { return buildRoutingPolicyXML(parseXRConfig(s)); });
  registerEach("translate/static", &text, [](const std::string& s) { return buildXRStaticXML(parseXRStaticSection(s)); });
  registerEach("translate/interfaces", &text,
               [](const std::string& s) { return buildXRInterfaceXML(parseXRInterfaceStanzas(s)); });
  registerEach("translate/bgp", &text, [](const std::string& s) { return buildXRBGPXML(*parseXRBGPSection(s)); });
  registerEach("tokens/ParseIosXrStaticRoutesXML", &routes, [](const std::string& s) { return ParseIosXrStaticRoutesXML(s); });
  registerEach("tokens/xrCollectElementText", &routes,
               [](const std::string& s) { return xrCollectElementText(s, "interface-name"); });
}

}  // namespace
}  // namespace tarnwick::drivers::iosxr

int main(int argc, char** argv) {
  // Registration has to come before RunSpecifiedBenchmarks, which runs what is registered by then.
  // The stock BENCHMARK_MAIN has no place for this call.
  tarnwick::drivers::iosxr::registerReaders();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
