// The readers of Junos NETCONF replies (BGP, interfaces, routes, policies, rpc-errors) over any
// reply text. Properties: the copy-free block and value readers agree with the copying ones, and
// the escape of request text cannot close an element or form the end marker, and decodes back.
#include <string>
#include <vector>

#include "agent/internal/netconf/readers.h"
#include "fuzz/fuzz_check.h"

namespace {

namespace netconf = tarnwick::netconf;

constexpr std::string_view kTags[] = {"bgp-peer", "peer-state", "prefix-list", "physical-interface", "name",
                                      "rt-destination", "rpc-error", "error-message", "a"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view tag = kTags[data[0] % std::size(kTags)];
  const std::string_view reply = tarnwick::fuzz::Text(data + 1, size - 1);

  std::vector<std::string_view> views;
  netconf::ForEachXMLBlock(reply, tag, [&](std::string_view b) { views.push_back(b); });
  const std::vector<std::string> blocks = netconf::SplitXMLBlocks(reply, tag);
  FUZZ_CHECK(views.size() == blocks.size(), "as many blocks either way");
  for (size_t i = 0; i < views.size(); ++i) FUZZ_CHECK(views[i] == blocks[i], "the same blocks");
  FUZZ_CHECK(netconf::XMLValueView(reply, tag) == netconf::ExtractXMLValue(reply, tag), "the same value");

  (void)netconf::ExtractJunosVersion(reply);
  (void)netconf::ExtractJunosModel(reply);
  (void)netconf::ParseBGPNeighbors(reply);
  (void)netconf::ParseBGPNeighborsFull(reply);
  (void)netconf::ParseBGPSummaryUptimes(reply);
  (void)netconf::ParseBGPNeighborDetail(reply);
  (void)netconf::ParseReceivedPrefixes(reply);
  (void)netconf::ParseInterfaces(reply);
  (void)netconf::ParsePolicyNames(reply);
  (void)netconf::ParsePrefixListNames(reply);
  (void)netconf::ParseRPCWarnings(reply);
  (void)netconf::IsStatementNotFound(reply);
  (void)netconf::extractAllTagValues(reply, tag);
  (void)netconf::extractAttrValue(reply, tag, "junos:style");
  (void)netconf::extractXMLInt(reply, tag);
  (void)netconf::normalizeJunosPeerAddress(reply);
  (void)netconf::collapse(reply);
  (void)netconf::junosInterfaceKind(reply);

  const std::string escaped = netconf::XMLEscape(reply);
  FUZZ_CHECK(escaped.find_first_of("<>") == std::string::npos, "escaped text holds no markup");
  FUZZ_CHECK(netconf::XMLUnescape(escaped) == reply, "escaped text decodes back");
  (void)netconf::XMLUnescape(reply);
  return 0;
}
