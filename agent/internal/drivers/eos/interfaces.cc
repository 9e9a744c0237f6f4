// Interfaces with their addresses, LAG members and switchport VLANs.
#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/eos/state.h"

namespace tarnwick::drivers::eos {
namespace {

// A whole decimal number (digits only, no sign).
bool wholeNumber(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  // For "12x" the parser stores 12 and stops at the "x", so *out may be changed even when the
  // result is false. Callers that go on to use the variable after a failure set it back to 0
  // themselves.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && s.front() != '-' && s.front() != '+';
}

}  // namespace

InterfaceClass eosClassifyInterface(std::string_view name) {
  // The dot is looked for before the prefixes, otherwise "Ethernet1.100" would be classed as
  // physical. It becomes a subinterface with parent "Ethernet1" and VLAN 100; a suffix that is not
  // a number gives VLAN 0.
  if (size_t dot = name.find('.'); dot != std::string_view::npos) {
    int64_t vlan = 0;
    if (!wholeNumber(name.substr(dot + 1), &vlan)) vlan = 0;
    return {"subinterface", std::string(name.substr(0, dot)), vlan};
  }
  if (name.starts_with("Loopback")) return {"loopback", "", 0};
  if (name.starts_with("Port-Channel")) return {"lag", "", 0};
  if (name.starts_with("Management")) return {"mgmt", "", 0};
  if (name.starts_with("Vlan")) return {"other", "", 0};
  if (name.starts_with("Ethernet")) return {"physical", "", 0};
  return {"other", "", 0};
}

std::string eosIPToCIDR(json::Value a) {
  std::string_view addr = json::stringFromJSON(json::Member(a, "address"));
  if (addr.empty() || addr == "0.0.0.0") return {};
  int64_t len = 0;
  if (json::Value m = json::Member(a, "maskLen"); json::AsNumber(m)) {
    len = json::intFromJSON(m);
  } else if (json::Value m2 = json::Member(a, "masklen"); json::AsNumber(m2)) {
    len = json::intFromJSON(m2);
  } else if (auto subnet = json::AsString(json::Member(a, "subnet"))) {
    size_t slash = subnet->rfind('/');
    if (slash == std::string_view::npos || !wholeNumber(subnet->substr(slash + 1), &len)) len = 0;
  }
  return std::string(addr) + "/" + std::to_string(len);
}

// An interface gets a key only once it has a usable address, so those without one are absent from
// the map and not present with an empty list.
std::map<std::string, std::vector<std::string>> parseEOSv6Addresses(json::Value ipv6) {
  std::map<std::string, std::vector<std::string>> out;
  auto ifs = json::AsObject(json::Member(ipv6, "interfaces"));
  if (!ifs) return out;
  for (auto [name, v] : *ifs) {
    if (!v.is_object()) continue;
    auto list = json::AsArray(json::Member(v, "addresses"));
    if (!list) continue;
    for (json::Element a : *list) {
      if (!a.is_object()) continue;
      if (std::string cidr = eosIPToCIDR(a); !cidr.empty()) out[std::string(name)].push_back(std::move(cidr));
    }
  }
  return out;
}

// The interface table decides which entries exist. IPv6 addresses are joined to it by exact name,
// and a name found only in the IPv6 data produces no entry.
std::vector<DiscoveredInterface> parseEOSInterfaces(json::Value interfaces, json::Value ipv6) {
  std::vector<DiscoveredInterface> out;
  auto ifs = json::AsObject(json::Member(interfaces, "interfaces"));
  if (!ifs) return out;
  std::map<std::string, std::vector<std::string>> v6 = parseEOSv6Addresses(ipv6);
  for (auto [key, v] : *ifs) {
    if (!v.is_object()) continue;
    DiscoveredInterface d;
    d.name = std::string(key);
    InterfaceClass c = eosClassifyInterface(key);
    d.kind = std::move(c.kind);
    d.parent = std::move(c.parent);
    d.vlan = c.vlan;
    d.description = std::string(json::stringFromJSON(json::Member(v, "description")));
    // The two flags default in opposite directions: a status other than "disabled" counts as
    // administratively up, while the line protocol must read "up" to count as operational.
    d.admin_up = !base::EqualFold(json::stringFromJSON(json::Member(v, "interfaceStatus")), "disabled");
    d.oper_up = base::EqualFold(json::stringFromJSON(json::Member(v, "lineProtocolStatus")), "up");
    d.mtu = json::NumberInt(json::Member(v, "mtu"));
    if (auto addrs = json::AsArray(json::Member(v, "interfaceAddress"))) {
      for (json::Element a : *addrs) {
        if (!a.is_object()) continue;
        // The primary address goes in ahead of its secondaries, and only the secondaries are
        // sorted, so the order within ipv4 carries meaning.
        if (std::string p = eosIPToCIDR(json::Member(a, "primaryIp")); !p.empty()) d.ipv4.push_back(std::move(p));
        std::vector<std::string> secondaries;
        if (auto sec = json::AsObject(json::Member(a, "secondaryIps"))) {
          for (auto [k, s] : *sec) {
            if (std::string t = eosIPToCIDR(s); !t.empty()) secondaries.push_back(std::move(t));
          }
        }
        std::sort(secondaries.begin(), secondaries.end());
        for (std::string& s : secondaries) d.ipv4.push_back(std::move(s));
      }
    }
    if (auto it = v6.find(d.name); it != v6.end()) d.ipv6 = it->second;
    if (auto members = json::AsObject(json::Member(v, "memberInterfaces"))) {
      // The member names are the keys of the object; the values are not used.
      for (auto [m, unused] : *members) d.lag_members.emplace_back(m);
      std::sort(d.lag_members.begin(), d.lag_members.end());
    }
    out.push_back(std::move(d));
  }
  // Names compare as text here too, so "Ethernet10" comes before "Ethernet2".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::vector<int64_t> parseEOSVlanIDs(json::Value vlans) {
  std::vector<int64_t> out;
  auto obj = json::AsObject(json::Member(vlans, "vlans"));
  if (!obj) return out;
  for (auto [key, unused] : *obj) {
    int64_t id = 0;
    // Keys that are not plain decimal numbers are skipped without failing the rest.
    if (wholeNumber(key, &id)) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The result holds no duplicates when read from a list, and follows the order of the text:
// "5,3-4,3" gives 5, 3, 4. parseEOSSwitchports sorts it afterwards.
std::vector<int64_t> expandEOSVlanRange(std::string_view text, const std::vector<int64_t>& configured) {
  std::vector<int64_t> out;
  text = base::TrimSpace(text);
  if (text.empty() || base::EqualFold(text, "NONE")) return out;
  if (base::EqualFold(text, "ALL")) {
    for (int64_t v : configured) {
      // "ALL" means the VLANs that are configured, less VLAN 1. A list that names VLAN 1 outright,
      // such as "1-3", keeps it.
      if (v != 1) out.push_back(v);
    }
    return out;
  }
  // There are 4095 slots so that an id from 1 to 4094 can be used directly as the index; slot 0
  // stays unused.
  std::vector<bool> taken(4095, false);
  auto take = [&](int64_t v) {
    // The range tests must stand before the lookup, since they keep the index inside the vector.
    // Ids out of range are dropped silently.
    if (v < 1 || v > 4094 || taken[static_cast<size_t>(v)]) return;
    taken[static_cast<size_t>(v)] = true;
    out.push_back(v);
  };
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view part =
        base::TrimSpace(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // After the last part, pos moves one past the size, which ends the loop. A text ending in a
    // comma yields one more, empty part, which fails the number test and adds nothing.
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (size_t dash = part.find('-'); dash != std::string_view::npos) {
      int64_t lo = 0, hi = 0;
      // A malformed or reversed range such as "12-10" is skipped and the remaining parts are still
      // read. The limit on the width keeps a huge upper bound from making the loop below run that
      // long.
      if (!wholeNumber(base::TrimSpace(part.substr(0, dash)), &lo) ||
          !wholeNumber(base::TrimSpace(part.substr(dash + 1)), &hi) || hi < lo || hi - lo > 4094) {
        continue;
      }
      for (int64_t v = lo; v <= hi; ++v) take(v);
    } else {
      int64_t v = 0;
      if (wholeNumber(part, &v)) take(v);
    }
  }
  return out;
}

std::map<std::string, std::vector<int64_t>> parseEOSSwitchports(json::Value switchports, json::Value vlans) {
  std::map<std::string, std::vector<int64_t>> out;
  auto ports = json::AsObject(json::Member(switchports, "switchports"));
  if (!ports) return out;
  const std::vector<int64_t> configured = parseEOSVlanIDs(vlans);
  for (auto [name, v] : *ports) {
    if (!v.is_object()) continue;
    // Only an explicit false skips the port; one that does not state "enabled" is still read.
    if (json::AsBool(json::Member(v, "enabled")) == std::optional<bool>(false)) continue;
    json::Value info = json::Member(v, "switchportInfo");
    if (!json::AsObject(info)) continue;
    const std::string mode = base::ToLower(json::stringFromJSON(json::Member(info, "mode")));
    std::vector<int64_t> list;
    if (mode == "trunk") {
      list = expandEOSVlanRange(json::stringFromJSON(json::Member(info, "trunkAllowedVlans")), configured);
    } else if (mode == "access") {
      if (int64_t id = json::NumberInt(json::Member(info, "accessVlanId")); id > 0) list.push_back(id);
    } else {
      continue;
    }
    // A port left without VLANs, such as a trunk that allows "NONE", gets no entry at all.
    if (list.empty()) continue;
    std::sort(list.begin(), list.end());
    out.emplace(std::string(name), std::move(list));
  }
  return out;
}

}  // namespace tarnwick::drivers::eos
