// Readers of the EOS "show ... | json" results that state collection uses. Each takes results
// as simdjson values (absent when the reply held none) and never fails: a member of an
// unexpected type counts as absent.
//
//   std::vector<BGPNeighborState> peers = eos::eosExtractPeers(reply.at(2), time(nullptr));
//   eos::NeighborDetailTable detail;
//   eos::parseEOSBGPNeighbors(reply.at(1), detail, time(nullptr));
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/internal/drivers/driver.h"
#include "agent/internal/drivers/json_values.h"

namespace tarnwick::drivers::eos {

// BGP sessions of a summary's default VRF ("vrfs.default.peers"): address lower-cased, state,
// text AS number, prefix counts; UptimeSeconds = now - "upDownTime" (an epoch time) for an
// established session. Sorted by address.
std::vector<BGPNeighborState> eosExtractPeers(json::Value summary, int64_t now);

// (VRF name, the default VRF as ""; peer address as written) -> session.
using NeighborDetailTable = std::map<std::pair<std::string, std::string>, BGPNeighborState>;

// Adds the peers of one "show ip(v6) bgp neighbors vrf all" result: a peer reported again (by
// the other family) keeps one entry whose prefix counts are the sums.
void parseEOSBGPNeighbors(json::Value detail, NeighborDetailTable& table, int64_t now);

// The summary sessions, completed from the detail table where a default-VRF detail entry is the
// same session (AS number, uptime), followed by the sessions of the other VRFs: no session twice.
void joinNeighborDetail(std::vector<BGPNeighborState>& neighbors, const NeighborDetailTable& table);

// Interfaces of "show interfaces" with the IPv6 addresses of "show ipv6 interface", by name.
std::vector<DiscoveredInterface> parseEOSInterfaces(json::Value interfaces, json::Value ipv6);
std::map<std::string, std::vector<std::string>> parseEOSv6Addresses(json::Value ipv6);

struct InterfaceClass {
  std::string kind;
  std::string parent;
  int64_t vlan = 0;
  bool operator==(const InterfaceClass&) const = default;
};
InterfaceClass eosClassifyInterface(std::string_view name);

// "address/length" of an address object ("address" with "maskLen", "masklen" or "subnet"), or
// empty for no address or 0.0.0.0.
std::string eosIPToCIDR(json::Value address);

// Interface -> VLANs (sorted) of "show interfaces switchport", trunk ranges expanded against the
// VLANs of "show vlan".
std::map<std::string, std::vector<int64_t>> parseEOSSwitchports(json::Value switchports, json::Value vlans);
std::vector<int64_t> parseEOSVlanIDs(json::Value vlans);
// A trunk's allowed-VLAN text ("1-3,5", "ALL", "NONE") as VLAN numbers in first-taken order.
std::vector<int64_t> expandEOSVlanRange(std::string_view text, const std::vector<int64_t>& configured);

}  // namespace tarnwick::drivers::eos
