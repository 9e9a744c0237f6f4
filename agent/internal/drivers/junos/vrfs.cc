// "vrfs": the routing instances of type vrf.
#include "agent/internal/drivers/junos/set_collectors.h"

namespace tarnwick::drivers::junos {

std::vector<std::string> ParseJunosVRFs(std::string_view text) {
  return detail::ReadSetConfigFor(text, detail::kWantVRFs).vrfs;
}

}  // namespace tarnwick::drivers::junos
