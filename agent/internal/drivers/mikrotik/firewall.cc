// The agent's firewall filter chains and their jumps from the built-in chains.
#include <algorithm>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/mikrotik/readers.h"

namespace tarnwick::drivers::mikrotik {

// Turns firewall filter rows into the agent's own chains and the interface bindings that jump to
// them, using only rows whose comment starts with "tarn:". A jump out of forward, input or output
// becomes a binding, while a row in another chain reports that chain once.
ObservedFirewall ParseMikrotikFilters(std::string_view family, Rows rows) {
  ObservedFirewall fw;
  std::string label = family == "ipv6" ? "ipv6" : "ipv4";
  auto builtin = [](std::string_view c) { return c == "forward" || c == "input" || c == "output"; };
  for (const rosapi::Row& r : rows) {
    if (!base::HasPrefix(r.Get("comment"), "tarn:")) continue;
    std::string_view chain = r.Get("chain"), jump = r.Get("jump-target");
    if (!jump.empty() && builtin(chain)) {
      ObservedBinding b{std::string(r.Get("in-interface")), "in", std::string(jump)};
      // The in-interface wins over the out-interface. A jump that names neither is dropped, as
      // there is nothing to bind the chain to.
      if (b.interface.empty()) b = {std::string(r.Get("out-interface")), "out", std::string(jump)};
      if (b.interface.empty()) continue;
      if (std::find(fw.bindings.begin(), fw.bindings.end(), b) == fw.bindings.end()) fw.bindings.push_back(std::move(b));
      continue;
    }
    if (chain.empty() || builtin(chain)) continue;
    ObservedFilter f{std::string(chain), label};
    if (std::find(fw.policies.begin(), fw.policies.end(), f) == fw.policies.end()) fw.policies.push_back(std::move(f));
  }
  return fw;
}

}  // namespace tarnwick::drivers::mikrotik
