// State collection: the decoders of the router's replies and the mappers into DeviceState.
#include <algorithm>
#include <charconv>
#include <initializer_list>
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

// Reads the members of an object with `fn(name)`, which returns false for a member it does not
// read (then skipped).
template <class Fn>
void members(Reader& r, std::string_view what, Fn&& fn) {
  r.object(what, [&](std::string_view name) {
    if (!fn(name)) r.skip();
  });
}

// At a list value: one T per item, the item's members read by fn(item, name), which returns
// false for a member it does not read (then skipped).
template <class T, class Fn>
void records(Reader& r, std::string_view what, std::vector<T>& out, Fn&& fn) {
  r.array(what, [&] {
    T item{};
    members(r, what, [&](std::string_view m) { return fn(item, m); });
    out.push_back(std::move(item));
  });
}

// At an object value: follows the members named `path` through nested objects and calls fn()
// at the last one's value; every other member on the way is skipped.
template <class Fn>
void descend(Reader& r, std::initializer_list<std::string_view> path, Fn&& fn) {
  auto step = [&](auto& self, const std::string_view* name, size_t left) -> void {
    members(r, *name, [&](std::string_view k) {
      if (k != *name) return false;
      if (left == 1) fn();
      else self(self, name + 1, left - 1);
      return true;
    });
  };
  step(step, path.begin(), path.size());
}

void readPrefixLimit(Reader& r, std::string& value, bool& has) {
  descend(r, {"prefix-limit", "max-received-routes"}, [&] {
    if (r.null()) return;
    has = true;
    value = r.num("max-received-routes");
  });
}

std::vector<SrlAfiSafi> readAfiSafis(Reader& r) {
  std::vector<SrlAfiSafi> out;
  records(r, "afi-safi", out, [&](SrlAfiSafi& a, std::string_view k) {
    if (k == "afi-safi-name") a.name = r.text(k);
    else if (k == "admin-state") a.admin_state = r.text(k);
    else if (k == "ipv4-unicast") readPrefixLimit(r, a.v4_max, a.has_v4_max);
    else if (k == "ipv6-unicast") readPrefixLimit(r, a.v6_max, a.has_v6_max);
    else return false;
    return true;
  });
  return out;
}

void readLocalAS(Reader& r, std::string& as, bool& has) {
  if (r.null()) return;
  has = true;
  descend(r, {"as-number"}, [&] { as = r.num("as-number"); });
}

SrlAction readAction(Reader& r) {
  SrlAction out;
  members(r, "action", [&](std::string_view k) {
    if (k == "policy-result") {
      out.policy_result = r.text(k);
    } else if (k == "bgp") {
      if (r.null()) return true;
      out.has_bgp = true;
      members(r, k, [&](std::string_view b) {
        auto setOf = [&](std::string& dst) { descend(r, {"set"}, [&] { dst = r.num("set"); }); };
        if (b == "local-preference") {
          setOf(out.local_pref);
        } else if (b == "med") {
          setOf(out.med);
        } else if (b == "as-path") {
          members(r, b, [&](std::string_view a) {
            if (a != "prepend") return false;
            if (r.null()) return true;
            out.has_prepend = true;
            members(r, a, [&](std::string_view p) {
              if (p == "as-number") out.prepend_as = r.num(p);
              else if (p == "repeat-n") out.prepend_repeat = r.num(p);
              else return false;
              return true;
            });
            return true;
          });
        } else if (b == "communities") {
          members(r, b, [&](std::string_view m) {
            if (m == "add") out.community_add = r.text(m);
            else if (m == "remove") out.community_remove = r.text(m);
            else return false;
            return true;
          });
        } else {
          return false;
        }
        return true;
      });
    } else {
      return false;
    }
    return true;
  });
  return out;
}

