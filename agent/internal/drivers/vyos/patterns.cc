#include <memory>

#include "agent/internal/drivers/vyos/readers.h"

namespace tarnwick::drivers::vyos {
namespace {

constexpr const char* kSources[] = {
    "",
    R"((?m)^set protocols bgp peer-group (\S+))",
    R"((?m)^set protocols bgp neighbor (\S+) peer-group '?([^'\s]+)'?)",
    R"((?m)^set protocols bgp neighbor (\S+))",
    R"(^set policy (route-map|prefix-list6?|community-list|as-path-list) '?([^'\s]+)'?)",
    R"((?m)^\s*set firewall (ipv4|ipv6) name '?([^'\s]+)'?)",
    R"((?m)^\s*set firewall (ipv4|ipv6) (forward|input|output) filter rule (\d+) jump-target '?([^'\s]+)'?)",
    R"((?m)^\s*set firewall (ipv4|ipv6) (forward|input|output) filter rule (\d+) (inbound|outbound)-interface name '?([^'\s]+)'?)",
    R"((?m)^set (?:vrf name (\S+) )?protocols (ospfv3|ospf|isis)(?: interface '?([^'\s]+)'?)?)",
    R"((?m)^set policy (?:large-)?community-list '?([^'\s]+)'? rule '?\d+'? regex '?([^']+?)'?\s*$)",
    R"((?m)^set policy as-path-list '?([^'\s]+)'? rule '?\d+'? regex '?([^']+?)'?\s*$)",
    R"((?m)^set protocols (mpls ldp|mpls|segment-routing)(?: interface '?([^'\s]+)'?)?)",
    R"((?m)^set policy community-list '?([^'\s]+)'?)",
    R"((?m)^set policy large-community-list '?([^'\s]+)'?)",
    R"((?m)^set policy as-path-list '?([^'\s]+)'?)",
    R"((?m)^set protocols bgp (peer-group|neighbor) '?([^'\s]+)'? address-family '?([^'\s]+)'? route-map (import|export) '?([^'\s]+)'?)",
    R"((?m)^set policy prefix-list6? '?([^'\s]+)'? rule '?(\d+)'? (prefix|ge|le) '?([^'\s]+)'?)",
    R"((?m)^set protocols bgp (?:peer-group|neighbor) '?([^'\s]+)'? address-family '?([^'\s]+)'? default-originate)",
    R"((?m)^set (?:vrf name (\S+) )?protocols static route6? (\S+) (blackhole|reject|next-hop|interface)(?: (\S+))?)",
    R"((?m)^set vrf name (\S+) table )",
};
constexpr size_t kCount = sizeof(kSources) / sizeof(kSources[0]);
static_assert(kCount == kVyosVRFTable + 1);

struct Compiled {
  std::unique_ptr<re2::RE2> re[kCount];
  Compiled() {
    for (size_t i = 1; i < kCount; ++i) re[i] = std::make_unique<re2::RE2>(kSources[i]);
  }
};

const Compiled& compiled() {
  static const Compiled c;
  return c;
}

[[maybe_unused]] const bool kWarm = (compiled(), true);

}  // namespace

const re2::RE2& VyosPattern(VyOSPatternID id) { return *compiled().re[static_cast<size_t>(id)]; }

}  // namespace tarnwick::drivers::vyos
