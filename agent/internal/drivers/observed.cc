#include "agent/internal/drivers/observed.h"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "agent/internal/prefixcanon/prefixcanon.h"

namespace tarnwick::drivers {
namespace {

// Drops empty names and duplicates, sorted by bytes.
void sortedDistinct(std::vector<std::string>& names) {
  std::erase(names, std::string());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

}  // namespace

void to_json(nlohmann::json& j, const ObservedFilter& f) {
  j = nlohmann::json{{"name", f.name}, {"family", f.family}};
}
void to_json(nlohmann::json& j, const ObservedBinding& b) {
  j = nlohmann::json{{"interface", b.interface}, {"direction", b.direction}, {"policy", b.policy}};
}
void to_json(nlohmann::json& j, const ObservedFirewall& fw) {
  j = nlohmann::json::object();
  j["policies"] = fw.policies;
  j["bindings"] = fw.bindings;
  if (fw.policies.empty()) j["policies"] = nlohmann::json::array();
  if (fw.bindings.empty()) j["bindings"] = nlohmann::json::array();
}

std::vector<ObservedIGP> NormalizeObservedIGPs(std::vector<ObservedIGP> igps) {
  // (protocol, instance) -> merged record; the map's order is the wanted sort order.
  std::map<std::pair<std::string, std::string>, ObservedIGP> merged;
  for (ObservedIGP& igp : igps) {
    if (igp.protocol.empty()) continue;
    auto [it, inserted] = merged.try_emplace({igp.protocol, igp.instance});
    if (inserted) {
      it->second = std::move(igp);
    } else {
      std::vector<std::string>& to = it->second.interfaces;
      to.insert(to.end(), std::make_move_iterator(igp.interfaces.begin()),
                std::make_move_iterator(igp.interfaces.end()));
    }
  }
  std::vector<ObservedIGP> out;
  out.reserve(merged.size());
  for (auto& [key, igp] : merged) {
    sortedDistinct(igp.interfaces);
    out.push_back(std::move(igp));
  }
  return out;
}

ObservedMPLS NormalizeObservedMPLS(ObservedMPLS mpls) {
  sortedDistinct(mpls.protocols);
  sortedDistinct(mpls.interfaces);
  return mpls;
}

ObservedMPLS NormalizeObservedMPLS(std::vector<std::string> protocols, std::vector<std::string> interfaces) {
  return NormalizeObservedMPLS(ObservedMPLS{std::move(protocols), std::move(interfaces)});
}

std::string CanonicalPrefix(std::string_view text) {
  std::optional<prefixcanon::Prefix> p = prefixcanon::Parse(text);
  if (!p || p->HasHostBits()) return {};
  return p->String();
}

void SortObservedStaticRoutes(std::vector<ObservedStaticRoute>& routes) {
  std::sort(routes.begin(), routes.end(), [](const ObservedStaticRoute& a, const ObservedStaticRoute& b) {
    return std::tie(a.vrf, a.prefix, a.type, a.next_hop) < std::tie(b.vrf, b.prefix, b.type, b.next_hop);
  });
}

std::string FormatUptime(int64_t seconds) {
  if (seconds <= 0) return {};
  constexpr int64_t kMinute = 60, kHour = 60 * kMinute, kDay = 24 * kHour;
  if (seconds >= kDay) return fmt::format("{}d{}h", seconds / kDay, seconds % kDay / kHour);
  if (seconds >= kHour) return fmt::format("{}h{}m", seconds / kHour, seconds % kHour / kMinute);
  if (seconds >= kMinute) return fmt::format("{}m{}s", seconds / kMinute, seconds % kMinute);
  return fmt::format("{}s", seconds);
}

}  // namespace tarnwick::drivers