SrlStatement readStatement(Reader& r) {
  SrlStatement st;
  members(r, "statement", [&](std::string_view k) {
    if (k == "name") {
      st.name = r.text(k);
    } else if (k == "sequence-id") {
      st.seq = r.num(k);
    } else if (k == "match") {
      if (r.null()) return true;
      st.has_match = true;
      members(r, k, [&](std::string_view m) {
        if (m == "prefix") {
          descend(r, {"prefix-set"}, [&] { st.match_prefix_set = r.text("prefix-set"); });
        } else if (m == "bgp") {
          members(r, m, [&](std::string_view b) {
            if (b == "community-set") {
              st.match_community_set = r.text(b);
            } else if (b == "as-path") {
              descend(r, {"as-path-set"}, [&] { st.match_as_path_set = r.text("as-path-set"); });
            } else {
              return false;
            }
            return true;
          });
        } else {
          return false;
        }
        return true;
      });
    } else if (k == "action") {
      if (!r.null()) st.action = readAction(r);
    } else {
      return false;
    }
    return true;
  });
  return st;
}

// The reply's root object, member by member; false when it is not JSON or a fault was met.
template <class Fn>
bool readRoot(std::string_view reply, Fn&& fn) {
  Reader r(reply);
  members(r, "reply", [&](std::string_view k) { return fn(r, k); });
  return r.finish();
}

}  // namespace

// ---- decoders ----

SrlInterface readInterface(Reader& r) {
  SrlInterface ifc;
  members(r, "interface", [&](std::string_view k) {
    if (k == "name") ifc.name = r.text(k);
    else if (k == "admin-state") ifc.admin_state = r.text(k);
    else if (k == "oper-state") ifc.oper_state = r.text(k);
    else if (k == "mtu") ifc.mtu = r.num(k);
    else if (k == "description") ifc.description = r.text(k);
    else if (k == "subinterface") r.array(k, [&] {
      SrlSubinterface sub;
      members(r, k, [&](std::string_view s) {
        if (s == "index") {
          sub.index = r.num(s);
        } else if (s == "admin-state") {
          sub.admin_state = r.text(s);
        } else if (s == "oper-state") {
          sub.oper_state = r.text(s);
        } else if (s == "ipv4" || s == "ipv6") {
          std::vector<std::string>& dst = s == "ipv4" ? sub.ipv4 : sub.ipv6;
          descend(r, {"address"}, [&] {
            r.array("address", [&] { descend(r, {"ip-prefix"}, [&] { dst.push_back(r.text("ip-prefix")); }); });
          });
        } else if (s == "vlan") {
          descend(r, {"encap", "single-tagged", "vlan-id"}, [&] { sub.vlan_id = r.num("vlan-id"); });
        } else {
          return false;
        }
        return true;
      });
      ifc.subinterface.push_back(std::move(sub));
    });
    else return false;
    return true;
  });
  return ifc;
}

