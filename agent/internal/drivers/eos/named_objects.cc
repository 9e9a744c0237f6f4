// Name lists: route-maps, prefix lists, community and AS-path lists, configured neighbours, VRFs.
#include "agent/internal/drivers/eos/readers.h"

namespace tarnwick::drivers::eos {
namespace {

// The label is the pattern's number in the pattern table, counted from 1, and the first group of
// that pattern is the name.
std::vector<std::string> names(std::string_view text, int label, unsigned options) {
  cli::NameList r(Pattern(label), options);
  cli::Walk(text, r);
  return std::move(r).Take();
}

}  // namespace

std::vector<std::string> ParseEosPolicyNames(std::string_view text) { return names(text, 14, cli::kPlain); }
// This pattern accepts both "ip" and "ipv6" prefix lists, so the two families share one result.
std::vector<std::string> ParseEosPrefixListNames(std::string_view text) { return names(text, 13, cli::kPlain); }
std::vector<std::string> ParseEosCommunityNames(std::string_view text) { return names(text, 9, cli::kStripQuotes); }
std::vector<std::string> ParseEosLargeCommunityNames(std::string_view text) {
  return names(text, 10, cli::kStripQuotes);
}
std::vector<std::string> ParseEosAsPathNames(std::string_view text) { return names(text, 11, cli::kStripQuotes); }
// The pattern wants an address before "remote-as", so a peer group line such as "neighbor SPINES
// remote-as 65001" is left out.
std::vector<std::string> ParseEosBgpNeighborsConfigured(std::string_view text) { return names(text, 3, cli::kSorted); }
std::vector<std::string> ParseEosVRFs(std::string_view text) { return names(text, 20, cli::kSorted); }

}  // namespace tarnwick::drivers::eos
