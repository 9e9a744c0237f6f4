// "mpls": the MPLS-related protocols and the interfaces they run on.
#include "agent/internal/drivers/junos/set_collectors.h"

namespace tarnwick::drivers::junos {
namespace detail {

// "protocols mpls|ldp|rsvp|source-packet-routing ..." and "protocols mpls|ldp|rsvp interface I".
void MPLSCollector::Protocols(const Fields& l) {
  const std::string_view p = l[1];
  const bool signalling = p == "mpls" || p == "ldp" || p == "rsvp";
  if ((!signalling && p != "source-packet-routing") || l.size() < 3) return;
  m_.protocols.emplace_back(p == "source-packet-routing" ? "segment-routing" : p);
  if (signalling && l[2] == "interface" && !l[3].empty() && l[3] != "all") m_.interfaces.emplace_back(l[3]);
}

void MPLSCollector::InterfaceUnit(const Fields& l) {
  m_.interfaces.push_back(std::string(l[1]) + "." + std::string(l[3]));
}

ObservedMPLS MPLSCollector::Take() { return NormalizeObservedMPLS(std::move(m_)); }

}  // namespace detail

ObservedMPLS ParseJunosMPLS(std::string_view text) {
  return detail::ReadSetConfigFor(text, detail::kWantMPLS).mpls;
}

}  // namespace tarnwick::drivers::junos
