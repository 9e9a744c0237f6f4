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
  const char* leads;
  cli::Indent indent;
  const char* needle;
};

// RE2's "\s" in "^\s*" also spans line breaks, which changes no match of these patterns: each
// stays within its line.
constexpr std::array<Row, 20> kRows = {{
    {R"((?m)^\s*neighbor (\S+) peer[- ]group\s*$)", "neighbor ", kAnyIndent, " peer"},                   // R1
    {R"((?m)^\s*neighbor (\S+) peer[- ]group (\S+)\s*$)", "neighbor ", kAnyIndent, " peer"},             // R2
    {R"((?m)^\s*neighbor (\d[\w.:]*|[0-9a-fA-F:]+:[\w.:]*) remote-as)", "neighbor ", kAnyIndent, " remote-as"},  // R3
    {R"((?m)^\s*(ip access-list|ipv6 access-list) (\S+)\s*$)", "ip access-list |ipv6 access-list ", kAnyIndent, ""},  // R4
    {R"((?m)^\s*interface (\S+)\s*$)", "interface ", kAnyIndent, ""},                                     // R5
    {R"((?m)^\s*(ip access-group|ipv6 access-group) (\S+) (in|out)\s*$)", "ip access-group |ipv6 access-group ",
     kAnyIndent, ""},                                                                                     // R6
    {R"((?m)^ip (?:large-)?community-list (?:standard |expanded |regexp )?(\S+) permit (.+?)\s*$)",
     "ip community-list |ip large-community-list ", kLineStart, " permit "},                              // R7
    {R"((?m)^ip as-path access-list (\S+) permit (.+?)(?: any)?\s*$)", "ip as-path access-list ", kLineStart,
     " permit "},                                                                                         // R8
    {R"((?m)^\s*ip community-list (?:standard |expanded |regexp )?(\S+))", "ip community-list ", kAnyIndent, ""},  // R9
    {R"((?m)^\s*ip large-community-list (?:standard |expanded |regexp )?(\S+))", "ip large-community-list ",
     kAnyIndent, ""},                                                                                     // R10
    {R"((?m)^\s*ip as-path access-list (\S+))", "ip as-path access-list ", kAnyIndent, ""},                 // R11
    {R"((?m)^\s*neighbor (\S+) route-map (\S+) (in|out)\b)", "neighbor ", kAnyIndent, " route-map "},      // R12
    {R"((?m)^\s*ip(?:v6)? prefix-list (\S+))", "ip prefix-list |ipv6 prefix-list ", kAnyIndent, ""},         // R13
    {R"((?m)^\s*route-map (\S+))", "route-map ", kAnyIndent, ""},                                           // R14
    {R"(^(?:ip|ipv6) prefix-list (\S+)\s*$)", "ip prefix-list |ipv6 prefix-list ", kLineStart, ""},          // R15
    {R"(^\s+seq \d+ (?:permit|deny) (\S+?)(?: ge (\d+))?(?: le (\d+))?\s*$)", "seq ", kAnyIndent, ""},    // R16
    {R"(^\s*address-family (\S+?)(?: unicast)?\s*$)", "address-family ", kAnyIndent, ""},                   // R17
    {R"(^\s*neighbor (\S+) default-originate\b)", "neighbor ", kAnyIndent, " default-originate"},           // R18
    {R"((?m)^(ip|ipv6) route (?:vrf (\S+) )?(\S+) (\S+)(?: (\S+))?)", "ip route |ipv6 route ", kLineStart, ""},  // R19
    {R"((?m)^vrf instance (\S+))", "vrf instance ", kLineStart, ""},                                         // R20
}};

const std::array<cli::LinePattern, 20>& table() {
  static const std::array<cli::LinePattern, 20>* t = [] {
    return new std::array<cli::LinePattern, 20>([]<size_t... I>(std::index_sequence<I...>) {
      return std::array<cli::LinePattern, 20>{cli::LinePattern(kRows[I].pattern, kRows[I].leads, kRows[I].indent, kRows[I].needle)...};
    }(std::make_index_sequence<20>{}));
  }();
  return *t;
}

// Compiled when the package is loaded.
[[maybe_unused]] const bool kCompiled = (table(), true);

}  // namespace

const cli::LinePattern& Pattern(int label) { return table().at(static_cast<size_t>(label - 1)); }

}  // namespace tarnwick::drivers::eos
