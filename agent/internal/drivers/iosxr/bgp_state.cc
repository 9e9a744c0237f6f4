// BGP: the configuration model's groups, neighbours, policy bindings and session knobs, and
// the operational model's sessions.
#include <set>

#include "agent/internal/base/xml.h"
#include "agent/internal/drivers/iosxr/internal.h"
#include "agent/internal/drivers/iosxr/readers.h"
#include "agent/internal/netconf/readers.h"

namespace tarnwick::drivers::iosxr {
namespace {

namespace xml = base::xml;

std::string_view trimmedValue(std::string_view block, std::string_view name) {
  return base::TrimSpace(netconf::XMLValueView(block, name));
}

// Texts once each, in first-seen order.
class Distinct {
 public:
  void Add(std::string s) {
    // insert takes a copy, so `s` is still whole when it is moved into the list.
    if (seen_.insert(s).second) out_.push_back(std::move(s));
  }
  // To be called once, after the last Add: the list is moved away while `seen_` keeps its texts,
  // so adding one of them again would have no effect.
  std::vector<std::string> Take() { return std::move(out_); }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> out_;
};

// fn(neighbor element, address) for each neighbour of the reply with an address (exact element
// names: neighbor-groups and neighbor-address are not neighbours).
template <class Fn>
void forEachNeighbor(std::string_view reply, Fn&& fn) {
  xml::ForEach(reply, "neighbor", [&](const xml::Element& n) {
    std::string_view addr = trimmedValue(n.inner, "neighbor-address");
    if (!addr.empty()) fn(n.inner, addr);
  });
}

}  // namespace

// No value means that the reply has no tag starting with "bgp"; an empty map means BGP without
// groups.
std::optional<MemberMap> ParseIosXrBgpCfgGroups(std::string_view reply) {
  if (!detail::Contains(reply, "<bgp")) return std::nullopt;
  MemberMap out;
  // Naming the declared groups first gives a group without members its own empty entry. The walk
  // below then appends members, and also creates entries for groups that are only referred to.
  for (std::string& g : xrCollectElementText(reply, "neighbor-group-name")) out[std::move(g)];
  netconf::ForEachXMLBlock(reply, "neighbor", [&](std::string_view block) {
    std::string_view addr = trimmedValue(block, "neighbor-address");
    std::string_view group = trimmedValue(block, "neighbor-group-add-member");
    if (!addr.empty() && !group.empty()) out[std::string(group)].emplace_back(addr);
  });
  return out;
}

// Addresses are gathered from the whole reply whatever block they stand in, so a peer address used
// in two VRFs appears once.
std::optional<std::vector<std::string>> ParseIosXrBgpCfgNeighborsConfigured(std::string_view reply) {
  if (!detail::Contains(reply, "<bgp")) return std::nullopt;
  Distinct d;
  for (std::string& a : xrCollectElementText(reply, "neighbor-address")) d.Add(std::move(a));
  return d.Take();
}

std::optional<std::vector<std::string>> ParseIosXrBgpCfgPolicyBindings(std::string_view reply) {
  if (!detail::Contains(reply, "<bgp")) return std::nullopt;
  Distinct d;
  forEachNeighbor(reply, [&](std::string_view n, std::string_view addr) {
    xml::ForEach(n, "neighbor-af", [&](const xml::Element& af) {
      std::string_view fam = trimmedValue(af.inner, "af-name");
      std::string key = fam.empty() ? std::string(addr) : fmt::format("{}/{}", addr, fam);
      if (std::string_view in = trimmedValue(af.inner, "route-policy-in"); !in.empty()) {
        d.Add(fmt::format("{}|import|{}", key, in));
      }
      if (std::string_view out = trimmedValue(af.inner, "route-policy-out"); !out.empty()) {
        d.Add(fmt::format("{}|export|{}", key, out));
      }
    });
  });
  return d.Take();
}

std::optional<std::vector<std::string>> ParseIosXrBgpCfgSessionKnobs(std::string_view reply) {
  if (!detail::Contains(reply, "<bgp")) return std::nullopt;
  Distinct d;
  forEachNeighbor(reply, [&](std::string_view n, std::string_view addr) {
    xml::ForEach(n, "neighbor-af", [&](const xml::Element& af) {
      if (!detail::Contains(netconf::XMLValueView(af.inner, "default-originate"), "<enable>true<")) return;
      const bool v6 = detail::Contains(netconf::XMLValueView(af.inner, "af-name"), "6");
      d.Add(fmt::format("{}/{}|default-originate", addr, v6 ? "ipv6" : "ipv4"));
    });
  });
  return d.Take();
}

// ---- operational sessions ----

std::string normalizeXRBGPState(std::string_view state) {
  state = base::TrimSpace(state);
  static constexpr std::pair<std::string_view, std::string_view> kStates[] = {
      {"bgp-st-idle", "Idle"},          {"bgp-st-connect", "Connect"},         {"bgp-st-active", "Active"},
      {"bgp-st-opensent", "OpenSent"}, {"bgp-st-openconfirm", "OpenConfirm"}, {"bgp-st-estab", "Established"},
  };
  for (const auto& [from, to] : kStates) {
    if (state == from) return std::string(to);
  }
  // A state outside the table is passed on trimmed but otherwise unchanged, so a reader of the
  // result has to expect other texts than these six.
  return std::string(state);
}

namespace {

// Appends one state to `out`, or nothing when the block has no address.
void readNeighbor(std::string_view block, std::string_view vrf, std::vector<BGPNeighborState>& out) {
  std::string_view addr = netconf::XMLValueView(block, "neighbor-address");
  if (addr.empty()) return;
  BGPNeighborState n;
  // The counts are totals over the families: 100 accepted prefixes in one af-data block and 20 in
  // another give 120.
  netconf::ForEachXMLBlock(block, "af-data", [&](std::string_view af) {
    n.received_prefixes += base::IntOrZero(netconf::XMLValueView(af, "prefixes-accepted"));
    n.advertised_prefixes += base::IntOrZero(netconf::XMLValueView(af, "prefixes-advertised"));
  });
  n.uptime_seconds = base::IntOrZero(netconf::XMLValueView(block, "connection-established-time"));
  // Hours, minutes and seconds: 3725 s is "1h2m5s", 90000 s "25h0m0s".
  if (n.uptime_seconds > 0) n.uptime = base::FormatDuration(std::chrono::seconds(n.uptime_seconds));
  n.peer_ip = std::string(base::TrimSpace(addr));
  n.asn = std::string(trimmedValue(block, "remote-as"));
  n.state = normalizeXRBGPState(netconf::XMLValueView(block, "connection-state"));
  n.vrf = std::string(vrf);
  out.push_back(std::move(n));
}

}  // namespace

// Neighbours of the default VRF come first and have an empty `vrf`; the others carry the name from
// their vrf block. The same peer address may therefore occur more than once, told apart by `vrf`.
std::vector<BGPNeighborState> parseIOSXRBGPNeighbors(std::string_view reply) {
  std::vector<BGPNeighborState> out;
  netconf::ForEachXMLBlock(reply, "default-vrf", [&](std::string_view dv) {
    netconf::ForEachXMLBlock(dv, "neighbor", [&](std::string_view n) { readNeighbor(n, "", out); });
  });
  netconf::ForEachXMLBlock(reply, "vrf", [&](std::string_view v) {
    std::string_view name = trimmedValue(v, "vrf-name");
    netconf::ForEachXMLBlock(v, "neighbor", [&](std::string_view n) { readNeighbor(n, name, out); });
  });
  return out;
}

}  // namespace tarnwick::drivers::iosxr
