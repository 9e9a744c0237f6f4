// Pulled configuration: every BGP connection, template, list, rule and addressed interface.
#include "agent/internal/base/text.h"
#include "agent/internal/drivers/mikrotik/driver.h"
#include "agent/internal/drivers/mikrotik/readers.h"

namespace tarnwick::drivers::mikrotik {

using base::Result;

// Pulls the router's configuration one section at a time, passing each menu's rows to its parser
// and clearing empty sections at the end. A failed read leaves its section unset and does not stop
// the pull or set an error, so a missing list can mean either nothing found or not readable. Only
// a failed Begin returns an error. Neighbours must be read before templates, whose member counts
// come from them.
Outcome<DiscoveredConfig> Driver::PullConfig(const base::Context& ctx) {
  Operation op = Begin(ctx);
  DiscoveredConfig cfg;
  cfg.platform = std::string(kPlatform);
  cfg.collected_at = base::FormatRFC3339(std::chrono::system_clock::now(), true);
  if (!op) return {std::move(cfg), op.error()};
  rosapi::Client& c = *api_;
  if (Result<rosapi::Rows> r = c.GetBGPPeers(); r) cfg.neighbors = parseMikrotikNeighbors(r->rows);
  if (Result<rosapi::Rows> r = c.GetBGPTemplates(); r) {
    cfg.peer_groups = parseMikrotikTemplates(
        r->rows, cfg.neighbors ? std::span<const DiscoveredNeighbor>(*cfg.neighbors) : std::span<const DiscoveredNeighbor>{});
  }
  if (Result<rosapi::Rows> r = c.GetRoutingFilterCommunityLists(); r) cfg.communities = parseMikrotikCommunities(r->rows);
  if (Result<rosapi::Rows> r = c.GetRoutingFilterAddressLists(); r) cfg.prefix_lists = parseMikrotikPrefixLists(r->rows);
  if (Result<rosapi::Rows> r = c.GetAddressLists(); r) {
    std::vector<DiscoveredPrefixList> fw = parseMikrotikFWAddressLists(r->rows);
    // If the routing filter read failed there is no list yet, and inserting through an empty
    // optional would be undefined behaviour.
    if (!cfg.prefix_lists) cfg.prefix_lists.emplace();
    cfg.prefix_lists->insert(cfg.prefix_lists->end(), fw.begin(), fw.end());
  }
  if (Result<rosapi::Rows> r = c.GetFilterRules(); r) {
    cfg.policies = parseMikrotikFilterRules(r->rows);
    cfg.as_path_filters = parseMikrotikASPathFilters(r->rows);
  }
  if (Result<rosapi::Rows> ifs = c.GetInterfaces(); ifs) {
    Result<rosapi::Rows> v4 = c.GetIPAddresses(), v6 = c.GetIPv6Addresses();
    static const std::vector<rosapi::Row> kNone;
    // A failed address read counts as no addresses, so an interface addressed only in that family
    // drops out of the result.
    cfg.interfaces = parseMikrotikInterfaces(ifs->rows, v4 ? v4->rows : kNone, v6 ? v6->rows : kNone);
  }
  // A section in which nothing was found has no list.
  auto dropEmpty = [](auto& list) {
    if (list && list->empty()) list.reset();
  };
  dropEmpty(cfg.neighbors);
  dropEmpty(cfg.peer_groups);
  dropEmpty(cfg.communities);
  dropEmpty(cfg.prefix_lists);
  dropEmpty(cfg.policies);
  dropEmpty(cfg.as_path_filters);
  dropEmpty(cfg.interfaces);
  return {std::move(cfg), {}};
}

}  // namespace tarnwick::drivers::mikrotik
