// Masks and next hops of static routes.
#include "agent/internal/base/text.h"
#include "agent/internal/drivers/iosxe/internal.h"
#include "agent/internal/drivers/iosxe/readers.h"

namespace tarnwick::drivers::iosxe {

int xeMaskToLen(std::string_view mask) {
  std::optional<base::IPAddr> ip = base::ParseIP(mask);
  if (!ip || !ip->v4 || detail::Contains(mask, ":")) return -1;
  int len = 0;
  bool zero = false;
  for (int i = 0; i < 4; ++i) {
    const uint8_t b = ip->bytes[i];
    for (int bit = 7; bit >= 0; --bit) {
      if (b & (1u << bit)) {
        if (zero) return -1;
        ++len;
      } else {
        zero = true;
      }
    }
  }
  return len;
}

// Null0 is tested first, in any letter case, because it would otherwise pass for an interface
// name.
std::pair<std::string, std::string> xeClassify(std::string_view hop) {
  if (base::EqualFold(hop, "Null0")) return {"discard", ""};
  if (!base::ParseIP(hop)) return {"interface", std::string(hop)};
  return {"address", std::string(hop)};
}

}  // namespace tarnwick::drivers::iosxe
