// BGP queries: route lists, neighbour detail and the reset command.
#include <fmt/format.h>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/eos/queries.h"

namespace tarnwick::drivers::eos {
namespace {

// A colon is the whole test, so the text is not checked to be a valid address.
bool isV6(std::string_view peer) { return peer.find(':') != std::string_view::npos; }

// Same address, whatever the writing ("2001:DB8::1" and "2001:db8:0::1").
bool sameAddress(std::string_view a, std::string_view b) {
  // Comparing the text first lets two equal strings match even if they do not parse as addresses.
  // Beyond that, both sides have to parse.
  if (a == b) return true;
  auto x = base::ParseIP(a), y = base::ParseIP(b);
  return x && y && *x == *y;
}

}  // namespace

std::string receivedRoutesCommand(std::string_view peer) {
  return isV6(peer) ? fmt::format("show ipv6 bgp peers {} routes", peer)
                    : fmt::format("show ip bgp neighbors {} routes", peer);
}

std::string advertisedRoutesCommand(std::string_view peer) {
  return isV6(peer) ? fmt::format("show ipv6 bgp peers {} advertised-routes", peer)
                    : fmt::format("show ip bgp neighbors {} advertised-routes", peer);
}

// The summary comes first and the detail second, the same order as the arguments of
// decodeNeighborDetail.
std::vector<std::string> neighborDetailCommands(std::string_view peer) {
  if (isV6(peer)) return {"show ipv6 bgp summary", fmt::format("show ipv6 bgp peers {}", peer)};
  return {"show ip bgp summary", fmt::format("show ip bgp neighbors {}", peer)};
}

std::string resetCommand(std::string_view peer, std::string_view mode) {
  // Only "soft", in whatever case, gives the soft form; other modes, the empty one included, clear
  // the session fully.
  return base::ToLower(mode) == "soft" ? fmt::format("clear ip bgp {} soft", peer) : fmt::format("clear ip bgp {}", peer);
}

std::vector<std::string> routeEntryPrefixes(json::Value result) {
  std::vector<std::string> out;
  if (auto entries = json::AsObject(json::deepGet(result, {"vrfs", "default", "bgpRouteEntries"}))) {
    // The prefixes are the keys of the object, so the route data under them is not looked at.
    for (auto [prefix, unused] : *entries) out.emplace_back(prefix);
  }
  return out;
}

std::string eosCapabilityName(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"grCaps", "graceful-restart"},
      {"addPathsCaps", "add-paths"},
      {"fourOctetAsnCap", "4-byte-asn"},
      {"routeRefreshCap", "route-refresh"},
      {"sendEorMessages", "end-of-rib"},
      {"multiprotocolCaps", "multiprotocol"},
      {"enhancedRouteRefreshCap", "enhanced-route-refresh"},
  };
  for (const auto& [k, name] : kNames) {
    if (k == key) return std::string(name);
  }
  // A key missing from the table is passed through as it stands, so an unfamiliar capability is
  // still reported.
  return std::string(key);
}

// The prefix counts come from the summary and everything else from the detail. A peer missing from
// the summary only leaves the counts at 0, whereas one missing from the detail is an error.
Outcome<BGPNeighborDetail> decodeNeighborDetail(std::string_view peer, json::Value summary, json::Value detail) {
  BGPNeighborDetail d{.peer_ip = std::string(peer)};

  int64_t accepted = 0, advertised = 0;
  if (auto peers = json::AsObject(json::deepGet(summary, {"vrfs", "default", "peers"}))) {
    for (auto [key, v] : *peers) {
      // Addresses are compared by value because the device may write an IPv6 peer differently from
      // the caller.
      if (!v.is_object() || !sameAddress(key, peer)) continue;
      accepted = json::intFromJSON(json::Member(v, "prefixAccepted"));
      advertised = json::intFromJSON(json::Member(v, "prefixAdvertised"));
      break;
    }
  }

  json::Value entry;
  if (auto list = json::AsArray(json::deepGet(detail, {"vrfs", "default", "peerList"}))) {
    for (json::Element p : *list) {
      auto addr = json::AsString(json::Member(p, "peerAddress"));
      if (p.is_object() && addr && sameAddress(*addr, peer)) {
        entry = p;
        break;
      }
    }
  }
  // The error travels with a detail that has nothing but peer_ip filled in, so callers must check
  // it before they use the other fields.
  if (!entry) return {std::move(d), ErrUnsupported("GetNeighborDetail (peer not present)", "eos")};

  // Both helpers read from entry, so they belong after the check that a peer was found.
  auto text = [&](const char* key) { return std::string(json::stringFromJSON(json::Member(entry, key))); };
  auto num = [&](const char* key) { return json::intFromJSON(json::Member(entry, key)); };
  d.peer_asn = text("asn");
  d.peer_router_id = text("routerId");
  d.peer_description = text("description");
  d.peer_group = text("peerGroupName");
  d.local_asn = text("localAsn");
  d.local_router_id = text("localRouterId");
  d.state = text("state");
  d.hold_time_configured = num("configHoldTime");
  d.hold_time_negotiated = num("holdTime");
  d.keepalive_configured = num("configKeepaliveTime");
  d.keepalive_negotiated = num("keepaliveTime");
  d.messages_received = num("lastRcvd");
  d.messages_sent = num("lastSent");
  // The field is set only for a positive count and otherwise keeps its default.
  if (int64_t up = num("establishedTransitions"); up > 0) d.connections_up = up;

  // An error received from the peer takes precedence, and "lastErrorCode" is read only when there
  // is none. Code "Cease" with subcode "Reset" gives "Cease: Reset"; a subcode that is empty or
  // repeats the code is left out.
  if (std::string code = text("lastErrorRcvdCode"); !code.empty()) {
    std::string sub = text("lastErrorRcvdSubcode");
    d.last_error = sub.empty() || sub == code ? code : fmt::format("{}: {}", code, sub);
    // The move has to come last, because the line above still reads code.
    d.last_error_code = std::move(code);
  } else if (std::string other = text("lastErrorCode"); !other.empty()) {
    d.last_error = other;
    d.last_error_code = std::move(other);
  }

  if (auto caps = json::AsObject(json::Member(entry, "neighborCapabilities"))) {
    for (auto [key, v] : *caps) {
      // A capability is listed only if its "enabled" is true; a mere mention of it is not enough.
      if (json::AsBool(json::Member(v, "enabled")) == std::optional<bool>(true)) {
        d.capabilities.push_back(eosCapabilityName(key));
      }
    }
  }
  // Exactly one family is reported, chosen by the form of the peer's own address, and it carries
  // the counts found in the summary.
  d.address_families.push_back(
      {.family = isV6(peer) ? "ipv6-unicast" : "ipv4-unicast", .accepted = accepted, .advertised = advertised});
  return {std::move(d), {}};
}

}  // namespace tarnwick::drivers::eos
