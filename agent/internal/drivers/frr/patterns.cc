#include <memory>

#include "agent/internal/drivers/frr/readers.h"

namespace tarnwick::drivers::frr {
namespace {

// Patterns 4 and 5 also take the "seq N" that FRR 8.4 writes after the list name.
constexpr const char* kSources[] = {
    "",
    R"((?m)^\s*neighbor (\S+) peer-group\s*$)",
    R"((?m)^\s*neighbor (\S+) peer-group (\S+)\s*$)",
    R"((?m)^\s*neighbor (\d[\w.:]*|[0-9a-fA-F:]+:[\w.:]*) remote-as)",
    R"((?m)^bgp (?:large-)?community-list (?:standard |expanded )?(\S+)(?: seq \d+)? permit (.+?)\s*$)",
    R"((?m)^bgp as-path access-list (\S+)(?: seq \d+)? permit (.+?)\s*$)",
    R"((?m)^\s*bgp community-list (?:standard |expanded )?(\S+))",
    R"((?m)^\s*bgp large-community-list (?:standard |expanded )?(\S+))",
    R"((?m)^\s*bgp as-path access-list (\S+))",
    R"((?m)^\s*neighbor (\S+) route-map (\S+) (in|out)\b)",
    R"((?m)^route-map (\S+))",
    R"((?m)^(?:ip|ipv6) prefix-list (\S+))",
    R"((?m)^(?:ip|ipv6) prefix-list (\S+)(?: seq \d+)? (?:permit|deny) (\S+?)(?: ge (\d+))?(?: le (\d+))?\s*$)",
    R"(^\s*address-family (\S+?)(?: unicast)?\s*$)",
    R"(^\s*neighbor (\S+) default-originate\b)",
    R"((?m)^\s*(ip|ipv6) route (\S+) (\S+)((?: \S+)*)$)",
    R"((?m)^vrf (\S+)\s*$)",
    R"((?m)^vrf (\S+)\s*$)",
};
constexpr size_t kCount = sizeof(kSources) / sizeof(kSources[0]);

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

const re2::RE2& FrrPattern(FrrPatternID id) { return *compiled().re[static_cast<size_t>(id)]; }

}  // namespace tarnwick::drivers::frr
