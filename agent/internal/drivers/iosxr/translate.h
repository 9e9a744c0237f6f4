// Turning an IOS XR deploy artifact (command-line text) into edit-config payloads of the IOS XR
// configuration models: routing policy, static routes, interfaces and BGP. The router parses
// the policy language itself; the readers here find block boundaries and the few statements
// the payloads carry, and every text they insert is XML-escaped.
//
//   PolicyBlocks p = parseXRConfig(text);
//   std::string rpl = buildRoutingPolicyXML(p);                 // "" when there is none
//   std::string st = buildXRStaticXML(parseXRStaticSection(text));
//   base::Result<XRBGPConfig> bgp = parseXRBGPSection(text);   // fails on an AS it cannot read
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/error.h"

namespace tarnwick::drivers::iosxr {

// ---- routing policy ----

// Block name -> block text (header to end line inclusive, lines as written), one map per kind.
struct PolicyBlocks {
  std::map<std::string, std::string> prefix_sets, community_sets, large_community_sets, as_path_sets,
      route_policies;
  size_t text_bytes = 0;  // names and texts together (what the payload carries, before escaping)
  bool empty() const {
    return prefix_sets.empty() && community_sets.empty() && large_community_sets.empty() && as_path_sets.empty() &&
           route_policies.empty();
  }
};

PolicyBlocks parseXRConfig(std::string_view text);
std::string buildRoutingPolicyXML(const PolicyBlocks& blocks);

// ---- static routes and interfaces ----

struct XRIface {
  std::string name, description, vrf, vlan_id, ipv4_addr, ipv4_mask, ipv6;
  bool operator==(const XRIface&) const = default;
};

struct XRStaticRoute {
  std::string prefix;
  int64_t prefix_len = 0;
  bool is_v6 = false;
  std::string interface, next_hop;
  int64_t tag = 0;
  bool operator==(const XRStaticRoute&) const = default;
};

std::vector<XRIface> parseXRInterfaceStanzas(std::string_view text);
std::string buildXRInterfaceXML(const std::vector<XRIface>& ifaces);
std::vector<XRStaticRoute> parseXRStaticSection(std::string_view text);
std::string buildXRStaticXML(const std::vector<XRStaticRoute>& routes);

// ---- BGP ----

struct XRAggregate {
  std::string family, prefix;
  int64_t prefix_len = 0;
  bool summary_only = false, as_set = false;
};
struct XRNetwork {
  std::string family, prefix;
  int64_t prefix_len = 0;
};
struct XRNeighborAF {
  std::string family, policy_in, policy_out;
  int64_t max_prefix = 0, max_pfx_pct = 0;
  bool discard_extra = false;
};
struct XRNeighbor {
  std::string address;
  int64_t remote_as = 0;
  std::string description;
  std::vector<XRNeighborAF> afs;
};
struct XRRPKIServer {
  std::string address;
  int64_t port = 0;
  std::string source_interface;
};
struct XRBGPConfig {
  int64_t asn = 0;
  std::string router_id;
  std::vector<std::string> global_afs;
  std::vector<XRAggregate> aggregates;
  std::vector<XRNetwork> networks;
  std::vector<XRNeighbor> neighbors;
  std::vector<XRRPKIServer> rpki_servers;
};

// The "router bgp" section (default VRF only). An AS number in asplain or asdot form
// ("1.100" is 65636); an AS that is neither fails the parse with a message naming the line.
base::Result<XRBGPConfig> parseXRBGPSection(std::string_view text);
std::string buildXRBGPXML(const XRBGPConfig& cfg);

// An AS number as written: asplain ("4200000000") or asdot ("64086.59904"), at most 32 bits.
bool parseASNumber(std::string_view s, int64_t* out);

}  // namespace tarnwick::drivers::iosxr
