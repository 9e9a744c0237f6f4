// The "firewall" observed-configuration value: packet filters by family and name, and their
// attachments to interfaces. Every command-line driver reports this shape.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::drivers {

struct ObservedFilter {
  std::string name{};
  std::string family{};  // "ipv4" or "ipv6"
  bool operator==(const ObservedFilter&) const = default;
};

struct ObservedBinding {
  std::string interface{};
  std::string direction{};  // "in" or "out"
  std::string policy{};
  bool operator==(const ObservedBinding&) const = default;
};

// Both lists always written, [] when empty.
struct ObservedFirewall {
  std::vector<ObservedFilter> policies{};
  std::vector<ObservedBinding> bindings{};
  bool operator==(const ObservedFirewall&) const = default;
};

inline void to_json(nlohmann::json& j, const ObservedFilter& f) { j = {{"name", f.name}, {"family", f.family}}; }
inline void to_json(nlohmann::json& j, const ObservedBinding& b) {
  j = {{"interface", b.interface}, {"direction", b.direction}, {"policy", b.policy}};
}
inline void to_json(nlohmann::json& j, const ObservedFirewall& fw) {
  j = nlohmann::json::object();
  j["policies"] = nlohmann::json::array();
  for (const auto& p : fw.policies) j["policies"].push_back(p);
  j["bindings"] = nlohmann::json::array();
  for (const auto& b : fw.bindings) j["bindings"].push_back(b);
}

}  // namespace tarnwick::drivers
