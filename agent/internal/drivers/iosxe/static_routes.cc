// "static_routes": IPv4 and IPv6 static routes of the global table and of VRFs.
#include <unordered_set>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/iosxe/internal.h"
#include "agent/internal/drivers/iosxe/patterns.h"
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

std::pair<std::string, std::string> xeClassify(std::string_view hop) {
  if (base::EqualFold(hop, "Null0")) return {"discard", ""};
  if (!base::ParseIP(hop)) return {"interface", std::string(hop)};
  return {"address", std::string(hop)};
}

std::vector<ObservedStaticRoute> ParseIosXeStaticRoutes(std::string_view text) {
  std::vector<ObservedStaticRoute> out;
  text = detail::Trim(text);
  if (text.empty()) return out;
  std::unordered_set<std::string> seen;
  auto emit = [&](std::string_view vrf, std::string prefix, std::string_view hop, std::string_view extra) {
    if (prefix.empty()) return;
    auto [type, next] = xeClassify(hop);
    if (type == "interface" && !extra.empty() && base::ParseIP(extra)) {
      type = "address";
      next = std::string(extra);
    }
    std::string key(vrf);
    for (const std::string* f : {&prefix, &type, &next}) (key += '\0') += *f;
    if (!seen.insert(std::move(key)).second) return;
    out.push_back(ObservedStaticRoute{std::string(vrf), std::move(prefix), std::move(type), std::move(next)});
  };
  ForEachMatch(kPatIPRoute, text, [&](const Groups& g) {
    int len = xeMaskToLen(g[3]);
    if (len < 0) return;
    std::string p(g[2]);
    (p += '/') += std::to_string(len);
    emit(g[1], CanonicalPrefix(p), g[4], g[5]);
  });
  ForEachMatch(kPatIPv6Route, text, [&](const Groups& g) { emit(g[1], CanonicalPrefix(g[2]), g[3], g[4]); });
  SortObservedStaticRoutes(out);
  return out;
}

}  // namespace tarnwick::drivers::iosxe
