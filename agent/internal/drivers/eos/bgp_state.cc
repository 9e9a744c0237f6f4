// BGP sessions from the summaries and the neighbour detail.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/eos/state.h"

namespace tarnwick::drivers::eos {
namespace {

// Seconds since an epoch time, for an established session; 0 otherwise.
int64_t uptimeSince(json::Value up_down_time, std::string_view state, int64_t now) {
  // The guard covers a missing or non-numeric time and a session that is not up. Otherwise the
  // uptime is the distance to now: 1700000600 - 1700000000 gives 600.
  std::optional<double> t = json::AsNumber(up_down_time);
  if (!t || *t <= 0 || !base::EqualFold(state, "Established")) return 0;
  int64_t secs = now - json::intFromJSON(up_down_time);
  // A router clock ahead of the agent's would give a negative age. It becomes 0, which the callers
  // below take as no uptime known.
  return secs < 0 ? 0 : secs;
}

}  // namespace

std::vector<BGPNeighborState> eosExtractPeers(json::Value summary, int64_t now) {
  std::vector<BGPNeighborState> out;
  auto peers = json::AsObject(json::deepGet(summary, {"vrfs", "default", "peers"}));
  if (!peers) return out;
  for (auto [key, v] : *peers) {
    if (!v.is_object()) continue;
    BGPNeighborState n;
    // Lower case matters: joinNeighborDetail looks this text up among lower-cased addresses, and
    // an IPv6 peer in another case would miss.
    n.peer_ip = base::ToLower(key);
    n.state = std::string(json::stringFromJSON(json::Member(v, "peerState")));
    n.asn = std::string(json::stringFromJSON(json::Member(v, "asn")));
    n.received_prefixes = json::NumberInt(json::Member(v, "prefixAccepted"));
    n.advertised_prefixes = json::NumberInt(json::Member(v, "prefixAdvertised"));
    n.uptime_seconds = uptimeSince(json::Member(v, "upDownTime"), n.state, now);
    out.push_back(std::move(n));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.peer_ip < b.peer_ip; });
  return out;
}

// Adds to the table instead of replacing it, so the IPv4 and IPv6 replies can be read into the
// same one, one call after the other.
void parseEOSBGPNeighbors(json::Value detail, NeighborDetailTable& table, int64_t now) {
  auto vrfs = json::AsObject(json::Member(detail, "vrfs"));
  if (!vrfs) return;
  for (auto [vrf_key, vrf] : *vrfs) {
    if (!vrf.is_object()) continue;
    const std::string vrf_name = vrf_key == "default" ? std::string() : std::string(vrf_key);
    auto list = json::AsArray(json::Member(vrf, "peerList"));
    if (!list) continue;
    for (json::Element p : *list) {
      if (!p.is_object()) continue;
      std::string_view addr = json::stringFromJSON(json::Member(p, "peerAddress"));
      if (addr.empty()) continue;
      auto [it, fresh] = table.try_emplace({vrf_name, std::string(addr)});
      BGPNeighborState& n = it->second;
      if (fresh) {
        n.peer_ip = std::string(addr);
        n.vrf = vrf_name;
      }
      if (std::string asn = json::TextOrInteger(json::Member(p, "asn")); !asn.empty()) n.asn = std::move(asn);
      if (auto s = json::AsString(json::Member(p, "state"))) n.state = std::string(*s);
      // The state has to be stored first, as uptimeSince reads it. A zero leaves an uptime from an
      // earlier entry in place.
      if (int64_t up = uptimeSince(json::Member(p, "upDownTime"), n.state, now); up > 0) n.uptime_seconds = up;
      // Counts add up over entries with the same VRF and address: 12 from one reply and 3 from the
      // other give 15.
      n.received_prefixes += json::NumberInt(json::Member(p, "prefixesAccepted"));
      n.advertised_prefixes += json::NumberInt(json::Member(p, "prefixesSent"));
    }
  }
}

// For the default VRF the detail only fills an empty AS number or zero uptime of a summary peer;
// it adds no peer there. Peers of other VRFs are appended whole, after the sorted ones.
void joinNeighborDetail(std::vector<BGPNeighborState>& neighbors, const NeighborDetailTable& table) {
  // The pointers refer into the table, which must stay unchanged while this map is in use.
  std::unordered_map<std::string, const BGPNeighborState*> by_addr;  // default VRF, lower-cased
  for (const auto& [key, n] : table) {
    if (key.first.empty()) by_addr.emplace(base::ToLower(key.second), &n);
  }
  for (BGPNeighborState& n : neighbors) {
    auto it = by_addr.find(n.peer_ip);
    if (it == by_addr.end()) continue;
    if (n.asn.empty()) n.asn = it->second->asn;
    if (n.uptime_seconds == 0) n.uptime_seconds = it->second->uptime_seconds;
  }
  for (const auto& [key, n] : table) {
    if (!key.first.empty()) neighbors.push_back(n);
  }
}

}  // namespace tarnwick::drivers::eos
