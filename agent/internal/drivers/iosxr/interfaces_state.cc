// The interface inventory of the interface-manager model's configuration.
#include <bit>

#include "agent/internal/drivers/iosxr/internal.h"
#include "agent/internal/drivers/iosxr/readers.h"
#include "agent/internal/netconf/readers.h"

namespace tarnwick::drivers::iosxr {
namespace {

// Builds an interface inventory from the interface-configuration blocks of a reply. One pass over
// the blocks classifies the name, scans for the MTU, collects addresses and notes bundle members
// in a map keyed by the bundle's interface name. Member lists are attached after that pass, since
// a member may come before its bundle in the reply. The MTU and address helpers work on the raw
// text of one block and keep no state.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

namespace detail {

// The first "<mtu>N</mtu>" with a number (blanks around it allowed): the value of the mtus
// list entry, not the entry itself.
int64_t FirstMTU(std::string_view block) {
  constexpr std::string_view kOpen = "<mtu>", kClose = "</mtu>";
  for (size_t pos = block.find(kOpen); pos != std::string_view::npos; pos = block.find(kOpen, pos + 1)) {
    size_t i = pos + kOpen.size();
    while (i < block.size() && isSpace(block[i])) ++i;
    size_t d = i;
    while (d < block.size() && block[d] >= '0' && block[d] <= '9') ++d;
    // No digit follows the tag, so this is the list entry. In
    // "<mtu><owner>x</owner><mtu>1500</mtu></mtu>" the outer tag is passed over here and the inner
    // one gives 1500.
    if (d == i) continue;
    size_t e = d;
    while (e < block.size() && isSpace(block[e])) ++e;
    // When the block ends right after the digits, substr(e) is an empty view, the test fails and
    // the search goes on.
    if (block.substr(e).starts_with(kClose)) return base::IntOrZero(block.substr(i, d - i));
  }
  return 0;
}

}  // namespace detail

int64_t maskToCIDR(std::string_view mask) {
  std::string_view parts[5];
  size_t n = 0, pos = 0;
  for (;;) {
    size_t dot = mask.find('.', pos);
    // Keeps a sixth part from being written past the array; a fifth still fits and is rejected by
    // the count below.
    if (n == 5) return 0;
    parts[n++] = mask.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (n != 4) return 0;
  int64_t bits = 0;
  for (std::string_view p : parts) {
    int64_t v = 0;
    // A negative part must be skipped, as its unsigned form would count high bits too.
    if (base::ParseInt64(p, &v) && v > 0) bits += std::popcount(static_cast<uint64_t>(v));
  }
  return bits;
}

std::string classifyXRInterface(std::string_view name) {
  // The dot is tested first, so "Bundle-Ether1.100" is a subinterface and not a lag.
  if (detail::Contains(name, ".")) return "subinterface";
  if (name.starts_with("Loopback")) return "loopback";
  if (name.starts_with("Bundle-Ether")) return "lag";
  if (name.starts_with("MgmtEth")) return "mgmt";
  if (detail::Contains(name, "Ethernet")) return "physical";
  for (std::string_view p : {"GigE", "TenGigE", "TwentyFiveGigE", "FortyGigE", "HundredGigE", "FourHundredGigE"}) {
    if (name.starts_with(p)) return "physical";
  }
  return "other";
}

namespace detail {

void AddressesOf(std::string_view block, std::string_view v6_block, StringList& v4, StringList& v6) {
  netconf::ForEachXMLBlock(block, "primary", [&](std::string_view p) {
    std::string_view a = base::TrimSpace(netconf::XMLValueView(p, "address"));
    std::string_view m = base::TrimSpace(netconf::XMLValueView(p, "netmask"));
    if (!a.empty() && !m.empty()) v4.push_back(fmt::format("{}/{}", a, maskToCIDR(m)));
  });
  netconf::ForEachXMLBlock(block, v6_block, [&](std::string_view r) {
    std::string_view a = base::TrimSpace(netconf::XMLValueView(r, "address"));
    std::string_view l = base::TrimSpace(netconf::XMLValueView(r, "prefix-length"));
    if (!a.empty() && !l.empty()) v6.push_back(fmt::format("{}/{}", a, l));
  });
}

}  // namespace detail

std::optional<std::vector<DiscoveredInterface>> parseXRInterfaceInventory(std::string_view reply) {
  std::vector<DiscoveredInterface> out;
  MemberMap bundles;
  netconf::ForEachXMLBlock(reply, "interface-configuration", [&](std::string_view b) {
    std::string_view name = base::TrimSpace(netconf::XMLValueView(b, "interface-name"));
    if (name.empty()) return;
    DiscoveredInterface i;
    i.name = std::string(name);
    i.kind = classifyXRInterface(name);
    i.description = std::string(base::TrimSpace(netconf::XMLValueView(b, "description")));
    i.admin_up = !detail::Contains(b, "<shutdown");
    i.mtu = detail::FirstMTU(b);
    // "Bundle-Ether1.100" gives parent "Bundle-Ether1" and VLAN 100. The VLAN comes from the name,
    // not from an encapsulation element, and stays unset if the suffix is no number.
    if (size_t dot = name.find('.'); dot != std::string_view::npos) {
      i.parent = std::string(name.substr(0, dot));
      int64_t vlan = 0;
      if (base::ParseInt64(name.substr(dot + 1), &vlan)) i.vlan = vlan;
    }
    detail::AddressesOf(b, "regular-address", i.ipv4, i.ipv6);
    std::string_view bundle = base::TrimSpace(netconf::XMLValueView(b, "bundle-id"));
    int64_t id = 0;
    // Parsed only to check that the id is a number: "10" files the interface under
    // "Bundle-Ether10". This has to precede the move of i, which takes the name away.
    if (base::ParseInt64(bundle, &id)) bundles[fmt::format("Bundle-Ether{}", bundle)].push_back(i.name);
    out.push_back(std::move(i));
  });
  // A reply without a named interface gives nullopt, never an empty list.
  if (out.empty()) return std::nullopt;
  for (DiscoveredInterface& i : out) {
    if (auto it = bundles.find(i.name); it != bundles.end()) i.lag_members = it->second;
  }
  return out;
}

}  // namespace tarnwick::drivers::iosxr
