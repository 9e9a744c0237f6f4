// Readers of vtysh's JSON answers (FRR's "show ... json" commands) into the driver records.
//
// Pure functions of their input: nothing is sent, nothing is kept. Every reader first skips the
// warning lines vtysh may print ahead of the document (StripVtyshPrefix). Unreadable input gives
// an empty result, except for the neighbour-detail reader, which reports it.
//
//   std::map<vtyshjson::FRRBGPNeighborKey, drivers::BGPNeighborState> peers;
//   vtyshjson::ParseFRRBGPSummaryAllVRFsJSON(summary_text, peers);   // merges into `peers`
//   std::vector<std::string> got = vtyshjson::ParseFRRRoutesJSON(routes_text);
//
// A member of the wrong JSON type makes its whole document unreadable; null counts as absent; a
// number wanted as a whole number is taken by its integer part. Received-route documents can be
// well over 100 MB: the route readers walk them once, in place, keeping only the prefixes
// (strings, nesting and the document's end are checked; the route values are skipped unread).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/drivers/driver.h"

namespace tarnwick::drivers::vtyshjson {

// Key of a neighbour map: VRF (empty for the default VRF) and the peer address as written.
struct FRRBGPNeighborKey {
  std::string vrf;
  std::string ip;
  auto operator<=>(const FRRBGPNeighborKey&) const = default;
};
using FRRBGPNeighborMap = std::map<FRRBGPNeighborKey, BGPNeighborState>;

// One address family of a BGP summary, as read.
struct frrBGPSummaryPeer {
  int64_t remote_as = 0;
  std::string state;
  std::string peer_uptime;
  int64_t peer_uptime_msec = 0;
  int64_t pfx_rcd = 0;
  int64_t pfx_snt = 0;
};
struct frrBGPSummaryAF {
  std::vector<std::pair<std::string, frrBGPSummaryPeer>> peers;
};

// The JSON part of a vtysh answer: trimmed, and from the first "{" or "[" on when the trimmed
// text starts with anything else (no bracket at all: the trimmed text).
std::string_view StripVtyshPrefix(std::string_view text);

// Reads "show bgp vrf all summary json" (VRF name -> families; "default" is the empty VRF) or
// the single-VRF "show bgp summary json" into `out`, merging into what it holds. False when the
// text is unreadable (nothing is added then).
bool ParseFRRBGPSummaryAllVRFsJSON(std::string_view text, FRRBGPNeighborMap& out);

// The BGP sessions of a collected state from the outcome of "show bgp vrf all summary json":
// the list when it reads; otherwise the domain "bgp_neighbors" records the run's error, or
// "unreadable BGP summary: <the reply's first 200 bytes, quoted>", and the list stays absent.
void StoreFRRBGPSummary(const Outcome<std::string>& summary, DeviceState& state);

// Folds one VRF's families (IPv4 first) into a neighbour map through get/set: a peer in both
// families gets the sum of the counts and the IPv6 family's state, AS and uptime.
using SummaryGet = std::function<std::optional<BGPNeighborState>(const std::string& peer)>;
using SummarySet = std::function<void(const std::string& peer, BGPNeighborState rec)>;
void mergeFRRBGPSummary(const frrBGPSummaryAF* ipv4, const frrBGPSummaryAF* ipv6, const std::string& vrf,
                        const SummarySet& set, const SummaryGet& get);

// Reads "show bgp neighbor <peer> json". Errors (each with a record holding only peer_ip):
// "parse json: ...", "parse peer json: ...", and the "unsupported" DriverError for a peer the
// router does not know ("GetNeighborDetail (peer not present) is not implemented for platform
// frr", or "... (peer not present, response=<member>) ..." for a lone non-object member).
[[nodiscard]] Outcome<BGPNeighborDetail> ParseFRRNeighborDetailJSON(std::string_view text, const std::string& peer);

// Prefixes of "show bgp <afi> <safi> neighbor <peer> advertised-routes json" ("advertisedRoutes")
// and of "show bgp <afi> <safi> neighbor <peer> routes json" ("routes"), in document order;
// empty for unreadable text.
std::vector<std::string> ParseFRRAdvertisedRoutesJSON(std::string_view text);
std::vector<std::string> ParseFRRRoutesJSON(std::string_view text);

// Interfaces of "show interface json".
std::vector<DiscoveredInterface> parseFRRInterfacesJSON(std::string_view text);

// Kind ("subinterface", "loopback", "lag", "physical", "other"), parent and VLAN of a name.
struct FRRInterfaceClass {
  std::string kind;
  std::string parent;
  int64_t vlan = 0;
  bool operator==(const FRRInterfaceClass&) const = default;
};
FRRInterfaceClass classifyFRRInterface(std::string_view name);

// "address/len" from an address and an optional prefix length (an address that already holds
// "/" is kept as written; no length: the bare address).
std::string addrCIDR(std::string_view address, std::optional<int64_t> prefixlen);

}  // namespace tarnwick::drivers::vtyshjson
