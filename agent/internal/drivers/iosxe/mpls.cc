// "mpls": MPLS protocols and the interfaces that run LDP.
#include "agent/internal/drivers/iosxe/internal.h"
#include "agent/internal/drivers/iosxe/readers.h"

namespace tarnwick::drivers::iosxe {

// Walks the running configuration once and gathers protocol names and LDP interfaces, then passes
// both lists, repeats included, to NormalizeObservedMPLS.
ObservedMPLS ParseIosXeMPLS(std::string_view text) {
  std::vector<std::string> protocols;
  std::vector<std::string> interfaces;
  detail::InterfaceBlock block;
  // A reference, so it follows what Step does to the block; a copy would stay empty.
  const std::string& current = block.current;
  detail::ForEachLine(text, [&](std::string_view line) {
    // Step has to see the line before the tests below, since it also closes the block.
    if (block.Step(line)) return;
    std::string_view t = detail::Trim(line);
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
