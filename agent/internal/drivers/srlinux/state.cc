// State collection: the decoders of the router's replies and the mappers into DeviceState.
#include <algorithm>
#include <charconv>
#include <set>

#include "agent/internal/base/text.h"
#include "agent/internal/bgpcanon/bgpcanon.h"
#include "agent/internal/drivers/srlinux/internal.h"
#include "agent/internal/prefixcanon/prefixcanon.h"

namespace tarnwick::drivers::srlinux {
namespace {

StringList sortedUnique(StringList v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

std::optional<int64_t> wholeNumber(std::string_view s) {
  s = base::TrimSpace(s);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

SrlAfiSafi decodeAfiSafi(Dec& d, El a) {
  SrlAfiSafi out;
  out.name = d.text(a, "afi-safi-name");
  out.admin_state = d.text(a, "admin-state");
  for (auto [member, value, has] : {std::tuple{"ipv4-unicast", &out.v4_max, &out.has_v4_max},
                                    std::tuple{"ipv6-unicast", &out.v6_max, &out.has_v6_max}}) {
    if (auto u = d.object(a, member)) {
      if (auto pl = d.object(*u, "prefix-limit")) {
        if (d.member(*pl, "max-received-routes")) *has = true;
        *value = d.num(*pl, "max-received-routes");
      }
    }
  }
  return out;
}

std::vector<SrlAfiSafi> decodeAfiSafis(Dec& d, El parent) {
  std::vector<SrlAfiSafi> out;
  for (El a : d.list(parent, "afi-safi")) out.push_back(decodeAfiSafi(d, a));
  return out;
}

void decodeLocalAS(Dec& d, El parent, std::string& as, bool& has) {
  if (auto la = d.object(parent, "local-as")) {
    has = true;
    as = d.num(*la, "as-number");
  }
}

}  // namespace

// ---- decoders ----

std::vector<SrlInterface> decodeInterfaces(Dec& d, El parent) {
  std::vector<SrlInterface> out;
  for (El it : d.list(parent, "interface")) {
    SrlInterface ifc;
    ifc.name = d.text(it, "name");
    ifc.admin_state = d.text(it, "admin-state");
    ifc.oper_state = d.text(it, "oper-state");
    ifc.mtu = d.num(it, "mtu");
    ifc.description = d.text(it, "description");
    for (El s : d.list(it, "subinterface")) {
      SrlSubinterface sub;
      sub.index = d.num(s, "index");
      sub.admin_state = d.text(s, "admin-state");
      sub.oper_state = d.text(s, "oper-state");
      for (auto [fam, dst] : {std::pair{"ipv4", &sub.ipv4}, std::pair{"ipv6", &sub.ipv6}}) {
        if (auto f = d.object(s, fam)) {
          for (El a : d.list(*f, "address")) dst->push_back(d.text(a, "ip-prefix"));
        }
      }
      if (auto vlan = d.object(s, "vlan")) {
        if (auto encap = d.object(*vlan, "encap")) {
          if (auto st = d.object(*encap, "single-tagged")) sub.vlan_id = d.num(*st, "vlan-id");
        }
      }
      ifc.subinterface.push_back(std::move(sub));
    }
    out.push_back(std::move(ifc));
  }
  return out;
}

SrlBGPConfig decodeBGPConfig(Dec& d, El bgp) {
  SrlBGPConfig out;
  if (!d.isObject(bgp, "bgp")) return out;
  out.autonomous_system = d.num(bgp, "autonomous-system");
  out.router_id = d.text(bgp, "router-id");
  out.import_policy = d.texts(bgp, "import-policy");
  out.export_policy = d.texts(bgp, "export-policy");
  for (El g : d.list(bgp, "group")) {
    SrlBGPGroup grp;
    grp.group_name = d.text(g, "group-name");
    grp.admin_state = d.text(g, "admin-state");
    grp.peer_as = d.num(g, "peer-as");
    decodeLocalAS(d, g, grp.local_as, grp.has_local_as);
    grp.import_policy = d.texts(g, "import-policy");
    grp.export_policy = d.texts(g, "export-policy");
    grp.afi_safi = decodeAfiSafis(d, g);
    out.group.push_back(std::move(grp));
  }
  for (El n : d.list(bgp, "neighbor")) {
    SrlBGPNeighbor nb;
    nb.peer_address = d.text(n, "peer-address");
    nb.peer_as = d.num(n, "peer-as");
    nb.peer_group = d.text(n, "peer-group");
    nb.description = d.text(n, "description");
    nb.admin_state = d.text(n, "admin-state");
    decodeLocalAS(d, n, nb.local_as, nb.has_local_as);
    nb.import_policy = d.texts(n, "import-policy");
    nb.export_policy = d.texts(n, "export-policy");
    if (auto t = d.object(n, "transport")) nb.local_address = d.text(*t, "local-address");
    if (auto a = d.object(n, "authentication")) {
      nb.has_auth = true;
      nb.keychain = d.text(*a, "keychain");
    }
    nb.afi_safi = decodeAfiSafis(d, n);
    out.neighbor.push_back(std::move(nb));
  }
  return out;
}

namespace {

SrlAction decodeAction(Dec& d, El a) {
  SrlAction out;
  out.policy_result = d.text(a, "policy-result");
  if (auto bgp = d.object(a, "bgp")) {
    out.has_bgp = true;
    if (auto lp = d.object(*bgp, "local-preference")) out.local_pref = d.num(*lp, "set");
    if (auto med = d.object(*bgp, "med")) out.med = d.num(*med, "set");
    if (auto ap = d.object(*bgp, "as-path")) {
      if (auto pp = d.object(*ap, "prepend")) {
        out.has_prepend = true;
        out.prepend_as = d.num(*pp, "as-number");
        out.prepend_repeat = d.num(*pp, "repeat-n");
      }
    }
    if (auto c = d.object(*bgp, "communities")) {
      out.community_add = d.text(*c, "add");
      out.community_remove = d.text(*c, "remove");
    }
  }
  return out;
}

}  // namespace

SrlRoutingPolicy decodeRoutingPolicy(Dec& d, El rp) {
  SrlRoutingPolicy out;
  if (!d.isObject(rp, "routing-policy")) return out;
  for (El s : d.list(rp, "prefix-set")) {
    SrlPrefixSet ps;
    ps.name = d.text(s, "name");
    for (El p : d.list(s, "prefix")) ps.prefix.push_back({d.text(p, "ip-prefix"), d.text(p, "mask-length-range")});
    out.prefix_set.push_back(std::move(ps));
  }
  for (El s : d.list(rp, "community-set")) out.community_set.push_back({d.text(s, "name"), d.texts(s, "member")});
  for (El s : d.list(rp, "as-path-set")) out.as_path_set.push_back({d.text(s, "name"), d.text(s, "expression")});
  for (El p : d.list(rp, "policy")) {
    SrlPolicy pol;
    pol.name = d.text(p, "name");
    for (El s : d.list(p, "statement")) {
      SrlStatement st;
      st.name = d.text(s, "name");
      st.seq = d.num(s, "sequence-id");
      if (auto m = d.object(s, "match")) {
        st.has_match = true;
        if (auto pr = d.object(*m, "prefix")) st.match_prefix_set = d.text(*pr, "prefix-set");
        if (auto bgp = d.object(*m, "bgp")) {
          st.match_community_set = d.text(*bgp, "community-set");
          if (auto ap = d.object(*bgp, "as-path")) st.match_as_path_set = d.text(*ap, "as-path-set");
        }
      }
      if (auto a = d.object(s, "action")) st.action = decodeAction(d, *a);
      pol.statement.push_back(std::move(st));
    }
    if (auto da = d.object(p, "default-action")) pol.default_action = decodeAction(d, *da);
    out.policy.push_back(std::move(pol));
  }
  return out;
}

// ---- interfaces ----

std::string srlIfaceKind(std::string_view name) {
  if (base::HasPrefix(name, "lag")) return "lag";
  if (base::HasPrefix(name, "lo")) return "loopback";
  if (base::HasPrefix(name, "mgmt")) return "mgmt";
  if (base::HasPrefix(name, "irb") || base::HasPrefix(name, "system")) return "other";
  return "physical";
}

std::vector<DiscoveredInterface> mapSRLInterfaces(const std::vector<SrlInterface>& in) {
  std::vector<DiscoveredInterface> out;
  out.reserve(in.size());
  for (const SrlInterface& ifc : in) {
    DiscoveredInterface di;
    di.name = ifc.name;
    di.kind = srlIfaceKind(ifc.name);
    di.description = ifc.description;
    di.admin_up = ifc.admin_state == "enable";
    di.oper_up = ifc.oper_state == "up";
    di.mtu = wholeNumber(ifc.mtu).value_or(0);
    out.push_back(std::move(di));
    for (const SrlSubinterface& s : ifc.subinterface) {
      DiscoveredInterface sub;
      sub.name = ifc.name + "." + s.index;
      sub.kind = "subinterface";
      sub.parent = ifc.name;
      sub.admin_up = s.admin_state == "enable";
      sub.oper_up = s.oper_state == "up";
      for (const std::string& a : s.ipv4) {
        if (!a.empty()) sub.ipv4.push_back(a);
      }
      for (const std::string& a : s.ipv6) {
        if (!a.empty()) sub.ipv6.push_back(a);
      }
      sub.vlan = wholeNumber(s.vlan_id).value_or(0);
      out.push_back(std::move(sub));
    }
  }
  return out;
}

// ---- BGP ----

int64_t srlCount(std::string_view text) { return wholeNumber(text).value_or(0); }

std::pair<int64_t, std::string> srlUptime(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return {0, ""};
  if (size_t sp = s.find(' '); sp != std::string_view::npos) s = s.substr(0, sp);
  auto t = base::ParseRFC3339(s);
  if (!t) return {0, ""};
  auto now = std::chrono::system_clock::now();
  if (*t > now) return {0, ""};
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now - *t).count();
  return {secs, FormatUptime(secs)};
}

std::string normalizeSRLSessionState(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"idle", "Idle"},         {"active", "Active"},           {"connect", "Connect"},
      {"opensent", "OpenSent"}, {"open-sent", "OpenSent"},      {"openconfirm", "OpenConfirm"},
      {"open-confirm", "OpenConfirm"}, {"established", "Established"}};
  for (const auto& [k, v] : kTable) {
    if (lower == k) return std::string(v);
  }
  return std::string(text);
}

