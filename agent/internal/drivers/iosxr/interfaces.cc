// Interface stanzas of the artifact and their payload in the interface-manager model.
#include <optional>

#include "agent/internal/drivers/iosxr/internal.h"
#include "agent/internal/drivers/iosxr/translate.h"
#include "agent/internal/netconf/readers.h"

namespace tarnwick::drivers::iosxr {
namespace {

// Turns the interface stanzas of a configuration text into XRIface records, and writes such
// records as one interface-configurations payload. The parser keeps at most one stanza open, fills
// it from indented lines and stores it only if a field beyond the name was set. The builder emits
// optional elements just for filled fields. IPv4 address and mask travel as two fields, while IPv6
// stays "address/length" until the builder splits it.
bool carriesSomething(const XRIface& i) {
  return !i.description.empty() || !i.vrf.empty() || !i.vlan_id.empty() || !i.ipv4_addr.empty() || !i.ipv6.empty();
}

// Address and length split at the last "/"; false without one or with nothing on either side.
bool splitCIDR(std::string_view s, std::string_view* addr, std::string_view* len) {
  size_t slash = s.rfind('/');
  // Checked before the outputs are written, so on false both keep what the caller put there. "/64"
  // and "2001:db8::1/" fail here, and so does an empty string.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == s.size()) return false;
  *addr = s.substr(0, slash);
  *len = s.substr(slash + 1);
  return true;
}

}  // namespace

std::vector<XRIface> parseXRInterfaceStanzas(std::string_view text) {
  std::vector<XRIface> out;
  std::optional<XRIface> open;
  auto close = [&] {
    // A stanza with a name alone is dropped. The reset is needed even after the move, because a
    // moved-from optional still counts as holding a value.
    if (open && carriesSomething(*open)) out.push_back(std::move(*open));
    open.reset();
  };
  detail::ForEachLine(text, [&](std::string_view raw) {
    const bool indented = !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
    std::string_view line = base::TrimSpace(raw);
    // Tested on the trimmed line and before the indentation check, so an indented header also ends
    // the open stanza and starts the next.
    if (line.starts_with("interface ")) {
      close();
      open.emplace().name = std::string(base::TrimSpace(line.substr(10)));
      return;
    }
    if (open && indented) {
      // Six slots are enough: the furthest field read below is f[4], the possible "secondary".
      std::string_view f[6];
      const size_t n = detail::Fields(line, f, 6);
      if (line.starts_with("description ")) {
        // Taken from the line rather than from the fields, so blanks inside the description
        // survive.
        open->description = std::string(base::TrimSpace(line.substr(12)));
      } else if (line.starts_with("vrf ") && n == 2) {
        open->vrf = std::string(f[1]);
      } else if (line.starts_with("encapsulation dot1q ") && n >= 3) {
        open->vlan_id = std::string(f[2]);
      } else if (line.starts_with("ipv4 address ") && n >= 4) {
        // A secondary address is not the primary one the payload carries.
        if (n < 5 || f[4] != "secondary") {
          open->ipv4_addr = std::string(f[2]);
          open->ipv4_mask = std::string(f[3]);
        }
      } else if (line.starts_with("ipv6 address ") && n >= 3) {
        // A link-local address is not the global one the payload carries.
        if (n < 4 || f[3] != "link-local") open->ipv6 = std::string(f[2]);
      }
      // An indented line that matches nothing is skipped without ending the stanza; an unindented
      // one, even an empty line, falls through to the close below.
      return;
    }
    close();
  });
  // The last stanza may have no line after it to close it.
  close();
  return out;
}

std::string buildXRInterfaceXML(const std::vector<XRIface>& ifaces) {
  // No records means no payload at all, not an empty container.
  if (ifaces.empty()) return "";
  auto it = [](std::string& s) { return std::back_inserter(s); };
  std::string out;
  // The size is only an estimate to limit regrowth; longer output still fits.
  out.reserve(128 + ifaces.size() * 480);
  fmt::format_to(it(out), "<interface-configurations xmlns=\"{}\">", detail::NS("Cisco-IOS-XR-ifmgr-cfg"));
  for (const XRIface& i : ifaces) {
    fmt::format_to(it(out), "<interface-configuration><active>act</active><interface-name>{}</interface-name>",
                   netconf::XMLEscape(i.name));
    if (!i.vlan_id.empty()) out += "<interface-mode-non-physical>default</interface-mode-non-physical>";
    if (!i.description.empty()) {
      fmt::format_to(it(out), "<description>{}</description>", netconf::XMLEscape(i.description));
    }
    if (!i.vrf.empty()) {
      fmt::format_to(it(out), "<vrf xmlns=\"{}\">{}</vrf>", detail::NS("Cisco-IOS-XR-infra-rsi-cfg"),
                     netconf::XMLEscape(i.vrf));
    }
    if (!i.vlan_id.empty()) {
      fmt::format_to(it(out),
                     "<vlan-sub-configuration xmlns=\"{}\"><vlan-identifier><vlan-type>vlan-type-dot1q</vlan-type>"
                     "<first-tag>{}</first-tag></vlan-identifier></vlan-sub-configuration>",
                     detail::NS("Cisco-IOS-XR-l2-eth-infra-cfg"), netconf::XMLEscape(i.vlan_id));
    }
    if (!i.ipv4_addr.empty() && !i.ipv4_mask.empty()) {
      fmt::format_to(it(out),
                     "<ipv4-network xmlns=\"{}\"><addresses><primary><address>{}</address><netmask>{}</netmask>"
                     "</primary></addresses></ipv4-network>",
                     detail::NS("Cisco-IOS-XR-ipv4-io-cfg"), netconf::XMLEscape(i.ipv4_addr),
                     netconf::XMLEscape(i.ipv4_mask));
    }
    std::string_view addr, len;
    // The split also acts as the test for presence: an empty address or one without a length
    // writes no element.
    if (splitCIDR(i.ipv6, &addr, &len)) {
      fmt::format_to(it(out),
                     "<ipv6-network xmlns=\"{}\"><addresses><regular-addresses><regular-address><address>{}</address>"
                     "<prefix-length>{}</prefix-length></regular-address></regular-addresses></addresses>"
                     "</ipv6-network>",
                     detail::NS("Cisco-IOS-XR-ipv6-ma-cfg"), netconf::XMLEscape(addr), netconf::XMLEscape(len));
    }
    out += "</interface-configuration>";
  }
  out += "</interface-configurations>";
  return out;
}

}  // namespace tarnwick::drivers::iosxr
