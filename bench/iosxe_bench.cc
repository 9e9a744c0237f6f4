// The IOS XE readers on large generated input: the command-line readers of state collection over
// a "show running-config" of up to 200,000 lines, and the native-YANG readers over the same
// configuration as a get-config reply. Reports throughput, the peak heap in use during one pass
// ("peak_heap_bytes", also relative to the input: "peak_per_input") and the growth with the
// input size (expected: linear).
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/internal/drivers/iosxe/config_readers.h"
#include "agent/internal/drivers/iosxe/driver.h"
#include "agent/internal/drivers/iosxe/readers.h"
#include "agent/testing/sshd_fixture.h"
#include "bench/heap_accounting.h"
#include "bench/measure.h"

namespace tarnwick::drivers::iosxe {
namespace {

// A running configuration of about `lines` lines as IOS XE 17 writes it: interfaces with
// addresses, filters, OSPF and MPLS, static routes, a BGP instance with peer groups, neighbours
// and address families, prefix, community and as-path lists, route maps and VRFs.
std::string runningConfig(int64_t lines) {
  std::string top, bgp, af, lists, maps;
  int64_t n = 0;
  for (int64_t i = 0; n < lines; ++i) {
    const int a = static_cast<int>(i % 250), b = static_cast<int>((i / 250) % 250);
    const std::string ip = fmt::format("10.{}.{}.1", a, b);
    top += fmt::format("vrf definition V{}\n rd 65000:{}\n!\n", i, i);
    top += fmt::format("interface GigabitEthernet0/{}/{}\n description link {}\n ip address {} 255.255.255.254\n"
                       " ip access-group ACL-{} in\n ip ospf 1 area 0\n mpls ip\n!\n",
                       a, b, i, ip, i);
    top += fmt::format("ip route 192.{}.{}.0 255.255.255.0 {}\n", a, b, ip);
    bgp += fmt::format(" neighbor {} remote-as {}\n neighbor {} description peer {}\n neighbor {} peer-group G{}\n", ip,
                       64512 + a, ip, i, ip, i / 20);
    af += fmt::format("  neighbor {} route-map RM-{}-IN in\n  neighbor {} route-map RM-{}-OUT out\n"
                      "  neighbor {} default-originate\n",
                      ip, i, ip, i, ip);
    lists += fmt::format("ip prefix-list PL-{} seq 5 permit 10.{}.{}.0/24 le 32\n", i, a, b);
    lists += fmt::format("ip community-list standard CL-{} permit 65000:{}\n", i, a);
    lists += fmt::format("ip as-path access-list {} permit ^{}_\n", i, 64512 + a);
    lists += fmt::format("ip access-list extended ACL-{}\n permit tcp any any eq bgp\n", i);
    maps += fmt::format("route-map RM-{}-IN permit 10\n match ip address prefix-list PL-{}\n set local-preference {}\n!\n", i,
                        i, 100 + a);
    n += 31;
  }
  return "Building configuration...\n\nCurrent configuration : 0 bytes\n!\nversion 17.9\nhostname bench\n!\n" + top +
         "router ospf 1\n!\nrouter bgp 65000\n" + bgp + " !\n address-family ipv4\n" + af + " exit-address-family\n!\n" +
         lists + "!\n" + maps + "mpls ldp router-id Loopback0\nend\n";
}

// The same kind of configuration as a native-YANG get-config reply.
std::string nativeReply(int64_t lines) {
  std::string ifs, pl, cl, rm, nb, routes, vrfs;
  int64_t n = 0;
  for (int64_t i = 0; n < lines; ++i) {
    const int a = static_cast<int>(i % 250), b = static_cast<int>((i / 250) % 250);
    vrfs += fmt::format("<definition><name>V{}</name><rd>65000:{}</rd></definition>", i, i);
    ifs += fmt::format("<GigabitEthernet><name>0/{}/{}</name><description>link {}</description><ip><address><primary>"
                       "<address>10.{}.{}.1</address><mask>255.255.255.254</mask></primary></address></ip><mpls><ip/></mpls>"
                       "<channel-group><number>{}</number></channel-group></GigabitEthernet>\n",
                       a, b, i, a, b, i % 8 + 1);
    pl += fmt::format("<prefixes><name>PL-{}</name><seq><no>5</no><action>permit</action><ip>10.{}.{}.0/24</ip><le>32</le>"
                      "</seq></prefixes>\n",
                      i, a, b);
    cl += fmt::format("<standard><name>CL-{}</name><permit><permit-list>65000:{}</permit-list></permit></standard>\n", i, a);
    rm += fmt::format("<route-map xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-route-map\"><name>RM-{}-IN</name>"
                      "<route-map-without-order-seq><seq_no>10</seq_no><operation>permit</operation></route-map-without-order-seq>"
                      "</route-map>\n",
                      i);
    nb += fmt::format("<neighbor><id>10.{}.{}.1</id><route-map><inout>in</inout><route-map-name>RM-{}-IN</route-map-name>"
                      "</route-map></neighbor>\n",
                      a, b, i);
    routes += fmt::format("<ip-route-interface-forwarding-list><prefix>192.{}.{}.0</prefix><mask>255.255.255.0</mask>"
                          "<fwd-list><fwd>10.{}.{}.1</fwd></fwd-list></ip-route-interface-forwarding-list>\n",
                          a, b, a, b);
    n += 31;
  }
  return "<?xml version=\"1.0\"?>\n<rpc-reply message-id=\"100\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><data>"
         "<native xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-native\"><version>17.9</version><vrf>" + vrfs +
         "</vrf><ip><prefix-list>" + pl + "</prefix-list><community-list xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-bgp\">" +
         cl + "</community-list><route>" + routes + "</route></ip><interface>" + ifs + "</interface>" + rm +
         "<router><bgp xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-bgp\"><id>65000</id><address-family><no-vrf><ipv4>"
         "<af-name>unicast</af-name><ipv4-unicast>" + nb + "</ipv4-unicast></ipv4></no-vrf></address-family></bgp>"
         "<ospf><id>1</id></ospf></router><mpls><ldp/></mpls></native></data></rpc-reply>\n";
}

// Every command-line reader, as one collection runs them: one pass, then the observed values
// built for the state.
void readCLI(const std::string& text) {
  ConfigReaders all;
  all.Read(text);
  DeviceState st;
  std::move(all).Store(st);
  benchmark::DoNotOptimize(st);
}

void BM_IosXeCLIReaders(benchmark::State& state) {
  const std::string text = runningConfig(state.range(0));
  bench::Measure(state, text.size(), [&] { readCLI(text); });
}
BENCHMARK(BM_IosXeCLIReaders)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->Complexity();

// The one pass and its readers' values alone, without the observed values made of them.
void BM_IosXeCLIReadersWithoutJSON(benchmark::State& state) {
  const std::string text = runningConfig(state.range(0));
  bench::Measure(state, text.size(), [&] {
    ConfigReaders all;
    all.Read(text);
    benchmark::DoNotOptimize(std::move(all).TakeStaticRoutes());
    benchmark::DoNotOptimize(std::move(all).TakeFirewall());
    benchmark::DoNotOptimize(std::move(all).TakeGroups());
    benchmark::DoNotOptimize(std::move(all).TakePrefixEntries());
    benchmark::DoNotOptimize(std::move(all).TakeCommunityMembers());
    benchmark::DoNotOptimize(std::move(all).TakeAsPathMembers());
    benchmark::DoNotOptimize(std::move(all).TakeMPLS());
    benchmark::DoNotOptimize(std::move(all).TakeIGP());
    benchmark::DoNotOptimize(std::move(all).TakeCommunities());
    benchmark::DoNotOptimize(std::move(all).TakeAsPaths());
    benchmark::DoNotOptimize(std::move(all).TakeBindings());
    benchmark::DoNotOptimize(std::move(all).TakeNeighbors());
    benchmark::DoNotOptimize(std::move(all).TakeVRFs());
    benchmark::DoNotOptimize(std::move(all).TakeKnobs());
    benchmark::DoNotOptimize(std::move(all).TakePolicies());
    benchmark::DoNotOptimize(std::move(all).TakePrefixLists());
  });
}
BENCHMARK(BM_IosXeCLIReadersWithoutJSON)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_IosXeNativeReaders(benchmark::State& state) {
  const std::string reply = nativeReply(state.range(0));
  std::vector<DiscoveredInterface> ifs{{.name = "Port-channel1"}};
  bench::Measure(state, reply.size(), [&] {
    benchmark::DoNotOptimize(ParseIosXeNativeConfig(reply));
    benchmark::DoNotOptimize(ParseIosXeNativeStaticRoutes(reply));
    benchmark::DoNotOptimize(ParseIosXeNativeMPLS(reply));
    benchmark::DoNotOptimize(ParseIosXeNativeIGP(reply));
    enrichXEInterfacesFromNativeConfig(ifs, reply);
  });
}
BENCHMARK(BM_IosXeNativeReaders)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->Complexity();

// Show commands per second over one connection to the scripted router behind sshd, beside
// netmiko's send_command on the same router ("netmiko_per_second", "ratio").
void BM_IosXeCommandsPerSecond(benchmark::State& state) {
  const std::string root = TARNWICK_ROOT_DIR;
  char tmpl[] = "/tmp/iosxe-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return state.SkipWithError("mkdtemp");
  const std::string dir = tmpl;
  testing::SSHDOptions opts;
  opts.force_command = "/usr/bin/python3 " + root + "/agent/internal/drivers/iosxe/testdata/iosxe_peer.py " + dir + " " +
                       root + "/agent/testing/peers";
  // sshd starts each session's command through the account's shell, and bash reads the
  // account's ~/.bashrc when sshd starts it (unless it is nested): on a machine whose .bashrc
  // does much, every exec, but only netmiko's one login, would pay for it. A router runs no
  // start-up files; neither do these sessions.
  opts.extra_config = {"SetEnv SHLVL=1"};
  auto sshd = testing::SSHD::Start(opts);
  if (!sshd) return state.SkipWithError(sshd.error().Message().c_str());
  const std::string key = (*sshd)->ClientKeyFile(testing::SSHKeyType::kEd25519);
  Driver d;
  base::Context ctx = base::Context::Background();
  if (!d.Connect(ctx, {.host = "127.0.0.1", .port = (*sshd)->port(), .platform = "ios_xe", .transport = "ssh"},
                 {.username = (*sshd)->key_user(), .ssh_key_file = key, .ssh_known_hosts = (*sshd)->known_hosts_file()})
           .ok()) {
    return state.SkipWithError("connect");
  }
  int64_t commands = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.GetReceivedPrefixes(ctx, "10.0.0.1"));
    ++commands;
  }
  state.SetItemsProcessed(commands);
  (void)d.Disconnect(ctx);
  auto rate = testing::RunProgram({"/usr/bin/python3", root + "/agent/internal/drivers/iosxe/testdata/netmiko_rate.py",
                                   "127.0.0.1", std::to_string((*sshd)->port()), (*sshd)->key_user(), key, "20"},
                                  120000);
  if (rate) {
    const double netmiko = std::stod(rate->substr(rate->find_last_of('\n', rate->size() - 2) + 1));
    state.counters["netmiko_per_second"] = netmiko;
    state.counters["ours_per_second"] = benchmark::Counter(static_cast<double>(commands), benchmark::Counter::kIsRate);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IosXeCommandsPerSecond)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace
}  // namespace tarnwick::drivers::iosxe

BENCHMARK_MAIN();