std::optional<std::vector<BGPNeighborState>> mapSRLNeighbors(const Doc& reply) {
  if (!reply.ok()) return std::nullopt;
  Dec d;
  std::vector<BGPNeighborState> out;
  for (El n : d.list(reply.root(), "neighbor")) {
    BGPNeighborState st;
    st.peer_ip = d.text(n, "peer-address");
    st.asn = d.num(n, "peer-as");
    st.state = normalizeSRLSessionState(d.text(n, "session-state"));
    std::string established = d.text(n, "last-established");
    d.text(n, "peer-group");
    for (El a : d.list(n, "afi-safi")) {
      d.text(a, "afi-safi-name");
      st.received_prefixes += srlCount(d.num(a, "received-routes"));
      st.advertised_prefixes += srlCount(d.num(a, "sent-routes"));
    }
    std::tie(st.uptime_seconds, st.uptime) = srlUptime(established);
    out.push_back(std::move(st));
  }
  if (!d.ok()) return std::nullopt;
  return out;
}

std::optional<std::map<std::string, StringList>> mapSRLBgpGroups(const Doc& reply) {
  if (!reply.ok()) return std::nullopt;
  Dec d;
  std::map<std::string, std::set<std::string>> groups;
  for (El g : d.list(reply.root(), "group")) {
    std::string name = d.text(g, "group-name");
    if (!name.empty()) groups[name];
  }
  for (El n : d.list(reply.root(), "neighbor")) {
    std::string group = d.text(n, "peer-group");
    std::string addr = d.text(n, "peer-address");
    if (!group.empty() && !addr.empty()) groups[group].insert(addr);
  }
  if (!d.ok()) return std::nullopt;
  std::map<std::string, StringList> out;
  for (auto& [k, v] : groups) out[k] = StringList(v.begin(), v.end());
  return out;
}

