// The interfaces of "ip -j addr show".
#include <map>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/vyos/readers.h"

namespace tarnwick::drivers::vyos {
namespace {

// An absent key and a value that is not a string both come back as "", which the callers treat as
// not set.
std::string str(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool containsFlag(const nlohmann::json& flags, std::string_view flag) {
  if (!flags.is_array()) return false;
  for (const auto& f : flags) {
    if (f.is_string() && base::EqualFold(f.get_ref<const std::string&>(), flag)) return true;
  }
  return false;
}

}  // namespace

// The dot test has to come first: "eth0.100" would otherwise count as physical and "bond0.20" as a
// lag.
std::string interfaceKind(std::string_view name) {
  if (name.find('.') != std::string_view::npos) return "subinterface";
  if (name.starts_with("lo")) return "loopback";
  if (name.starts_with("bond")) return "lag";
  if (name.starts_with("eth")) return "physical";
  return "other";
}

// Splits at the last dot, so stacked tags peel off one level at a time: "eth0.100.200" has parent
// "eth0.100" and VLAN 200.
std::pair<std::string, int64_t> parentAndVLAN(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {std::string(name), 0};
  return {std::string(name.substr(0, dot)), base::IntOrZero(name.substr(dot + 1))};
}

// Reads the array twice, because an interface may be listed before its master: the first pass
// collects members and VRF devices, the second builds the results from them. Text that is empty or
// not a JSON array gives an empty list.
std::vector<DiscoveredInterface> parseIPJSONInterfaces(std::string_view text) {
  std::vector<DiscoveredInterface> out;
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return out;
  nlohmann::json doc = nlohmann::json::parse(t, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return out;
  std::map<std::string, std::vector<std::string>> members;
  std::map<std::string, bool> vrf_devices;
  for (const auto& e : doc) {
    if (!e.is_object()) continue;
    std::string name = str(e, "ifname"), master = str(e, "master");
    // Recorded for every kind of master, VRFs included; only lag interfaces read their list back
    // below.
    if (!master.empty()) members[master].push_back(name);
    auto li = e.find("linkinfo");
    if (li != e.end() && li->is_object() && base::EqualFold(str(*li, "info_kind"), "vrf") && !name.empty()) {
      vrf_devices[name] = true;
    }
  }
  for (const auto& e : doc) {
    if (!e.is_object()) continue;
    DiscoveredInterface i;
    i.name = str(e, "ifname");
    if (i.name.empty()) continue;
    i.kind = interfaceKind(i.name);
    i.description = std::string(base::TrimSpace(str(e, "ifalias")));
    if (auto m = e.find("mtu"); m != e.end() && m->is_number()) i.mtu = static_cast<int64_t>(m->get<double>());
    auto flags = e.find("flags");
    i.admin_up = flags != e.end() && containsFlag(*flags, "UP");
    // Separate from the UP flag above: an enabled port without a link is admin up but not oper up,
    // and a state such as UNKNOWN also counts as not up.
    i.oper_up = base::EqualFold(str(e, "operstate"), "UP");
    std::string master = str(e, "master");
    // A master can also be a bond, so it is taken as the VRF only when the first pass saw it as a
    // VRF device.
    if (!master.empty() && vrf_devices.contains(master)) i.vrf = master;
    if (i.name.find('.') != std::string::npos) {
      auto [parent, vlan] = parentAndVLAN(i.name);
      std::string link = str(e, "link");
      // The link the system reports wins over the parent derived from the name, while the VLAN
      // still comes from the name.
      i.parent = link.empty() ? parent : link;
      i.vlan = vlan;
    }
    if (i.kind == "lag") {
      if (auto it = members.find(i.name); it != members.end()) i.lag_members = it->second;
    }
    if (auto ai = e.find("addr_info"); ai != e.end() && ai->is_array()) {
      for (const auto& a : *ai) {
        if (!a.is_object()) continue;
        std::string local = str(a, "local"), family = str(a, "family");
        if (local.empty()) continue;
        int64_t len = 0;
        if (auto p = a.find("prefixlen"); p != a.end() && p->is_number()) len = static_cast<int64_t>(p->get<double>());
        std::string cidr = local + "/" + std::to_string(len);
        // At most one of these two tests holds, so cidr is moved only once; addresses of other
        // families are dropped.
        if (family == "inet") i.ipv4.push_back(std::move(cidr));
        if (family == "inet6") i.ipv6.push_back(std::move(cidr));
      }
    }
    out.push_back(std::move(i));
  }
  return out;
}

}  // namespace tarnwick::drivers::vyos
