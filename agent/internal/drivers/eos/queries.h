// Decoding of the BGP query replies: received and advertised routes, neighbour detail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/drivers/driver.h"
#include "agent/internal/drivers/json_values.h"

namespace tarnwick::drivers::eos {

// The commands for one peer; IPv6 forms when the peer contains ":".
std::string receivedRoutesCommand(std::string_view peer);
std::string advertisedRoutesCommand(std::string_view peer);
std::vector<std::string> neighborDetailCommands(std::string_view peer);
std::string resetCommand(std::string_view peer, std::string_view mode);

// The keys of "vrfs.default.bgpRouteEntries" (prefixes as the router writes them), in the
// reply's order; empty when the path is missing.
std::vector<std::string> routeEntryPrefixes(json::Value result);

// A neighbour's detail from the summary and detail results. The peer is found by address, so
// "2001:DB8::1" matches "2001:db8::1". A peer absent from "peerList" gives a detail holding only
// the peer and ErrUnsupported("GetNeighborDetail (peer not present)", "eos").
Outcome<BGPNeighborDetail> decodeNeighborDetail(std::string_view peer, json::Value summary, json::Value detail);

// The capability name of a "neighborCapabilities" key ("grCaps" -> "graceful-restart").
std::string eosCapabilityName(std::string_view key);

}  // namespace tarnwick::drivers::eos