std::optional<StringList> mapSRLNeighborsConfigured(const Doc& reply) {
  if (!reply.ok()) return std::nullopt;
  Dec d;
  StringList out;
  for (El n : d.list(reply.root(), "neighbor")) {
    std::string addr = d.text(n, "peer-address");
    if (!addr.empty()) out.push_back(std::move(addr));
  }
  if (!d.ok()) return std::nullopt;
  return sortedUnique(std::move(out));
}

StringList ParseSRLPolicyBindings(const std::optional<SrlBGPConfig>& bgp) {
  StringList out;
  if (!bgp) return out;
  auto add = [&](const std::string& scope, const StringList& imp, const StringList& exp) {
    for (auto [dir, list] : {std::pair{"import", &imp}, std::pair{"export", &exp}}) {
      for (const std::string& p : *list) {
        std::string_view name = base::TrimSpace(p);
        if (!name.empty()) out.push_back(scope + "|" + dir + "|" + std::string(name));
      }
    }
  };
  add("global", bgp->import_policy, bgp->export_policy);
  for (const SrlBGPGroup& g : bgp->group) {
    if (!g.group_name.empty()) add("group:" + g.group_name, g.import_policy, g.export_policy);
  }
  for (const SrlBGPNeighbor& n : bgp->neighbor) {
    if (!n.peer_address.empty()) add(n.peer_address, n.import_policy, n.export_policy);
  }
  return sortedUnique(std::move(out));
}

