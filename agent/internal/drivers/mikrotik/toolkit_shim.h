// Stand-ins until the shared observed records land; removed then.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::drivers {

using MemberMap = std::map<std::string, std::vector<std::string>>;
// Equality covers both fields, so the same name under ipv4 and ipv6 makes two different filters.
struct ObservedFilter {
  std::string name{};
  std::string family{};
  bool operator==(const ObservedFilter&) const = default;
};
struct ObservedBinding {
  std::string interface{};
  std::string direction{};
  std::string policy{};
  bool operator==(const ObservedBinding&) const = default;
};
struct ObservedFirewall {
  std::vector<ObservedFilter> policies{};
  std::vector<ObservedBinding> bindings{};
};
// The braces become a JSON object, not an array, because each inner list is a pair that starts
// with a string.
inline void to_json(nlohmann::json& j, const ObservedFilter& f) { j = {{"name", f.name}, {"family", f.family}}; }
inline void to_json(nlohmann::json& j, const ObservedBinding& b) {
  j = {{"interface", b.interface}, {"direction", b.direction}, {"policy", b.policy}};
}
inline void to_json(nlohmann::json& j, const ObservedFirewall& fw) {
  // Both keys start as empty arrays, so a firewall with no filters still writes [] instead of
  // null; push_back then finds the record's own to_json overload by its type.
  j = {{"policies", nlohmann::json::array()}, {"bindings", nlohmann::json::array()}};
  for (const auto& p : fw.policies) j["policies"].push_back(p);
  for (const auto& b : fw.bindings) j["bindings"].push_back(b);
}

}  // namespace tarnwick::drivers
