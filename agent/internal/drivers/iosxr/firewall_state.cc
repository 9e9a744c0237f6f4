// Filters: access-list names of the IPv4 and IPv6 models and their interface bindings.
#include "agent/internal/base/xml.h"
#include "agent/internal/drivers/iosxr/internal.h"
#include "agent/internal/drivers/iosxr/readers.h"
#include "agent/internal/drivers/textread/textread.h"
#include "agent/internal/netconf/readers.h"

namespace tarnwick::drivers::iosxr {

namespace xml = base::xml;

// Scans a NETCONF reply for access-list names and for the interfaces those lists are bound to, and
// returns copies of what it finds. Both readers first look for the opening tag of their container
// and give nullopt without it, so an absent container differs from one with no entries, which
// gives an empty vector. The caller passes the element that holds the list name.
std::optional<std::vector<std::string>> ParseIosXrAclNames(std::string_view reply, std::string_view name_element) {
  if (!detail::Contains(reply, "<accesses")) return std::nullopt;
  textread::FirstSeen out;
  xml::ForEach(reply, "access", [&](const xml::Element& a) {
    std::string_view name = base::TrimSpace(netconf::XMLValueView(a.inner, name_element));
    out.Add(name);
  });
  return out.Take();
}

std::optional<std::vector<ObservedBinding>> ParseIosXrAclBindings(std::string_view reply) {
  if (!detail::Contains(reply, "<interface-configurations")) return std::nullopt;
  std::vector<ObservedBinding> out;
  xml::ForEach(reply, "interface-configuration", [&](const xml::Element& ic) {
    std::string_view name = base::TrimSpace(netconf::XMLValueView(ic.inner, "interface-name"));
    if (name.empty()) return;
    for (std::string_view family : {"ipv4-packet-filter", "ipv6-packet-filter"}) {
      xml::ForEach(ic.inner, family, [&](const xml::Element& pf) {
        // The family is not passed on, so one list name bound inbound under both families gives
        // two equal "ingress" entries.
        for (auto [dir, label] : {std::pair{"inbound", "ingress"}, std::pair{"outbound", "egress"}}) {
          xml::ForEach(pf.inner, dir, [&](const xml::Element& d) {
            std::string_view acl = base::TrimSpace(netconf::XMLValueView(d.inner, "acl-name-array"));
            if (!acl.empty()) out.push_back({std::string(name), label, std::string(acl)});
          });
        }
      });
    }
  });
  return out;
}

}  // namespace tarnwick::drivers::iosxr
