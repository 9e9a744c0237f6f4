// IOS XE state collection, health check and running configuration, per transport.
#include <fmt/format.h>

#include "agent/internal/base/text.h"
#include "agent/internal/base/xml.h"
#include "agent/internal/drivers/iosxe/config_readers.h"
#include "agent/internal/drivers/iosxe/driver.h"
#include "agent/internal/drivers/iosxe/internal.h"
#include "agent/internal/drivers/iosxe/readers.h"

namespace tarnwick::drivers::iosxe {
namespace {

// Collects device state and answers health checks over NETCONF or SSH show commands. CollectState
// prepares the neighbour and interface lists, reads the version, fills the lists from operational
// NETCONF data or from the two ByShow methods, then lets storeRunningConfig add what the
// configuration holds. That last step comes after the interfaces because it may enrich them.
// Failed neighbour, interface and configuration reads are noted per domain in the shared
// DeviceState, so one failure does not discard the rest.
constexpr std::string_view kNativeNS = "http://cisco.com/ns/yang/Cisco-IOS-XE-native";

std::string firstText(std::string_view s, std::string_view name) {
  return std::string(detail::Trim(base::xml::Text(s, name, base::xml::Names::kLocal)));
}

std::string nowRFC3339() { return base::FormatRFC3339(std::chrono::system_clock::now(), /*utc=*/false); }

}  // namespace

Outcome<std::string> Driver::GetRunningConfig(const base::Context& ctx, const ManagedScope&) {
  Operation op = Begin(ctx);
  if (!op) return {{}, op.error()};
  Scope scope(*this, op);
  if (use_nc_) {
    netconf::Reply r = nc_->GetConfig("");
    return {std::move(r.text), r.err};
  }
  auto out = sshExec(ctx, "show running-config");
  if (!out) return {{}, out.error()};
  return {std::move(*out), {}};
}

// Only a failed Begin becomes the outcome's error. A device that does not answer gives a normal
// outcome with the reason in errors, and returns before healthy is set, so callers must look at
// the result as well as the error.
Outcome<HealthResult> Driver::HealthCheck(const base::Context& ctx) {
  Operation op = Begin(ctx);
  if (!op) return {{}, op.error()};
  Scope scope(*this, op);
  HealthResult h;
  if (use_nc_) {
    netconf::Reply r = ncRPC(fmt::format(
        R"(<get-config><source><running/></source><filter type="subtree"><native xmlns="{}"><version/><hostname/></native></filter></get-config>)",
        kNativeNS));
    if (!r.ok()) {
      h.errors.push_back(fmt::format("NETCONF get-config failed: {}", r.err.Message()));
      return {h, {}};
    }
    if (std::string v = firstText(r.text, "version"); !v.empty()) h.router_facts["version"] = v;
    if (std::string v = firstText(r.text, "hostname"); !v.empty()) h.router_facts["hostname"] = v;
  } else {
    auto out = sshExec(ctx, "show version");
    if (!out) {
      h.errors.push_back(fmt::format("show version failed: {}", out.error().Message()));
      return {h, {}};
    }
    // The first line naming the version: later ones (the licence text) name others.
    detail::ForEachLine(*out, [&](std::string_view l) {
      if (!h.router_facts.contains("version") && detail::Contains(l, "Version")) {
        h.router_facts["version"] = std::string(detail::Trim(l));
      }
    });
    // The hostname is optional here: if this command fails, the fact is left out and the check
    // still succeeds.
    if (auto host = sshExec(ctx, "show running-config | include hostname")) {
      std::string_view t = detail::Trim(*host);
      // Drops the nine characters of the keyword and its space, so "hostname edge1" becomes
      // "edge1".
      if (t.starts_with("hostname ")) t.remove_prefix(9);
      h.router_facts["hostname"] = std::string(detail::Trim(t));
    }
  }
  h.router_facts["platform"] = std::string(kPlatform);
  h.router_facts["transport"] = std::string(transportName());
  h.healthy = true;
  return {h, {}};
}

// Dereferences st.bgp_neighbors at once, so the caller must have emplaced it. Rows come from the
// summary commands first; the prefix counts are then joined on by peer address.
void Driver::collectBGPByShow(const base::Context& ctx, DeviceState& st) {
  auto& list = *st.bgp_neighbors;
  // With record false, a failed command is skipped silently. Only the global IPv4 summary reports
  // its error, so a device that rejects the IPv6 or VRF variants does not mark the whole domain as
  // failed.
  auto append = [&](std::string_view cmd, std::string_view vrf, bool record) {
    auto out = sshExec(ctx, cmd);
    if (!out) {
      if (record) st.NoteDomainError(kDomainBGPNeighbors, out.error());
      return;
    }
    for (BGPNeighborState& n : parseIOSXEBGPSummary(*out, vrf)) list.push_back(std::move(n));
  };
  append("show ip bgp summary", "", true);
  append("show bgp ipv6 unicast summary", "", false);
  for (const std::string& vrf : listIOSXEVRFs([&](std::string_view c) { return sshExec(ctx, c); })) {
    append(fmt::format("show ip bgp vrf {} summary", vrf), vrf, false);
    append(fmt::format("show bgp vpnv6 unicast vrf {} summary", vrf), vrf, false);
  }
  // Sums per peer over both address families. A new entry starts at zero, so a peer with 100
  // received prefixes in the first output and 20 in the second ends with 120. Peers found in
  // neither output keep the counts from the summary parser.
  std::map<std::string, std::pair<int64_t, int64_t>> counts;
  for (std::string_view cmd : {"show ip bgp neighbors", "show bgp ipv6 unicast neighbors"}) {
    auto out = sshExec(ctx, cmd);
    if (!out) continue;
    for (auto& [peer, c] : parseIOSXEAllNeighborsPrefixes(*out)) {
      counts[peer].first += c.first;
      counts[peer].second += c.second;
    }
  }
  for (BGPNeighborState& n : list) {
    if (auto it = counts.find(n.peer_ip); it != counts.end()) {
      n.received_prefixes = it->second.first;
      n.advertised_prefixes = it->second.second;
    }
  }
}

void Driver::collectInterfacesByShow(const base::Context& ctx, DeviceState& st) {
  auto brief = sshExec(ctx, "show ip interface brief");
  if (!brief) {
    st.NoteDomainError(kDomainInterfaces, brief.error());
    return;
  }
  // Empty output leaves the interface list empty without noting an error, and saves the two
  // further commands.
  if (brief->empty()) return;
  // These two outputs only add detail. If either fails, the parser gets an empty string in its
  // place and the interfaces from the brief listing are still stored.
  auto desc = sshExec(ctx, "show interfaces description");
  auto ether = sshExec(ctx, "show etherchannel summary");
  for (DiscoveredInterface& i : parseIOSXEInterfaces(*brief, desc ? *desc : "", ether ? *ether : "")) {
    st.interfaces->push_back(std::move(i));
  }
}

void Driver::storeRunningConfig(const base::Context& ctx, DeviceState& st) {
  // CollectState's own Operation is still alive here and GetRunningConfig calls Begin again, so
  // Begin has to accept this nested call.
  Outcome<std::string> rc = GetRunningConfig(ctx, {});
  if (!rc.ok()) {
    // Policy names and prefix lists are both read from this one text, so a failed fetch is noted
    // against both domains.
    st.NoteDomainError(kDomainPolicyNames, rc.error);
    st.NoteDomainError(kDomainPrefixLists, rc.error);
    return;
  }
  const std::string& text = rc.value;
  auto& obs = st.observed_config;
  // The parser is chosen by what the text looks like, not by the transport that delivered it.
  if (looksLikeNetconfXML(text)) {
    std::optional<NativeObserved> n = ParseIosXeNativeConfig(text);
    if (!n) {
      st.NoteDomainErrorf(kDomainPolicyNames, "running-config returned XML this agent could not parse");
      st.NoteDomainErrorf(kDomainPrefixLists, "running-config returned XML this agent could not parse");
      return;
    }
    st.policy_names = n->PolicyNames;
    st.prefix_lists = n->PrefixLists;
    obs[kObservedPolicies] = n->PolicyNames;
    obs[kObservedPrefixLists] = n->PrefixLists;
    obs[kObservedPrefixListEntries] = n->PrefixListEntries;
    obs[kObservedCommunities] = n->Communities;
    obs[kObservedCommunityMembers] = n->CommunityMembers;
    obs[kObservedASPathSets] = n->AsPathSets;
    obs[kObservedASPathMembers] = n->AsPathMembers;
    obs[kObservedPolicyBindings] = n->PolicyBindings;
    obs[kObservedVRFs] = n->Vrfs;
    // Each of these keys is written only when its parser returns a value, so a missing key stays
    // distinct from a section that was parsed and found empty.
    if (auto r = ParseIosXeNativeStaticRoutes(text)) obs[kObservedStaticRoutes] = *r;
    if (auto m = ParseIosXeNativeMPLS(text)) obs[kObservedMPLS] = *m;
    if (auto g = ParseIosXeNativeIGP(text)) obs[kObservedIGP] = *g;
    if (st.interfaces) enrichXEInterfacesFromNativeConfig(*st.interfaces, text);
    return;
  }
  ConfigReaders all;
  all.Read(text);
  std::move(all).Store(st);
}

Outcome<DeviceState> Driver::CollectState(const base::Context& ctx, const ManagedScope&) {
  Operation op = Begin(ctx);
  if (!op) return {{}, op.error()};
  Scope scope(*this, op);
  DeviceState st;
  st.platform = std::string(kPlatform);
  st.collected_at = nowRFC3339();
  // Both lists must exist before the steps below, which dereference them without checking.
  st.bgp_neighbors.emplace();
  st.interfaces.emplace();
  if (use_nc_) {
    netconf::Reply r = ncRPC(fmt::format(
        R"(<get><filter type="subtree"><native xmlns="{}"><version/></native></filter></get>)", kNativeNS));
    if (r.ok()) {
      if (std::string v = firstText(r.text, "version"); !v.empty()) st.router_facts["version"] = v;
    }
    if (nc_) {
      if (std::string v = nc_->ModuleRevision("Cisco-IOS-XE-route-map"); !v.empty()) st.router_facts["route_map_revision"] = v;
      if (std::string v = nc_->ModuleRevision("Cisco-IOS-XE-bgp-oper"); !v.empty()) st.router_facts["bgp_oper_revision"] = v;
    }
  } else if (auto out = sshExec(ctx, "show version")) {
    // The walk continues after a match, so this flag stops later lines containing "Version" from
    // replacing the first.
    bool found = false;
    detail::ForEachLine(*out, [&](std::string_view l) {
      if (!found && detail::Contains(l, "Version")) {
        st.router_facts["version"] = std::string(detail::Trim(l));
        found = true;
      }
    });
  }
  // Tested separately from use_nc_: a NETCONF session without native support still takes the
  // neighbours and interfaces from show commands.
  if (use_nc_native_) {
    netconf::Reply r = ncRPC(
        R"(<get><filter type="subtree"><bgp-state-data xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-bgp-oper">)"
        "<neighbors><neighbor><afi-safi/><vrf-name/><neighbor-id/><description/><up-time/><session-state/>"
        "<prefix-activity/></neighbor></neighbors><address-families><address-family><afi-safi/><vrf-name/>"
        "<bgp-neighbor-summaries/></address-family></address-families></bgp-state-data></filter></get>");
    if (!r.ok()) {
      st.NoteDomainError(kDomainBGPNeighbors, r.err);
    } else if (!detail::Contains(r.text, "<bgp-state-data")) {
      // A successful reply without the container is noted as an error, so it is not mistaken for a
      // device with zero neighbours.
      st.NoteDomainErrorf(kDomainBGPNeighbors, "bgp-oper reply carried no <bgp-state-data> container");
    } else {
      *st.bgp_neighbors = parseXEBGPOper(r.text);
    }
    netconf::Reply ifr = ncRPC(
        R"(<get><filter type="subtree"><interfaces xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-interfaces-oper">)"
        "<interface><name/><interface-type/><admin-status/><oper-status/><description/><mtu/><vrf/><ipv4/>"
        "<ipv4-subnet-mask/><ipv6-addrs/></interface></interfaces></filter></get>");
    if (!ifr.ok()) {
      st.NoteDomainError(kDomainInterfaces, ifr.err);
    } else {
      auto [ifs, found] = parseXEIfOper(ifr.text);
      if (found) {
        *st.interfaces = std::move(ifs);
      } else {
        st.NoteDomainErrorf(kDomainInterfaces, "interfaces-oper reply carried no <interfaces> container");
      }
    }
  } else {
    collectBGPByShow(ctx, st);
    collectInterfacesByShow(ctx, st);
  }
  st.router_facts["platform"] = std::string(kPlatform);
  st.router_facts["transport"] = std::string(transportName());
  // The && binds tighter than the ?:, so SSH always gives "true", while NETCONF gives "true" only
  // when a client exists and announces the candidate capability.
  st.router_facts["rollback_supported"] =
      use_nc_ && (!nc_ || !nc_->HasCapability("capability:candidate")) ? "false" : "true";
  storeRunningConfig(ctx, st);
  return {std::move(st), {}};
}

}  // namespace tarnwick::drivers::iosxe
