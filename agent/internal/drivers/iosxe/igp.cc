// "igp": OSPF, OSPFv3 and IS-IS processes and the interfaces attached to them.
#include <map>

#include "agent/internal/drivers/iosxe/internal.h"
#include "agent/internal/drivers/iosxe/readers.h"

namespace tarnwick::drivers::iosxe {

// Collects processes and interface attachments separately and joins them at the end, because an
// interface can come before the router section it names. For example, "ip ospf 1 area 0" files its
// interface under "ospf|1", and "router ospf 1" later picks that up. Attachments without a
// matching process are dropped.
std::vector<ObservedIGP> ParseIosXeIGP(std::string_view text) {
  std::vector<ObservedIGP> records;
  std::map<std::string, std::vector<std::string>, std::less<>> attached;  // "proto|instance"
  detail::InterfaceBlock block;
  // A reference, so it follows the block as Step moves from one interface to the next.
  const std::string& current = block.current;
  auto attach = [&](std::string_view proto, std::string_view instance) {
    std::string key(proto);
    (key += '|') += instance;
    attached[key].push_back(current);
  };
  detail::ForEachLine(text, [&](std::string_view line) {
    if (block.Step(line)) return;
    std::string_view t = detail::Trim(line);
    // Fields only for the lines that name a process or attach to one.
    const bool router = line.starts_with("router ");
    const bool attaching = !router && detail::Indented(line) && !current.empty() &&
                           (t.starts_with("ip ospf ") || t.starts_with("ospfv3 ") || t.starts_with("ip router isis"));
    if (!router && !attaching) return;
    std::vector<std::string_view> f = detail::Fields(t);
    auto field = [&](size_t i) { return i < f.size() ? std::string(f[i]) : std::string(); };
    // Has to be tested before "router ospf", which is also a prefix of "router ospfv3 1" and would
    // record the wrong protocol.
    if (line.starts_with("router ospfv3")) {
      records.push_back(ObservedIGP{"ospfv3", field(2), {}});
    } else if (line.starts_with("router ospf")) {
      records.push_back(ObservedIGP{"ospf", field(2), {}});
    } else if (line.starts_with("router isis")) {
      records.push_back(ObservedIGP{"isis", field(2), {}});
    } else if (detail::Indented(line) && !current.empty()) {
      if (t.starts_with("ip ospf ") && f.size() >= 4 && f[3] == "area") {
        attach("ospf", f[2]);
      } else if (t.starts_with("ospfv3 ") && f.size() >= 3) {
        attach("ospfv3", f[1]);
      } else if (t.starts_with("ip router isis")) {
        // Without a tag the instance is empty, giving the key "isis|", which matches a bare
        // "router isis" whose third field is empty as well.
        attach("isis", f.size() >= 4 ? f[3] : std::string_view());
      }
    }
  });
  for (ObservedIGP& r : records) {
    auto it = attached.find(r.protocol + "|" + r.instance);
    if (it != attached.end()) r.interfaces = it->second;
  }
  return NormalizeObservedIGPs(std::move(records));
}

}  // namespace tarnwick::drivers::iosxe
