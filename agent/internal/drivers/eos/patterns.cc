// The EOS pattern table. Each entry is the pattern as written for the whole text, with the
// literal its matches begin with (see cli::LinePattern).
#include <array>
#include <utility>

#include "agent/internal/drivers/eos/readers.h"

namespace tarnwick::drivers::eos {
namespace {

using cli::kAnyIndent;
using cli::kLineStart;

struct Row {
  const char* pattern;
  const char* lead;
  cli::Indent indent;
};

constexpr std::array<Row, 20> kRows = {{
    {R"((?m)^\s*neighbor (\S+) peer[- ]group\s*$)", "neighbor ", kAnyIndent},                           // R1
    {R"((?m)^\s*neighbor (\S+) peer[- ]group (\S+)\s*$)", "neighbor ", kAnyIndent},                     // R2
    {R"((?m)^\s*neighbor (\d[\w.:]*|[0-9a-fA-F:]+:[\w.:]*) remote-as)", "neighbor ", kAnyIndent},       // R3
    {R"((?m)^\s*(ip access-list|ipv6 access-list) (\S+)\s*$)", "ip", kAnyIndent},                       // R4
    {R"((?m)^\s*interface (\S+)\s*$)", "interface ", kAnyIndent},                                       // R5
    {R"((?m)^\s*(ip access-group|ipv6 access-group) (\S+) (in|out)\s*$)", "ip", kAnyIndent},            // R6
    {R"((?m)^ip (?:large-)?community-list (?:standard |expanded |regexp )?(\S+) permit (.+?)\s*$)", "ip ", kLineStart},  // R7
    {R"((?m)^ip as-path access-list (\S+) permit (.+?)(?: any)?\s*$)", "ip as-path access-list ", kLineStart},  // R8
    {R"((?m)^\s*ip community-list (?:standard |expanded |regexp )?(\S+))", "ip community-list ", kAnyIndent},    // R9
    {R"((?m)^\s*ip large-community-list (?:standard |expanded |regexp )?(\S+))", "ip large-community-list ", kAnyIndent},  // R10
    {R"((?m)^\s*ip as-path access-list (\S+))", "ip as-path access-list ", kAnyIndent},                 // R11
    {R"((?m)^\s*neighbor (\S+) route-map (\S+) (in|out)\b)", "neighbor ", kAnyIndent},                  // R12
    {R"((?m)^\s*ip(?:v6)? prefix-list (\S+))", "ip", kAnyIndent},                                       // R13
    {R"((?m)^\s*route-map (\S+))", "route-map ", kAnyIndent},                                           // R14
    {R"(^(?:ip|ipv6) prefix-list (\S+)\s*$)", "ip", kLineStart},                                        // R15
    {R"(^\s+seq \d+ (?:permit|deny) (\S+?)(?: ge (\d+))?(?: le (\d+))?\s*$)", "seq ", kAnyIndent},      // R16
    {R"(^\s*address-family (\S+?)(?: unicast)?\s*$)", "address-family ", kAnyIndent},                   // R17
    {R"(^\s*neighbor (\S+) default-originate\b)", "neighbor ", kAnyIndent},                             // R18
    {R"((?m)^(ip|ipv6) route (?:vrf (\S+) )?(\S+) (\S+)(?: (\S+))?)", "ip", kLineStart},                // R19
    {R"((?m)^vrf instance (\S+))", "vrf instance ", kLineStart},                                        // R20
}};

const std::array<cli::LinePattern, 20>& table() {
  static const std::array<cli::LinePattern, 20>* t = [] {
    return new std::array<cli::LinePattern, 20>([]<size_t... I>(std::index_sequence<I...>) {
      return std::array<cli::LinePattern, 20>{cli::LinePattern(kRows[I].pattern, kRows[I].lead, kRows[I].indent)...};
    }(std::make_index_sequence<20>{}));
  }();
  return *t;
}

// Compiled when the package is loaded.
[[maybe_unused]] const bool kCompiled = (table(), true);

}  // namespace

const cli::LinePattern& Pattern(int label) { return table().at(static_cast<size_t>(label - 1)); }

}  // namespace tarnwick::drivers::eos
