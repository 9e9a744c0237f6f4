// "firewall": packet filters and the logical interfaces they are attached to.
#include <cctype>

#include "agent/internal/drivers/junos/set_collectors.h"

namespace tarnwick::drivers::junos {
namespace detail {
namespace {

// A filter name as a word boundary ends it: trailing characters that are neither letters, digits
// nor "_" are not part of it.
std::string_view filterName(std::string_view w) {
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  while (!w.empty() && !word(w.back())) w.remove_suffix(1);
  return w;
}

}  // namespace

// "firewall family inet|inet6 filter F ...", and "firewall filter F ..." (the inet family).
void FirewallCollector::Firewall(const Fields& l) {
  bool v6 = false;
  std::string_view name;
  if (l[1] == "family" && (l[2] == "inet" || l[2] == "inet6") && l[3] == "filter") {
    v6 = l[2] == "inet6";
    name = filterName(l[4]);
  } else if (l[1] == "filter") {
    name = filterName(l[2]);
  }
  if (name.empty() || !seen_.emplace(v6, name).second) return;
  fw_.policies.push_back({std::string(name), v6 ? "ipv6" : "ipv4"});
}

// "interfaces I unit U family inet|inet6 filter input|output F" and the "-list [ ... ]" forms.
void FirewallCollector::Interfaces(const Fields& l) {
  if (l[2] != "unit" || l[4] != "family" || (l[5] != "inet" && l[5] != "inet6") || l[6] != "filter") return;
  std::string_view d = l[7];
  const bool single = d == "input" || d == "output";
  const bool list = d == "input-list" || d == "output-list";
  if (!single && !list) return;
  std::string ifname = std::string(l[1]) + "." + std::string(l[3]);
  const char* dir = d.starts_with("output") ? "out" : "in";
  if (single) {
    if (l.size() == 9) fw_.bindings.push_back({ifname, dir, std::string(l[8])});
    return;
  }
  if (l[8] != "[") return;
  forEachListed(l, 8, [&](std::string_view f) { list_bindings_.push_back({ifname, dir, std::string(f)}); },
                    /*need_close=*/true);
}

ObservedFirewall FirewallCollector::Take() {
  for (ObservedBinding& b : list_bindings_) fw_.bindings.push_back(std::move(b));
  list_bindings_.clear();
  return std::move(fw_);
}

}  // namespace detail

ObservedFirewall ParseJunosFirewall(std::string_view text) {
  return detail::ReadSetConfigFor(text, detail::kWantFirewall).firewall;
}

}  // namespace tarnwick::drivers::junos
