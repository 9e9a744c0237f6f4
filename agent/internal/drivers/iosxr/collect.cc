// State collection and the pulled configuration: one query per model, each failure leaving
// its part out.
#include <chrono>

#include <fmt/format.h>

#include "agent/internal/drivers/iosxr/driver.h"
#include "agent/internal/drivers/iosxr/internal.h"
#include "agent/internal/drivers/iosxr/pullconfig.h"
#include "agent/internal/drivers/iosxr/readers.h"
#include "agent/internal/netconf/readers.h"

namespace tarnwick::drivers::iosxr {
namespace {

// A reader that found nothing to parse still yields a value, the JSON of a default T, which is []
// for a list. In collectObserved a missing key therefore means a failed query, not an empty
// configuration.
template <class T>
nlohmann::json orEmpty(std::optional<T> v) {
  return v ? nlohmann::json(std::move(*v)) : nlohmann::json(T{});
}

// The reply is rendered as RPL text once and every reader works on that text, so all the keys
// describe the same moment. Policy and prefix-list names are stored twice, as typed fields of `st`
// and as observed keys.
void storePolicyKeys(DeviceState& st, std::string_view reply) {
  const std::string rpl = xrRoutingPolicyToCLI(reply);
  auto& oc = st.observed_config;
  oc[kObservedCommunities] = uniqueObjectNamesIosXr(RPLKeyword::kCommunitySet, rpl);
  oc[kObservedLargeCommunities] = uniqueObjectNamesIosXr(RPLKeyword::kLargeCommunitySet, rpl);
  oc[kObservedASPathSets] = uniqueObjectNamesIosXr(RPLKeyword::kASPathSet, rpl);
  oc[kObservedPrefixListEntries] = ParseIosXrPrefixEntries(rpl);
  oc[kObservedCommunityMembers] = blockMembersIosXr(RPLKeyword::kCommunitySet, rpl);
  oc[kObservedASPathMembers] = blockMembersIosXr(RPLKeyword::kASPathSet, rpl);
  st.policy_names = uniqueNamesIosXr(RPLKeyword::kRoutePolicy, rpl);
  st.prefix_lists = uniqueNamesIosXr(RPLKeyword::kPrefixSet, rpl);
  oc[kObservedPolicies] = *st.policy_names;
  oc[kObservedPrefixLists] = *st.prefix_lists;
}

}  // namespace

// Needs the session that Begin has opened, so it runs inside CollectState's operation. A failed
// query is not noted in `st`; the absent key is its only trace.
void Driver::collectObserved(DeviceState& st) {
  auto& oc = st.observed_config;
  if (netconf::Reply bgp = session_->XRGetBGPConfig(); bgp.ok()) {
    oc[kObservedBGPGroups] = orEmpty(ParseIosXrBgpCfgGroups(bgp.text));
    oc[kObservedBGPNeighborsConfigured] = orEmpty(ParseIosXrBgpCfgNeighborsConfigured(bgp.text));
    oc[kObservedPolicyBindings] = orEmpty(ParseIosXrBgpCfgPolicyBindings(bgp.text));
    oc[kObservedSessionKnobs] = orEmpty(ParseIosXrBgpCfgSessionKnobs(bgp.text));
  }
  // The firewall key needs all three replies. With one missing, its ACLs or bindings would look
  // unconfigured, so the key is left out instead.
  if (netconf::Reply v4 = session_->XRGetIPv4ACL(); v4.ok()) {
    if (netconf::Reply v6 = session_->XRGetIPv6ACL(); v6.ok()) {
      if (netconf::Reply ifs = session_->XRGetInterfaceConfigs(); ifs.ok()) {
        ObservedFirewall fw;
        // The two models name their lists in different elements, "access-list-name" for IPv4 and
        // "name" for IPv6. The family is stored beside each name, which keeps an IPv4 and an IPv6
        // list of the same name apart.
        for (std::string& n : ParseIosXrAclNames(v4.text, "access-list-name").value_or(std::vector<std::string>{})) {
          fw.policies.push_back({std::move(n), "ipv4"});
        }
        for (std::string& n : ParseIosXrAclNames(v6.text, "name").value_or(std::vector<std::string>{})) {
          fw.policies.push_back({std::move(n), "ipv6"});
        }
        fw.bindings = ParseIosXrAclBindings(ifs.text).value_or(std::vector<ObservedBinding>{});
        oc[kObservedFirewall] = fw;
      }
    }
  }
  if (netconf::Reply vrfs = session_->XRGetVrfDefinitions(); vrfs.ok()) {
    oc[kObservedVRFs] = orEmpty(ParseIosXrVrfDefinitions(vrfs.text));
  }
  if (netconf::Reply sr = session_->XRGetStaticRoutes(); sr.ok()) {
    oc[kObservedStaticRoutes] = orEmpty(ParseIosXrStaticRoutesXML(sr.text));
  }
  // LDP and RSVP make up one key, which is written only when both were read, for the same reason
  // as the firewall's.
  if (netconf::Reply ldp = session_->XRGetMplsLdp(); ldp.ok()) {
    if (netconf::Reply rsvp = session_->XRGetRsvp(); rsvp.ok()) oc[kObservedMPLS] = ParseIosXrMPLS(ldp.text, rsvp.text);
  }
  if (netconf::Reply ospf = session_->XRGetOspf(); ospf.ok()) {
    if (netconf::Reply v3 = session_->XRGetOspfv3(); v3.ok()) {
      if (netconf::Reply isis = session_->XRGetIsis(); isis.ok()) {
        oc[kObservedIGP] = ParseIosXrIGP(ospf.text, v3.text, isis.text);
      }
    }
  }
}

// Only a failing Begin makes the outcome an error, and even then the header and the time are
// returned. Later failures leave it a success, so a caller has to look at the domain errors in the
// state to know what is missing.
Outcome<DeviceState> Driver::CollectState(const base::Context& ctx, const ManagedScope& scope) {
  DeviceState st = StateHeader(kPlatform, target_);
  st.collected_at = base::FormatRFC3339(std::chrono::system_clock::now(), /*utc=*/true);
  Operation op = Begin(ctx);
  if (!op) return {std::move(st), op.error()};

  // Version and model are optional facts: a failed query or an empty element just leaves them out,
  // with no domain error.
  if (netconf::Reply v = session_->XRGetVersion(); v.ok()) {
    if (std::string_view s = netconf::XMLValueView(v.text, "software-version"); !s.empty()) {
      st.router_facts["xr_version"] = std::string(s);
      st.router_facts["version"] = std::string(s);
    }
    if (std::string_view m = netconf::XMLValueView(v.text, "device-family"); !m.empty()) {
      st.router_facts["model"] = std::string(m);
    }
  }
  for (auto [fact, module] : {std::pair{"bgp_cfg_revision", "Cisco-IOS-XR-ipv4-bgp-cfg"},
                              std::pair{"policy_cfg_revision", "Cisco-IOS-XR-policy-repository-cfg"},
                              std::pair{"ifmgr_cfg_revision", "Cisco-IOS-XR-ifmgr-cfg"},
                              std::pair{"static_cfg_revision", "Cisco-IOS-XR-ip-static-cfg"}}) {
    if (std::string rev = session_->ModuleRevision(module); !rev.empty()) st.router_facts[fact] = std::move(rev);
  }

  if (netconf::Reply n = session_->XRGetBGPNeighbors(); !n.ok()) {
    st.NoteDomainError(kDomainBGPNeighbors, n.err);
  } else {
    st.bgp_neighbors = parseIOSXRBGPNeighbors(n.text);
  }

  if (netconf::Reply ifs = session_->XRGetInterfaceConfigs(); !ifs.ok()) {
    // A successful reply without these elements is treated as a failure, because an empty
    // inventory would otherwise read as a router without interfaces.
    st.NoteDomainError(kDomainInterfaces, ifs.err);
  } else if (!detail::Contains(ifs.text, "<interface-configuration")) {
    st.NoteDomainErrorf(kDomainInterfaces,
                        "get-config for {} returned no interface-configuration elements; the filter matched nothing "
                        "on this software version",
                        "Cisco-IOS-XR-ifmgr-cfg");
  } else {
    st.interfaces = parseXRInterfaceInventory(ifs.text);
  }

  // Policy names and prefix lists come from the same text, so one failure has to be noted for both
  // domains.
  if (Outcome<std::string> rp = GetRunningConfig(ctx, scope); !rp.ok()) {
    st.NoteDomainError(kDomainPolicyNames, rp.error);
    st.NoteDomainError(kDomainPrefixLists, rp.error);
  } else {
    storePolicyKeys(st, rp.value);
  }
  // Adds to the same observed_config as storePolicyKeys, under other keys, and runs even if the
  // queries above have failed.
  collectObserved(st);
  return {std::move(st), {}};
}

// Once Begin has succeeded the outcome is a success whatever the queries return. An empty list can
// mean a failed query as well as nothing configured, and the result does not tell which.
Outcome<DiscoveredConfig> Driver::PullConfig(const base::Context& ctx) {
  DiscoveredConfig c;
  c.platform = std::string(kPlatform);
  c.collected_at = base::FormatRFC3339(std::chrono::system_clock::now(), /*utc=*/true);
  Operation op = Begin(ctx);
  if (!op) return {std::move(c), op.error()};
  // One reply serves the four readers, so a policy and the sets it refers to come from the same
  // snapshot.
  if (netconf::Reply rp = session_->XRGetRoutingPolicy(); rp.ok()) {
    c.prefix_lists = parseXRPrefixSets(rp.text);
    c.communities = parseXRCommunitySets(rp.text);
    c.as_path_filters = parseXRASPathSets(rp.text);
    c.policies = parseXRRoutePolicies(rp.text);
  }
  if (netconf::Reply bgp = session_->XRGetBGPConfig(); bgp.ok()) {
    XRBGPPulled b = parseXRBGPConfig(bgp.text);
    c.peer_groups = std::move(b.groups);
    c.neighbors = std::move(b.neighbors);
  }
  if (netconf::Reply ifs = session_->XRGetInterfaceConfigs(); ifs.ok()) c.interfaces = parseXRInterfaces(ifs.text);
  return {std::move(c), {}};
}

}  // namespace tarnwick::drivers::iosxr
