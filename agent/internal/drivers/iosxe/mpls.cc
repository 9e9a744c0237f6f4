// "mpls": MPLS protocols and the interfaces that run LDP.
#include "agent/internal/drivers/iosxe/internal.h"
#include "agent/internal/drivers/iosxe/readers.h"

namespace tarnwick::drivers::iosxe {

ObservedMPLS ParseIosXeMPLS(std::string_view text) {
  std::vector<std::string> protocols;
  std::vector<std::string> interfaces;
  std::string current;
  detail::ForEachLine(text, [&](std::string_view line) {
    std::string_view t = detail::Trim(line);
    if (line.starts_with("interface ")) {
      current = std::string(detail::Trim(line.substr(10)));
      return;
    }
    if (!detail::Indented(line) && !t.empty() && t != "!") current.clear();
    if (detail::Indented(line) && t == "mpls ip" && !current.empty()) {
      protocols.emplace_back("ldp");
      interfaces.push_back(current);
    } else if (line.starts_with("mpls ldp")) {
      protocols.emplace_back("ldp");
    } else if (line.starts_with("mpls traffic-eng")) {
      protocols.emplace_back("rsvp");
    } else if (line.starts_with("segment-routing mpls")) {
      protocols.emplace_back("segment-routing");
    }
  });
  return NormalizeObservedMPLS(std::move(protocols), std::move(interfaces));
}

}  // namespace tarnwick::drivers::iosxe
