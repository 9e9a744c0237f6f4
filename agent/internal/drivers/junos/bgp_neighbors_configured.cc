// "bgp_neighbors_configured": the addresses of the BGP neighbours of the main instance.
#include "agent/internal/drivers/junos/set_collectors.h"

namespace tarnwick::drivers::junos {

std::vector<std::string> ParseJunosBgpNeighborsConfigured(std::string_view text) {
  return detail::ReadSetConfigFor(text, detail::kWantBgpNeighbours).bgp_neighbors_configured;
}

}  // namespace tarnwick::drivers::junos
