// VRFs, static routes, MPLS and IGP instances.
#include <algorithm>
#include <map>
#include <set>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/mikrotik/readers.h"

namespace tarnwick::drivers::mikrotik {

// Reduces routing tables to VRF names, static routes, MPLS state and IGP instances. The readers
// are independent of each other and compare flags with the exact text true, so any other value
// counts as not set. Only the IGP reader joins tables: areas lead OSPF templates to their
// instance, while IS-IS templates name theirs directly. VRF names pass through a set and so come
// out sorted and without repeats.
StringList mikrotikVrfNames(Rows rows) {
  std::set<std::string, std::less<>> names;
  for (const rosapi::Row& r : rows) {
    if (r.Get("builtin") == "true") continue;
    if (std::string_view n = r.Get("name"); !n.empty()) names.emplace(n);
  }
  return StringList(names.begin(), names.end());
}

std::vector<ObservedStaticRoute> mikrotikStaticRoutes(Rows ipv4, Rows ipv6) {
  std::vector<ObservedStaticRoute> out;
  for (Rows rows : {ipv4, ipv6}) {
    for (const rosapi::Row& r : rows) {
      if (r.Get("static") != "true" || r.Get("dynamic") == "true") continue;
      std::string prefix = CanonicalPrefix(r.Get("dst-address"));
      if (prefix.empty()) continue;
      ObservedStaticRoute s{.vrf = std::string(r.Get("routing-table")), .prefix = prefix};
      // The main table is reported as an empty VRF name, the same as a route whose row names no
      // table.
      if (s.vrf == "main") s.vrf.clear();
      // The presence of the attribute decides, not its value, and it takes precedence over a
      // gateway in the same row.
      if (r.Has("blackhole")) {
        s.type = "discard";
      } else {
        std::string_view gw = r.Get("gateway");
        gw = gw.substr(0, gw.find('@'));
        if (!gw.empty()) {
          s.next_hop = std::string(gw);
          s.type = base::ParseIP(gw) ? "address" : "interface";
        }
      }
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    }
  }
  SortObservedStaticRoutes(out);
  return out;
}

ObservedMPLS mikrotikMPLS(Rows interfaces, Rows ldp) {
  StringList protocols, ifs;
  for (const rosapi::Row& r : interfaces) {
    if (r.Get("disabled") == "true") continue;
    // The name all stands for no single interface: such a row still marks MPLS as running but adds
    // nothing to the interface list.
    if (std::string_view i = r.Get("interface"); !i.empty() && i != "all") ifs.emplace_back(i);
    protocols.emplace_back("mpls");
  }
  for (const rosapi::Row& r : ldp) {
    if (r.Get("disabled") != "true") protocols.emplace_back("ldp");
  }
  return NormalizeObservedMPLS(std::move(protocols), std::move(ifs));
}

namespace {
// Creates the instance's entry even if the list adds nothing to it. "ether1, ether2,,all" appends
// ether1 and ether2.
void addInterfaces(std::map<std::string, StringList, std::less<>>& by_instance, std::string_view instance,
                   std::string_view list) {
  StringList& dst = by_instance[std::string(instance)];
  while (true) {
    size_t c = list.find(',');
    std::string_view part = base::TrimSpace(list.substr(0, c));
    if (!part.empty() && part != "all") dst.emplace_back(part);
    if (c == std::string_view::npos) break;
    list.remove_prefix(c + 1);
  }
}
}  // namespace

std::vector<ObservedIGP> mikrotikIGP(Rows ospf_instances, Rows ospf_areas, Rows ospf_templates, Rows isis_instances,
                                     Rows isis_templates) {
  std::map<std::string, std::string, std::less<>> area_instance;
  for (const rosapi::Row& r : ospf_areas) {
    if (!r.Get("name").empty()) area_instance[std::string(r.Get("name"))] = std::string(r.Get("instance"));
  }
  std::map<std::string, StringList, std::less<>> ospf_ifs, isis_ifs;
  for (const rosapi::Row& r : ospf_templates) {
    if (r.Get("disabled") == "true") continue;
    // A template whose area is unknown is filed under the empty instance name, which emit never
    // looks up because it skips nameless instances.
    auto it = area_instance.find(r.Get("area"));
    addInterfaces(ospf_ifs, it == area_instance.end() ? std::string_view{} : std::string_view(it->second),
                  r.Get("interfaces"));
  }
  for (const rosapi::Row& r : isis_templates) {
    if (r.Get("disabled") != "true") addInterfaces(isis_ifs, r.Get("instance"), r.Get("interfaces"));
  }
  std::vector<ObservedIGP> out;
  // Instances drive the output: an enabled one without templates appears with no interfaces, and
  // interfaces filed under a disabled or unlisted instance are ignored.
  auto emit = [&](Rows rows, const std::map<std::string, StringList, std::less<>>& ifs, bool ospf) {
    for (const rosapi::Row& r : rows) {
      std::string_view name = r.Get("name");
      if (r.Get("disabled") == "true" || name.empty()) continue;
      ObservedIGP igp{.protocol = !ospf ? "isis" : (r.Get("version") == "3" ? "ospfv3" : "ospf"),
                      .instance = std::string(name)};
      if (auto it = ifs.find(name); it != ifs.end()) igp.interfaces = it->second;
      out.push_back(std::move(igp));
    }
  };
  emit(ospf_instances, ospf_ifs, true);
  emit(isis_instances, isis_ifs, false);
  return NormalizeObservedIGPs(std::move(out));
}

}  // namespace tarnwick::drivers::mikrotik