// ---- network instances ----

std::optional<StringList> mapSRLVrfs(const Doc& reply) {
  if (!reply.ok()) return std::nullopt;
  Dec d;
  StringList out;
  for (El ni : d.list(reply.root(), "network-instance")) {
    std::string name = d.text(ni, "name");
    std::string type = d.text(ni, "type");
    if (WithoutModule(type) == "ip-vrf" && !name.empty()) out.push_back(std::move(name));
  }
  if (!d.ok()) return std::nullopt;
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::vector<ObservedStaticRoute>> mapSRLStaticRoutes(const Doc& reply) {
  if (!reply.ok()) return std::nullopt;
  Dec d;
  std::vector<ObservedStaticRoute> out;
  for (El ni : d.list(reply.root(), "network-instance")) {
    std::string name = d.text(ni, "name");
    std::string vrf = name == "default" ? "" : name;
    struct Group {
      bool discard = false;
      StringList hops;
    };
    std::map<std::string, Group> groups;
    if (auto nhg = d.object(ni, "next-hop-groups")) {
      for (El g : d.list(*nhg, "group")) {
        Group grp;
        grp.discard = d.member(g, "blackhole").has_value();
        for (El h : d.list(g, "nexthop")) {
          std::string ip = d.text(h, "ip-address");
          if (!ip.empty()) grp.hops.push_back(std::move(ip));
        }
        groups.emplace(d.text(g, "name"), std::move(grp));
      }
    }
    if (auto sr = d.object(ni, "static-routes")) {
      for (El r : d.list(*sr, "route")) {
        std::string prefix = CanonicalPrefix(d.text(r, "prefix"));
        std::string nhg = d.text(r, "next-hop-group");
        if (prefix.empty()) continue;
        auto it = groups.find(nhg);
        const Group none;
        const Group& g = it == groups.end() ? none : it->second;
        if (g.discard) {
          out.push_back({vrf, prefix, "discard", ""});
        } else if (!g.hops.empty()) {
          for (const std::string& h : g.hops) out.push_back({vrf, prefix, "address", h});
        } else {
          out.push_back({vrf, prefix, "", ""});
        }
      }
    }
  }
  if (!d.ok()) return std::nullopt;
  SortObservedStaticRoutes(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<ObservedMPLS> mapSRLMPLS(const Doc& reply) {
  if (!reply.ok()) return std::nullopt;
  Dec d;
  StringList protocols, interfaces;
  for (El ni : d.list(reply.root(), "network-instance")) {
    auto protos = d.object(ni, "protocols");
    if (!protos) continue;
    auto ldp = d.object(*protos, "ldp");
    if (!ldp) continue;
    protocols.push_back("ldp");
    if (auto disc = d.object(*ldp, "discovery")) {
      if (auto ifs = d.object(*disc, "interfaces")) {
        for (El i : d.list(*ifs, "interface")) interfaces.push_back(d.text(i, "name"));
      }
    }
  }
  if (!d.ok()) return std::nullopt;
  return NormalizeObservedMPLS(std::move(protocols), std::move(interfaces));
}

std::optional<std::vector<ObservedIGP>> mapSRLIGP(const Doc& reply) {
  if (!reply.ok()) return std::nullopt;
  Dec d;
  std::vector<ObservedIGP> out;
  for (El ni : d.list(reply.root(), "network-instance")) {
    std::string ni_name = d.text(ni, "name");
    auto instanceText = [&](const std::string& igp) {
      if (ni_name == "default") return igp;
      if (igp.empty()) return ni_name;
      return ni_name + "/" + igp;
    };
    auto protos = d.object(ni, "protocols");
    if (!protos) continue;
    if (auto ospf = d.object(*protos, "ospf")) {
      for (El inst : d.list(*ospf, "instance")) {
        ObservedIGP igp;
        igp.protocol = WithoutModule(d.text(inst, "version")) == "ospf-v3" ? "ospfv3" : "ospf";
        igp.instance = instanceText(d.text(inst, "name"));
        for (El area : d.list(inst, "area")) {
          for (El i : d.list(area, "interface")) igp.interfaces.push_back(d.text(i, "interface-name"));
        }
        out.push_back(std::move(igp));
      }
    }
    if (auto isis = d.object(*protos, "isis")) {
      for (El inst : d.list(*isis, "instance")) {
        ObservedIGP igp;
        igp.protocol = "isis";
        igp.instance = instanceText(d.text(inst, "name"));
        for (El i : d.list(inst, "interface")) igp.interfaces.push_back(d.text(i, "interface-name"));
        out.push_back(std::move(igp));
      }
    }
  }
  if (!d.ok()) return std::nullopt;
  return NormalizeObservedIGPs(std::move(out));
}

// ---- routing policy ----

std::string srlPrefixKey(std::string_view prefix, std::string_view range) {
  prefix = base::TrimSpace(prefix);
  if (prefix.empty()) return "";
  auto [lo, hi] = parseMaskLengthRange(range);
  return prefixcanon::Key(prefix, lo, hi);
}

SrlObserved mapSRLObserved(const SrlRoutingPolicy& rp) {
  SrlObserved out;
  for (const SrlPolicy& p : rp.policy) {
    if (!p.name.empty()) out.policies.push_back(p.name);
  }
  for (const SrlPrefixSet& ps : rp.prefix_set) {
    if (ps.name.empty()) continue;
    out.prefix_lists.push_back(ps.name);
    StringList keys;
    for (const SrlPrefix& p : ps.prefix) {
      std::string k = srlPrefixKey(p.ip_prefix, p.mask_length_range);
      if (!k.empty()) keys.push_back(std::move(k));
    }
    out.prefix_list_entries[ps.name] = sortedUnique(std::move(keys));
  }
  for (const SrlNamedMembers& cs : rp.community_set) {
    if (cs.name.empty()) continue;
    out.communities.push_back(cs.name);
    StringList members;
    for (const std::string& m : cs.member) {
      std::string c = bgpcanon::Community(base::TrimSpace(m));
      if (!c.empty()) members.push_back(std::move(c));
    }
    out.community_members[cs.name] = sortedUnique(std::move(members));
  }
  for (const SrlASPathSet& as : rp.as_path_set) {
    if (as.name.empty()) continue;
    out.as_path_sets.push_back(as.name);
    std::string_view expr = base::TrimSpace(as.expression);
    out.as_path_members[as.name] = expr.empty() ? StringList{} : StringList{std::string(expr)};
  }
  for (StringList* l : {&out.policies, &out.prefix_lists, &out.communities, &out.as_path_sets}) {
    std::sort(l->begin(), l->end());
  }
  return out;
}

// ---- the whole state ----

void fillState(DeviceState& st, const StateReplies& r) {
  auto payload = [](const StateReplies::Reply& x) { return x.error.empty() && x.json && !x.json->empty(); };
  if (payload(r.chassis)) {
    Doc doc(*r.chassis.json);
    Dec d;
    std::string type, serial;
    if (doc.ok()) {
      type = d.text(doc.root(), "type");
      serial = d.text(doc.root(), "serial-number");
    }
    if (doc.ok() && d.ok()) {
      st.router_facts["model"] = type;
      st.router_facts["vendor"] = "Nokia";
      if (!serial.empty()) st.router_facts["serial"] = serial;
    }
  }
  if (payload(r.system)) {
    Doc doc(*r.system.json);
    Dec d;
    std::string version = doc.ok() ? d.text(doc.root(), "version") : "";
    if (doc.ok() && d.ok()) st.router_facts["version"] = version;
  }
  if (!r.interfaces.error.empty()) {
    st.NoteDomainError(kDomainInterfaces, base::Error::New(r.interfaces.error));
  } else if (payload(r.interfaces)) {
    Doc doc(*r.interfaces.json);
    Dec d;
    std::vector<SrlInterface> ifs;
    if (doc.ok()) ifs = decodeInterfaces(d, doc.root());
    if (!doc.ok() || !d.ok()) {
      st.NoteDomainError(kDomainInterfaces, base::Error::New(std::string(kNotParsed)));
    } else {
      st.interfaces = mapSRLInterfaces(ifs);
    }
  }
  if (payload(r.network_instance)) {
    Doc doc(*r.network_instance.json);
    if (auto v = mapSRLVrfs(doc)) st.observed_config[kObservedVRFs] = *v;
    if (auto v = mapSRLStaticRoutes(doc)) st.observed_config[kObservedStaticRoutes] = *v;
    if (auto v = mapSRLMPLS(doc)) st.observed_config[kObservedMPLS] = *v;
    if (auto v = mapSRLIGP(doc)) st.observed_config[kObservedIGP] = *v;
  }
  if (!r.bgp.error.empty()) {
    st.NoteDomainError(kDomainBGPNeighbors, base::Error::New(r.bgp.error));
  } else if (!payload(r.bgp)) {
    st.NoteDomainError(kDomainBGPNeighbors, base::Error::New(std::string(kNoPayload)));
  } else {
    Doc doc(*r.bgp.json);
    st.bgp_neighbors = mapSRLNeighbors(doc);
    // Without this the collector would read an undecodable reply as "no sessions".
    if (!st.bgp_neighbors) st.NoteDomainError(kDomainBGPNeighbors, base::Error::New(std::string(kNotParsed)));
    if (auto v = mapSRLBgpGroups(doc)) st.observed_config[kObservedBGPGroups] = *v;
    if (auto v = mapSRLNeighborsConfigured(doc)) st.observed_config[kObservedBGPNeighborsConfigured] = *v;
    if (doc.ok() && !doc.root().is_null()) {
      Dec d;
      SrlBGPConfig cfg = decodeBGPConfig(d, doc.root());
      if (d.ok()) st.observed_config[kObservedPolicyBindings] = ParseSRLPolicyBindings(cfg);
    }
  }
  auto bothDomains = [&](std::string_view why) {
    st.NoteDomainError(kDomainPolicyNames, base::Error::New(std::string(why)));
    st.NoteDomainError(kDomainPrefixLists, base::Error::New(std::string(why)));
  };
  if (!r.routing_policy.error.empty()) {
    bothDomains(r.routing_policy.error);
  } else if (!payload(r.routing_policy)) {
    bothDomains(kNoPayload);
  } else {
    Doc doc(*r.routing_policy.json);
    Dec d;
    SrlRoutingPolicy rp;
    if (doc.ok()) rp = decodeRoutingPolicy(d, doc.root());
    if (!doc.ok() || !d.ok()) {
      bothDomains(kNotParsed);
    } else {
      SrlObserved o = mapSRLObserved(rp);
      st.observed_config[kObservedPolicies] = o.policies;
      st.observed_config[kObservedPrefixLists] = o.prefix_lists;
      st.observed_config[kObservedPrefixListEntries] = o.prefix_list_entries;
      st.observed_config[kObservedCommunities] = o.communities;
      st.observed_config[kObservedCommunityMembers] = o.community_members;
      st.observed_config[kObservedASPathSets] = o.as_path_sets;
      st.observed_config[kObservedASPathMembers] = o.as_path_members;
      st.policy_names = o.policies;
      st.prefix_lists = o.prefix_lists;
    }
  }
}

std::string nowRFC3339() { return base::FormatRFC3339(std::chrono::system_clock::now(), false); }

}  // namespace tarnwick::drivers::srlinux
