// Peer groups and their members ("bgp_groups"), route-map bindings ("policy_bindings") and
// default-originate per family ("session_knobs").
#include "agent/internal/drivers/eos/readers.h"

namespace tarnwick::drivers::eos {

MemberMap ParseEosBgpGroups(std::string_view text) {
  cli::TwoFormGroups r(Pattern(1), Pattern(2));
  cli::Walk(text, r);
  return std::move(r).Take();
}

std::vector<std::string> ParseEosPolicyBindings(std::string_view text) {
  cli::PolicyBindings r(Pattern(12));
  cli::Walk(text, r);
  return std::move(r).Take();
}

std::vector<std::string> ParseEosSessionKnobs(std::string_view text) {
  cli::SessionKnobs r(Pattern(17), Pattern(18));
  cli::Walk(text, r);
  return std::move(r).Take();
}

}  // namespace tarnwick::drivers::eos
