// State collection from the network-instance reply: VRFs, static routes, MPLS and IGPs, all from
// one pass over the reply.
#include <algorithm>

#include "agent/internal/drivers/srlinux/internal.h"

namespace tarnwick::drivers::srlinux {
namespace {

// The results of mapSRLNetworkInstances, one bit each in the reader's scopes: each reads only its
// parts of an instance, so a fault in one part fails that result alone.
enum Parts : unsigned { kType = 1, kStatic = 2, kLDP = 4, kIGP = 8 };
constexpr unsigned kAllParts = kType | kStatic | kLDP | kIGP;

struct IGPInstance {
  std::string protocol, name;
  StringList interfaces;
};

// One instance as read, before any mapping. Routes hold only the name of their next-hop group,
// because the reply may give static-routes before next-hop-groups; mapStaticRoutes joins the two
// once the whole instance is in.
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
  // IS-IS instances go to the caller's `isis` list and not to ni.igps, so that the OSPF-first
  // order holds whichever container the reply gives first.
  members(r, proto, [&](std::string_view k) {
    if (k != "instance") return false;
    r.array(k, [&] {
      IGPInstance inst;
      inst.protocol = proto == "isis" ? "isis" : "ospf";
      members(r, k, [&](std::string_view m) {
        if (m == "name") {
          inst.name = r.text(m);
        } else if (m == "version" && proto == "ospf") {
          // The protocol starts as "ospf" and only this version value changes it, so an instance
          // without a version stays "ospf".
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

// The static routes and their next-hop groups of one instance.
void readNextHopGroups(Reader& r, NetworkInstance& ni) {
  members(r, "next-hop-groups", [&](std::string_view g) {
    if (g != "group") return false;
    r.array(g, [&] {
      std::string name;
      NetworkInstance::Group grp;
      members(r, g, [&](std::string_view f) {
        if (f == "name") {
          name = r.text(f);
        } else if (f == "blackhole") {
          // Being present and not null is what makes the group discard; the contents do not matter
          // and are skipped to bring the reader to the next member.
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
      // Stored only after all members are read, since `name` may come last. emplace keeps the
      // first group of a name and drops a later duplicate.
      ni.groups.emplace(std::move(name), std::move(grp));
    });
    return true;
  });
}

void readStaticRoutes(Reader& r, NetworkInstance& ni) {
  descend(r, {"route"}, [&] {
    r.array("route", [&] {
      std::string prefix, group;
      members(r, "route", [&](std::string_view f) {
        if (f == "prefix") prefix = r.text(f);
        else if (f == "next-hop-group") group = r.text(f);
        else return false;
        return true;
      });
      // Kept even when a member was absent: mapStaticRoutes drops a route without a usable prefix,
      // and reports one without a known group with empty kind and hop.
      ni.routes.emplace_back(std::move(prefix), std::move(group));
    });
  });
}

void readProtocols(Reader& r, NetworkInstance& ni, std::vector<IGPInstance>& isis) {
  members(r, "protocols", [&](std::string_view p) {
    if (p == "ldp") {
      r.scoped(kLDP, [&] {
        if (r.null()) return;
        // Set before the interfaces are read, so LDP with none listed still counts as a protocol
        // in mapMPLS; a null container does not.
        ni.ldp = true;
        descend(r, {"discovery", "interfaces", "interface"}, [&] {
          r.array("interface", [&] { descend(r, {"name"}, [&] { ni.ldp_interfaces.push_back(r.text("name")); }); });
        });
      });
    } else if (p == "ospf" || p == "isis") {
      r.scoped(kIGP, [&] { readIGP(r, p, ni, isis); });
    } else {
      return false;
    }
    return true;
  });
}

struct NetworkInstances {
  std::vector<NetworkInstance> list;
  unsigned failed = 0;  // the parts that met a member of the wrong type
};

// The instances of the reply; nullopt when it is not JSON.
std::optional<NetworkInstances> readNetworkInstances(std::string_view reply) {
  NetworkInstances out;
  Reader r(reply);
  r.scoped(kAllParts, [&] {
    members(r, "reply", [&](std::string_view k) {
      if (k != "network-instance") return false;
      r.array(k, [&] {
        NetworkInstance ni;
        std::vector<IGPInstance> isis;
        members(r, k, [&](std::string_view m) {
          // `name` stays in the outer scope because the VRF, static route and IGP mappings all
          // depend on it.
          if (m == "name") ni.name = r.text(m);
          else if (m == "type") r.scoped(kType, [&] { ni.type = r.text(m); });
          else if (m == "next-hop-groups") r.scoped(kStatic, [&] { readNextHopGroups(r, ni); });
          else if (m == "static-routes") r.scoped(kStatic, [&] { readStaticRoutes(r, ni); });
          else if (m == "protocols") r.scoped(kLDP | kIGP, [&] { readProtocols(r, ni, isis); });
          else return false;
          return true;
        });
        // Appended once every member of the instance is read: a reply with isis "1" before ospf
        // "2" gives ospf "2", then isis "1".
        for (IGPInstance& i : isis) ni.igps.push_back(std::move(i));
        out.list.push_back(std::move(ni));
      });
      return true;
    });
  });
  if (!r.finish()) return std::nullopt;
  out.failed = r.failed();
  return out;
}

StringList mapVRFs(const std::vector<NetworkInstance>& nis) {
  StringList out;
  for (const NetworkInstance& ni : nis) {
    if (WithoutModule(ni.type) == "ip-vrf" && !ni.name.empty()) out.push_back(ni.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<ObservedStaticRoute> mapStaticRoutes(const std::vector<NetworkInstance>& nis) {
  std::vector<ObservedStaticRoute> out;
  const NetworkInstance::Group none;
  for (const NetworkInstance& ni : nis) {
    std::string vrf = ni.name == "default" ? "" : ni.name;
    for (const auto& [text, group] : ni.routes) {
      std::string prefix = CanonicalPrefix(text);
      if (prefix.empty()) continue;
      auto it = ni.groups.find(group);
      // An unknown group reads as the empty `none`, which is declared outside the loops so that
      // this reference stays valid.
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
  // unique removes only neighbouring equals, so it has to follow the sort.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

ObservedMPLS mapMPLS(const std::vector<NetworkInstance>& nis) {
  StringList protocols, interfaces;
  for (const NetworkInstance& ni : nis) {
    if (!ni.ldp) continue;
    protocols.push_back("ldp");
    interfaces.insert(interfaces.end(), ni.ldp_interfaces.begin(), ni.ldp_interfaces.end());
  }
  return NormalizeObservedMPLS(std::move(protocols), std::move(interfaces));
}

std::vector<ObservedIGP> mapIGP(const std::vector<NetworkInstance>& nis) {
  std::vector<ObservedIGP> out;
  for (const NetworkInstance& ni : nis) {
    for (const IGPInstance& i : ni.igps) {
      // Outside "default" the network instance's name goes in front, so equal names in two VRFs
      // stay apart: "1" in "blue" becomes "blue/1", and a nameless one becomes "blue".
      std::string instance = ni.name == "default" ? i.name : i.name.empty() ? ni.name : ni.name + "/" + i.name;
      out.push_back({i.protocol, std::move(instance), i.interfaces});
    }
  }
  return NormalizeObservedIGPs(std::move(out));
}

}  // namespace

// Each result is filled only if its part was read without a fault: with failed == 2, static_routes
// keeps its initial value while the other three are mapped. A reply that is not JSON leaves all
// four at their initial values.
SrlNetworkState mapSRLNetworkInstances(std::string_view reply) {
  SrlNetworkState out;
  auto nis = readNetworkInstances(reply);
  if (!nis) return out;
  auto good = [&](unsigned part) { return (nis->failed & part) == 0; };
  if (good(kType)) out.vrfs = mapVRFs(nis->list);
  if (good(kStatic)) out.static_routes = mapStaticRoutes(nis->list);
  if (good(kLDP)) out.mpls = mapMPLS(nis->list);
  if (good(kIGP)) out.igp = mapIGP(nis->list);
  return out;
}

}  // namespace tarnwick::drivers::srlinux
