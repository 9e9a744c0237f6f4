// Interfaces in collected state and in pulled configuration.
#include <map>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/mikrotik/readers.h"

namespace tarnwick::drivers::mikrotik {

namespace {

using AddrIndex = std::map<std::string, StringList, std::less<>>;

// Builds two views of the router's interfaces. Both index the addresses by interface name and then
// walk the interface rows in router order, so an address on an unlisted interface is dropped. The
// collected-state view leaves out disabled addresses, keeps interfaces without addresses and joins
// in bond members and VLAN details. The pulled-configuration view keeps disabled addresses, leaves
// out IPv6 link-local ones and lists only interfaces that still have an address.
AddrIndex indexAddrsByInterface(Rows rows, bool skip_disabled, bool skip_link_local) {
  AddrIndex idx;
  for (const rosapi::Row& r : rows) {
    if (skip_disabled && mtBool(r.Get("disabled"))) continue;
    std::string_view addr = r.Get("address"), ifname = r.Get("interface");
    if (addr.empty() || ifname.empty()) continue;
    if (skip_link_local && base::HasPrefix(base::ToLower(addr), "fe80:")) continue;
    idx[std::string(ifname)].emplace_back(addr);
  }
  return idx;
}

// Returns a copy, so a caller may move from the result without touching the index; an unknown name
// gives an empty list.
StringList lookup(const AddrIndex& idx, std::string_view name) {
  auto it = idx.find(name);
  return it == idx.end() ? StringList{} : it->second;
}

}  // namespace

// The router's type decides first. The name counts only for a type outside these four, so an
// untyped row named Lo0 becomes loopback and one named wg1 becomes other.
std::string mtInterfaceKind(std::string_view type, std::string_view name) {
  if (type == "bond") return "lag";
  if (type == "vlan") return "subinterface";
  if (type == "ether") return "physical";
  if (type == "loopback") return "loopback";
  return base::HasPrefix(base::ToLower(name), "lo") ? "loopback" : "other";
}

std::vector<DiscoveredInterface> buildDiscoveredInterfaces(Rows interfaces, Rows bondings, Rows vlans, Rows ipv4,
                                                           Rows ipv6) {
  // Keyed by name for the join below; if two rows share a name, the later one replaces the
  // earlier.
  std::map<std::string, StringList, std::less<>> lag;
  for (const rosapi::Row& r : bondings) {
    if (!r.Get("name").empty()) lag[std::string(r.Get("name"))] = splitCommaList(r.Get("slaves"));
  }
  struct VlanInfo {
    int64_t tag;
    std::string parent;
  };
  std::map<std::string, VlanInfo, std::less<>> vl;
  for (const rosapi::Row& r : vlans) {
    if (!r.Get("name").empty()) vl[std::string(r.Get("name"))] = {atoiOrZero(r.Get("vlan-id")), std::string(r.Get("interface"))};
  }
  AddrIndex v4 = indexAddrsByInterface(ipv4, true, false), v6 = indexAddrsByInterface(ipv6, true, false);
  std::vector<DiscoveredInterface> out;
  for (const rosapi::Row& r : interfaces) {
    std::string_view name = r.Get("name");
    if (name.empty()) continue;
    std::string_view type = r.Get("type");
    DiscoveredInterface d{.name = std::string(name),
                          .kind = mtInterfaceKind(type, name),
                          .description = std::string(r.Get("comment")),
                          .admin_up = !mtBool(r.Get("disabled")),
                          .oper_up = mtBool(r.Get("running")),
                          .mtu = atoiOrZero(r.Get("mtu"))};
    d.ipv4 = lookup(v4, name);
    d.ipv6 = lookup(v6, name);
    if (type == "bond") {
      // A bond or VLAN without a matching row is still reported, with its extra fields left at
      // their defaults.
      if (auto it = lag.find(name); it != lag.end()) d.lag_members = it->second;
    } else if (type == "vlan") {
      if (auto it = vl.find(name); it != vl.end()) {
        d.vlan = it->second.tag;
        d.parent = it->second.parent;
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<DiscoveredInterface> parseMikrotikInterfaces(Rows interfaces, Rows ipv4, Rows ipv6) {
  AddrIndex v4 = indexAddrsByInterface(ipv4, false, false), v6 = indexAddrsByInterface(ipv6, false, true);
  std::vector<DiscoveredInterface> out;
  for (const rosapi::Row& r : interfaces) {
    std::string_view name = r.Get("name");
    if (name.empty() || name == "lo") continue;
    StringList a4 = lookup(v4, name), a6 = lookup(v6, name);
    // Tested after link-local filtering, so an interface whose sole address is fe80::1 is dropped.
    // It must also come before the moves below, which empty both lists.
    if (a4.empty() && a6.empty()) continue;
    DiscoveredInterface d{.name = std::string(name), .description = std::string(r.Get("comment"))};
    d.ipv4 = std::move(a4);
    d.ipv6 = std::move(a6);
    d.mtu = atoiOrZero(r.Get("mtu"));
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace tarnwick::drivers::mikrotik