std::optional<std::vector<SrlInterface>> decodeInterfaces(std::string_view reply) {
  std::vector<SrlInterface> out;
  bool ok = readRoot(reply, [&](Reader& r, std::string_view k) {
    if (k != "interface") return false;
    r.array(k, [&] { out.push_back(readInterface(r)); });
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

SrlBGPConfig readBGPConfig(Reader& r) {
  SrlBGPConfig out;
  members(r, "bgp", [&](std::string_view k) {
    if (k == "autonomous-system") {
      out.autonomous_system = r.num(k);
    } else if (k == "router-id") {
      out.router_id = r.text(k);
    } else if (k == "import-policy") {
      out.import_policy = r.texts(k);
    } else if (k == "export-policy") {
      out.export_policy = r.texts(k);
    } else if (k == "group") {
      records(r, k, out.group, [&](SrlBGPGroup& g, std::string_view m) {
        if (m == "group-name") g.group_name = r.text(m);
        else if (m == "admin-state") g.admin_state = r.text(m);
        else if (m == "peer-as") g.peer_as = r.num(m);
        else if (m == "local-as") readLocalAS(r, g.local_as, g.has_local_as);
        else if (m == "import-policy") g.import_policy = r.texts(m);
        else if (m == "export-policy") g.export_policy = r.texts(m);
        else if (m == "afi-safi") g.afi_safi = readAfiSafis(r);
        else return false;
        return true;
      });
    } else if (k == "neighbor") {
      records(r, k, out.neighbor, [&](SrlBGPNeighbor& n, std::string_view m) {
        if (m == "peer-address") {
          n.peer_address = r.text(m);
        } else if (m == "peer-as") {
          n.peer_as = r.num(m);
        } else if (m == "peer-group") {
          n.peer_group = r.text(m);
        } else if (m == "description") {
          n.description = r.text(m);
        } else if (m == "admin-state") {
          n.admin_state = r.text(m);
        } else if (m == "local-as") {
          readLocalAS(r, n.local_as, n.has_local_as);
        } else if (m == "import-policy") {
          n.import_policy = r.texts(m);
        } else if (m == "export-policy") {
          n.export_policy = r.texts(m);
        } else if (m == "afi-safi") {
          n.afi_safi = readAfiSafis(r);
        } else if (m == "transport") {
          descend(r, {"local-address"}, [&] { n.local_address = r.text("local-address"); });
        } else if (m == "authentication") {
          if (r.null()) return true;
          n.has_auth = true;
          descend(r, {"keychain"}, [&] { n.keychain = r.text("keychain"); });
        } else {
          return false;
        }
        return true;
      });
    } else {
      return false;
    }
    return true;
  });
  return out;
}

SrlRoutingPolicy readRoutingPolicy(Reader& r) {
  SrlRoutingPolicy out;
  members(r, "routing-policy", [&](std::string_view k) {
    if (k == "prefix-set") {
      records(r, k, out.prefix_set, [&](SrlPrefixSet& ps, std::string_view m) {
        if (m == "name") {
          ps.name = r.text(m);
        } else if (m == "prefix") {
          records(r, m, ps.prefix, [&](SrlPrefix& p, std::string_view f) {
            if (f == "ip-prefix") p.ip_prefix = r.text(f);
            else if (f == "mask-length-range") p.mask_length_range = r.text(f);
            else return false;
            return true;
          });
        } else {
          return false;
        }
        return true;
      });
    } else if (k == "community-set") {
      records(r, k, out.community_set, [&](SrlNamedMembers& cs, std::string_view m) {
        if (m == "name") cs.name = r.text(m);
        else if (m == "member") cs.member = r.texts(m);
        else return false;
        return true;
      });
    } else if (k == "as-path-set") {
      records(r, k, out.as_path_set, [&](SrlASPathSet& as, std::string_view m) {
        if (m == "name") as.name = r.text(m);
        else if (m == "expression") as.expression = r.text(m);
        else return false;
        return true;
      });
    } else if (k == "policy") {
      records(r, k, out.policy, [&](SrlPolicy& pol, std::string_view m) {
        if (m == "name") pol.name = r.text(m);
        else if (m == "statement") r.array(m, [&] { pol.statement.push_back(readStatement(r)); });
        else if (m == "default-action") {
          if (!r.null()) pol.default_action = readAction(r);
        } else return false;
        return true;
      });
    } else {
      return false;
    }
    return true;
  });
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

std::optional<std::vector<BGPNeighborState>> mapSRLNeighbors(std::string_view reply) {
  std::vector<BGPNeighborState> out;
  bool ok = readRoot(reply, [&](Reader& r, std::string_view k) {
    if (k != "neighbor") return false;
    r.array(k, [&] {
      BGPNeighborState st;
      std::string established;
      members(r, k, [&](std::string_view m) {
        if (m == "peer-address") {
          st.peer_ip = r.text(m);
        } else if (m == "peer-as") {
          st.asn = r.num(m);
        } else if (m == "session-state") {
          st.state = r.text(m);
        } else if (m == "last-established") {
          established = r.text(m);
        } else if (m == "peer-group") {
          r.text(m);
        } else if (m == "afi-safi") {
          r.array(m, [&] {
            members(r, m, [&](std::string_view a) {
              if (a == "afi-safi-name") r.text(a);
              else if (a == "received-routes") st.received_prefixes += srlCount(r.num(a));
              else if (a == "sent-routes") st.advertised_prefixes += srlCount(r.num(a));
              else return false;
              return true;
            });
          });
        } else {
          return false;
        }
        return true;
      });
      st.state = normalizeSRLSessionState(st.state);
      std::tie(st.uptime_seconds, st.uptime) = srlUptime(established);
      out.push_back(std::move(st));
    });
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::map<std::string, StringList>> mapSRLBgpGroups(std::string_view reply) {
  std::map<std::string, std::set<std::string>> groups;
  std::vector<std::pair<std::string, std::string>> pairs;
  bool ok = readRoot(reply, [&](Reader& r, std::string_view k) {
    if (k == "group") {
      r.array(k, [&] {
        members(r, k, [&](std::string_view m) {
          if (m != "group-name") return false;
          std::string name = r.text(m);
          if (!name.empty()) groups[name];
          return true;
        });
      });
    } else if (k == "neighbor") {
      r.array(k, [&] {
        std::string group, addr;
        members(r, k, [&](std::string_view m) {
          if (m == "peer-group") group = r.text(m);
          else if (m == "peer-address") addr = r.text(m);
          else return false;
          return true;
        });
        if (!group.empty() && !addr.empty()) pairs.emplace_back(group, addr);
      });
    } else {
      return false;
    }
    return true;
  });
  if (!ok) return std::nullopt;
  for (auto& [g, a] : pairs) groups[g].insert(a);
  std::map<std::string, StringList> out;
  for (auto& [k, v] : groups) out[k] = StringList(v.begin(), v.end());
  return out;
}

std::optional<StringList> mapSRLNeighborsConfigured(std::string_view reply) {
  StringList out;
  bool ok = readRoot(reply, [&](Reader& r, std::string_view k) {
    if (k != "neighbor") return false;
    r.array(k, [&] {
      members(r, k, [&](std::string_view m) {
        if (m != "peer-address") return false;
        std::string addr = r.text(m);
        if (!addr.empty()) out.push_back(std::move(addr));
        return true;
      });
    });
    return true;
  });
  if (!ok) return std::nullopt;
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

namespace {

// What the network-instance mappers read of one instance; each mapper reads only its parts, so a
// fault in one part fails that mapper alone.
enum Parts : unsigned { kType = 1, kStatic = 2, kLDP = 4, kIGP = 8 };

struct IGPInstance {
  std::string protocol, name;
  StringList interfaces;
};

struct NetworkInstance {
  std::string name, type;
  struct Group {
    bool discard = false;
    StringList hops;
  };
  std::map<std::string, Group> groups;
  std::vector<std::pair<std::string, std::string>> routes;  // prefix, next-hop group
  bool ldp = false;
  StringList ldp_interfaces;
  std::vector<IGPInstance> igps;  // OSPF instances first, then IS-IS
};

// The instances of an OSPF or IS-IS container.
void readIGP(Reader& r, std::string_view proto, NetworkInstance& ni, std::vector<IGPInstance>& isis) {
  members(r, proto, [&](std::string_view k) {
    if (k != "instance") return false;
    r.array(k, [&] {
      IGPInstance inst;
      inst.protocol = proto == "isis" ? "isis" : "ospf";
      members(r, k, [&](std::string_view m) {
        if (m == "name") {
          inst.name = r.text(m);
        } else if (m == "version" && proto == "ospf") {
          if (WithoutModule(r.text(m)) == "ospf-v3") inst.protocol = "ospfv3";
        } else if (m == "area" && proto == "ospf") {
          r.array(m, [&] {
            members(r, m, [&](std::string_view a) {
              if (a != "interface") return false;
              r.array(a, [&] { descend(r, {"interface-name"}, [&] { inst.interfaces.push_back(r.text("interface-name")); }); });
              return true;
            });
          });
        } else if (m == "interface" && proto == "isis") {
          r.array(m, [&] { descend(r, {"interface-name"}, [&] { inst.interfaces.push_back(r.text("interface-name")); }); });
        } else {
          return false;
        }
        return true;
      });
      (proto == "isis" ? isis : ni.igps).push_back(std::move(inst));
    });
    return true;
  });
}

std::optional<std::vector<NetworkInstance>> readNetworkInstances(std::string_view reply, unsigned parts) {
  std::vector<NetworkInstance> out;
  bool ok = readRoot(reply, [&](Reader& r, std::string_view k) {
    if (k != "network-instance") return false;
    r.array(k, [&] {
      NetworkInstance ni;
      std::vector<IGPInstance> isis;
      members(r, k, [&](std::string_view m) {
        if (m == "name") {
          ni.name = r.text(m);
        } else if (m == "type" && (parts & kType)) {
          ni.type = r.text(m);
        } else if (m == "next-hop-groups" && (parts & kStatic)) {
          members(r, m, [&](std::string_view g) {
            if (g != "group") return false;
            r.array(g, [&] {
              std::string name;
              NetworkInstance::Group grp;
              members(r, g, [&](std::string_view f) {
                if (f == "name") {
                  name = r.text(f);
                } else if (f == "blackhole") {
                  grp.discard = !r.null();
                  if (grp.discard) r.skip();
                } else if (f == "nexthop") {
                  r.array(f, [&] {
                    descend(r, {"ip-address"}, [&] {
                      std::string ip = r.text("ip-address");
                      if (!ip.empty()) grp.hops.push_back(std::move(ip));
                    });
                  });
                } else {
                  return false;
                }
                return true;
              });
              ni.groups.emplace(std::move(name), std::move(grp));
            });
            return true;
          });
        } else if (m == "static-routes" && (parts & kStatic)) {
          descend(r, {"route"}, [&] {
            r.array("route", [&] {
              std::string prefix, group;
              members(r, "route", [&](std::string_view f) {
                if (f == "prefix") prefix = r.text(f);
                else if (f == "next-hop-group") group = r.text(f);
                else return false;
                return true;
              });
              ni.routes.emplace_back(std::move(prefix), std::move(group));
            });
          });
        } else if (m == "protocols" && (parts & (kLDP | kIGP))) {
          members(r, m, [&](std::string_view p) {
            if (p == "ldp" && (parts & kLDP)) {
              if (r.null()) return true;
              ni.ldp = true;
              descend(r, {"discovery", "interfaces", "interface"}, [&] {
                r.array("interface", [&] { descend(r, {"name"}, [&] { ni.ldp_interfaces.push_back(r.text("name")); }); });
              });
            } else if ((p == "ospf" || p == "isis") && (parts & kIGP)) {
              readIGP(r, p, ni, isis);
            } else {
              return false;
            }
            return true;
          });
        } else {
          return false;
        }
        return true;
      });
      for (IGPInstance& i : isis) ni.igps.push_back(std::move(i));
      out.push_back(std::move(ni));
    });
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::optional<StringList> mapSRLVrfs(std::string_view reply) {
  auto nis = readNetworkInstances(reply, kType);
  if (!nis) return std::nullopt;
  StringList out;
  for (const NetworkInstance& ni : *nis) {
    if (WithoutModule(ni.type) == "ip-vrf" && !ni.name.empty()) out.push_back(ni.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::vector<ObservedStaticRoute>> mapSRLStaticRoutes(std::string_view reply) {
  auto nis = readNetworkInstances(reply, kStatic);
  if (!nis) return std::nullopt;
  std::vector<ObservedStaticRoute> out;
  const NetworkInstance::Group none;
  for (const NetworkInstance& ni : *nis) {
    std::string vrf = ni.name == "default" ? "" : ni.name;
    for (const auto& [text, group] : ni.routes) {
      std::string prefix = CanonicalPrefix(text);
      if (prefix.empty()) continue;
      auto it = ni.groups.find(group);
      const NetworkInstance::Group& g = it == ni.groups.end() ? none : it->second;
      if (g.discard) {
        out.push_back({vrf, prefix, "discard", ""});
      } else if (!g.hops.empty()) {
        for (const std::string& h : g.hops) out.push_back({vrf, prefix, "address", h});
      } else {
        out.push_back({vrf, prefix, "", ""});
      }
    }
  }
  SortObservedStaticRoutes(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<ObservedMPLS> mapSRLMPLS(std::string_view reply) {
  auto nis = readNetworkInstances(reply, kLDP);
  if (!nis) return std::nullopt;
  StringList protocols, interfaces;
  for (const NetworkInstance& ni : *nis) {
    if (!ni.ldp) continue;
    protocols.push_back("ldp");
    interfaces.insert(interfaces.end(), ni.ldp_interfaces.begin(), ni.ldp_interfaces.end());
  }
  return NormalizeObservedMPLS(std::move(protocols), std::move(interfaces));
}

std::optional<std::vector<ObservedIGP>> mapSRLIGP(std::string_view reply) {
  auto nis = readNetworkInstances(reply, kIGP);
  if (!nis) return std::nullopt;
  std::vector<ObservedIGP> out;
  for (const NetworkInstance& ni : *nis) {
    for (const IGPInstance& i : ni.igps) {
      std::string instance = ni.name == "default" ? i.name : i.name.empty() ? ni.name : ni.name + "/" + i.name;
      out.push_back({i.protocol, std::move(instance), i.interfaces});
    }
  }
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

namespace {

// The named text members of a reply's root object; nullopt when it does not decode.
std::optional<std::map<std::string, std::string>> rootTexts(std::string_view reply,
                                                            std::initializer_list<std::string_view> names) {
  std::map<std::string, std::string> out;
  bool ok = readRoot(reply, [&](Reader& r, std::string_view k) {
    for (std::string_view n : names) {
      if (k == n) {
        out[std::string(n)] = r.text(k);
        return true;
      }
    }
    return false;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<SrlBGPConfig> decodeBGPConfig(std::string_view reply) {
  Reader r(reply);
  if (r.null()) return std::nullopt;
  SrlBGPConfig cfg = readBGPConfig(r);
  if (!r.finish()) return std::nullopt;
  return cfg;
}

}  // namespace

void fillState(DeviceState& st, const StateReplies& r) {
  auto payload = [](const StateReplies::Reply& x) { return x.error.empty() && x.json && !x.json->empty(); };
  if (payload(r.chassis)) {
    if (auto t = rootTexts(*r.chassis.json, {"type", "serial-number"})) {
      st.router_facts["model"] = (*t)["type"];
      st.router_facts["vendor"] = "Nokia";
      if (!(*t)["serial-number"].empty()) st.router_facts["serial"] = (*t)["serial-number"];
    }
  }
  if (payload(r.system)) {
    if (auto t = rootTexts(*r.system.json, {"version"})) st.router_facts["version"] = (*t)["version"];
  }
  if (!r.interfaces.error.empty()) {
    st.NoteDomainError(kDomainInterfaces, base::Error::New(r.interfaces.error));
  } else if (payload(r.interfaces)) {
    if (auto ifs = decodeInterfaces(*r.interfaces.json)) {
      st.interfaces = mapSRLInterfaces(*ifs);
    } else {
      st.NoteDomainError(kDomainInterfaces, base::Error::New(std::string(kNotParsed)));
    }
  }
  if (payload(r.network_instance)) {
    std::string_view ni = *r.network_instance.json;
    if (auto v = mapSRLVrfs(ni)) st.observed_config[kObservedVRFs] = *v;
    if (auto v = mapSRLStaticRoutes(ni)) st.observed_config[kObservedStaticRoutes] = *v;
    if (auto v = mapSRLMPLS(ni)) st.observed_config[kObservedMPLS] = *v;
    if (auto v = mapSRLIGP(ni)) st.observed_config[kObservedIGP] = *v;
  }
  if (!r.bgp.error.empty()) {
    st.NoteDomainError(kDomainBGPNeighbors, base::Error::New(r.bgp.error));
  } else if (!payload(r.bgp)) {
    st.NoteDomainError(kDomainBGPNeighbors, base::Error::New(std::string(kNoPayload)));
  } else {
    std::string_view bgp = *r.bgp.json;
    st.bgp_neighbors = mapSRLNeighbors(bgp);
    // Without this the collector would read an undecodable reply as "no sessions".
    if (!st.bgp_neighbors) st.NoteDomainError(kDomainBGPNeighbors, base::Error::New(std::string(kNotParsed)));
    if (auto v = mapSRLBgpGroups(bgp)) st.observed_config[kObservedBGPGroups] = *v;
    if (auto v = mapSRLNeighborsConfigured(bgp)) st.observed_config[kObservedBGPNeighborsConfigured] = *v;
    if (auto cfg = decodeBGPConfig(bgp)) {
      st.observed_config[kObservedPolicyBindings] = ParseSRLPolicyBindings(*cfg);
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
    Reader rd(*r.routing_policy.json);
    SrlRoutingPolicy rp = readRoutingPolicy(rd);
    if (!rd.finish()) {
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
      st.policy_names = std::move(o.policies);
      st.prefix_lists = std::move(o.prefix_lists);
    }
  }
}

std::string nowRFC3339() { return base::FormatRFC3339(std::chrono::system_clock::now(), false); }

}  // namespace tarnwick::drivers::srlinux
