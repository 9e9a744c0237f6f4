// State collection: router facts, BGP neighbours with counters, the agent's lists and policies,
// interfaces and the observed configuration. Only prints are sent.
#include <fmt/format.h>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/mikrotik/driver.h"
#include "agent/internal/drivers/mikrotik/readers.h"

namespace tarnwick::drivers::mikrotik {

using base::Result;

namespace {

// Returns a reference into the result passed in, or to a shared empty vector when the read failed.
// The result must therefore be a local that outlives the use, never a temporary.
const std::vector<rosapi::Row>& rowsOr(const Result<rosapi::Rows>& r) {
  static const std::vector<rosapi::Row> kNone;
  return r ? r->rows : kNone;
}

}  // namespace

// Collects as much as it can: after a successful Begin, a failed print costs only its own part of
// the state. Failures of the neighbour, interface and filter rule reads are noted per domain; the
// others just leave their fields unset. The returned error is then empty, so callers must look at
// the noted domain errors.
Outcome<DeviceState> Driver::CollectState(const base::Context& ctx, const ManagedScope&) {
  Operation op = Begin(ctx);
  DeviceState st = StateHeader(kPlatform, target_);
  if (!op) return {std::move(st), op.error()};
  rosapi::Client& c = *api_;

  if (Result<rosapi::Rows> res = c.GetSystemResource(); res && !res->rows.empty()) {
    const rosapi::Row& row = res->rows.front();
    st.router_facts["ros_version"] = std::string(row.Get("version"));
    st.router_facts["version"] = std::string(row.Get("version"));
    st.router_facts["board_name"] = std::string(row.Get("board-name"));
    st.router_facts["cpu_load"] = std::string(row.Get("cpu-load"));
  }

  Result<rosapi::Rows> conns = c.GetBGPPeers();
  if (!conns) {
    st.NoteDomainError(kDomainBGPNeighbors, conns.error());
  } else {
    std::vector<BGPNeighborState> ns;
    for (const rosapi::Row& r : conns->rows) {
      std::string_view peer = remoteAddress(r);
      if (peer.empty()) continue;
      BGPNeighborState n{.peer_ip = std::string(peer), .state = std::string(r.Get("state"))};
      if (n.state.empty()) n.state = "unknown";
      n.asn = std::string(r.Get("remote.as").empty() ? r.Get("remote-as") : r.Get("remote.as"));
      n.vrf = std::string(r.Get("vrf"));
      // The main table is reported as an empty vrf, the same form that the static routes use.
      if (n.vrf == "main") n.vrf.clear();
      ns.push_back(std::move(n));
    }
    // Sessions only enrich the configured neighbours. If this read fails, the neighbours are still
    // reported, with the state from their connection row and without counters.
    if (Result<rosapi::Rows> sessions = c.GetBGPSessions(); sessions) {
      std::map<std::string_view, const rosapi::Row*> by_peer;
      for (const rosapi::Row& s : sessions->rows) {
        // The map holds views and pointers into the session rows, which live until the end of this
        // block. If two sessions share an address, the later row wins.
        if (std::string_view a = remoteAddress(s); !a.empty()) by_peer[a] = &s;
      }
      // The advertisement table is read once, counting per session without keeping its rows.
      std::optional<Result<std::map<std::string, int64_t, std::less<>>>> ads;
      for (BGPNeighborState& n : ns) {
        auto it = by_peer.find(n.peer_ip);
        if (it == by_peer.end()) continue;
        const rosapi::Row& s = *it->second;
        if (s.Get("established") == "true") n.state = "Established";
        std::string_view name = s.Get("name");
        // A session without a name cannot be counted, so it is turned into an error here and takes
        // the same fallback as a failed count: the session's own "prefix-count".
        Result<int64_t> routes = name.empty() ? Result<int64_t>(std::unexpected(base::Error::New("no session name")))
                                              : c.CountActiveRoutesFromBGPSession(name);
        n.received_prefixes = routes ? *routes : atoiOrZero(s.Get("prefix-count"));
        if (!name.empty()) {
          // The read waits until a named session needs it. A failure is stored as well, so it is
          // not repeated for each neighbour.
          if (!ads) ads = c.CountAdvertisementsByPeer();
          if (*ads) {
            auto a = (*ads)->find(name);
            // The count succeeded as a whole, so a session missing from it has advertised nothing;
            // that is a real 0 and not an unknown.
            n.advertised_prefixes = a == (*ads)->end() ? 0 : a->second;
          } else {
            std::string_view sent = s.Get("output-prefix-count");
            n.advertised_prefixes = atoiOrZero(sent.empty() ? s.Get("advertisements-sent") : sent);
          }
        }
        if (std::string_view up = s.Get("uptime"); !up.empty()) {
          n.uptime = std::string(up);
          n.uptime_seconds = mtParseDurationSeconds(up);
        }
      }
    }
    st.bgp_neighbors = std::move(ns);
  }

  if (Result<rosapi::Rows> lists = c.GetAddressLists(); lists) {
    StringList names;
    for (const rosapi::Row& r : lists->rows) {
      // Lists without the agent's exact comment belong to someone else and must not be reported as
      // its own.
      if (r.Get("comment") != kManagedComment) continue;
      std::string_view l = r.Get("list");
      if (std::find(names.begin(), names.end(), l) == names.end()) names.emplace_back(l);
    }
    st.prefix_lists = std::move(names);
  }

  if (Result<rosapi::Rows> ifs = c.GetInterfaces(); !ifs) {
    st.NoteDomainError(kDomainInterfaces, ifs.error());
  } else {
    Result<rosapi::Rows> bonds = c.Print("/interface/bonding/print"), vlans = c.Print("/interface/vlan/print"),
                         v4 = c.GetIPAddresses(), v6 = c.GetIPv6Addresses();
    // A failed read of bondings, VLANs or addresses counts as no rows, so the interfaces are still
    // reported, only with less detail.
    st.interfaces = buildDiscoveredInterfaces(ifs->rows, rowsOr(bonds), rowsOr(vlans), rowsOr(v4), rowsOr(v6));
  }

  if (Result<rosapi::Rows> rules = c.GetFilterRules(); !rules) {
    st.NoteDomainError(kDomainPolicyNames, rules.error());
  } else {
    st.policy_names = ParseMikrotikPolicyNames(rules->rows);
  }

  ObservedFirewall fw;
  // Tells "read, but nothing found" from "not read": one readable family is enough to publish the
  // firewall entry, even an empty one, while two failures leave the key out.
  bool fw_read = false;
  for (std::string_view family : {"ip", "ipv6"}) {
    if (Result<rosapi::Rows> f = c.GetFirewallFilters(family); f) {
      fw_read = true;
      ObservedFirewall part = ParseMikrotikFilters(family, f->rows);
      fw.policies.insert(fw.policies.end(), part.policies.begin(), part.policies.end());
      fw.bindings.insert(fw.bindings.end(), part.bindings.begin(), part.bindings.end());
    }
  }
  if (fw_read) st.observed_config["firewall"] = fw;

  // With no connection rows these three keys stay absent, even if templates exist.
  if (conns && !conns->rows.empty()) {
    std::vector<rosapi::Row> rows(conns->rows.begin(), conns->rows.end());
    Result<rosapi::Rows> templates = c.GetBGPTemplates();
    for (rosapi::Row r : rowsOr(templates)) {
      // The mark goes on a copy appended after the connection rows, the order and form the three
      // readers below need to tell templates from connections.
      r.overlay = {kKindAttr, kKindTemplate};
      rows.push_back(r);
    }
    st.observed_config["policy_bindings"] = ParseMikrotikPolicyBindings(rows);
    st.observed_config["bgp_groups"] = ParseMikrotikBgpGroups(rows);
    st.observed_config["bgp_neighbors_configured"] = ParseMikrotikBgpNeighborsConfigured(rows);
  }
  if (Result<rosapi::Rows> vrfs = c.GetVRFs(); vrfs) st.observed_config["vrfs"] = mikrotikVrfNames(vrfs->rows);
  if (auto routes = c.GetStaticRoutes(); routes) {
    st.observed_config["static_routes"] = mikrotikStaticRoutes(routes->v4.rows, routes->v6.rows);
  }
  if (auto mpls = c.GetMPLSInventory(); mpls) {
    st.observed_config["mpls"] = mikrotikMPLS(mpls->interfaces.rows, mpls->ldp.rows);
  }
  if (auto igp = c.GetIGPInventory(); igp) {
    st.observed_config["igp"] = mikrotikIGP(igp->ospf_instances.rows, igp->ospf_areas.rows, igp->ospf_templates.rows,
                                            igp->isis_instances.rows, igp->isis_templates.rows);
  }
  // The rules are printed a second time here, so this part succeeds or fails apart from the policy
  // names above.
  if (Result<rosapi::Rows> rules = c.GetFilterRules(); rules) {
    st.observed_config["prefix_list_entries"] = ParseMikrotikPrefixEntries(rules->rows);
    st.observed_config["community_members"] = ParseMikrotikCommunityMembers(rules->rows);
  }
  return {std::move(st), {}};
}

}  // namespace tarnwick::drivers::mikrotik
