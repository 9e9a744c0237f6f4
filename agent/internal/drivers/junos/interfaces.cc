// Interface extras from the interfaces configuration: descriptions, VLAN ids, LAG members.
#include "agent/internal/drivers/junos/internal.h"
#include "agent/internal/drivers/junos/readers.h"
#include "agent/internal/drivers/junos/xml_text.h"

namespace tarnwick::drivers::junos {

std::map<std::string, junosIfConfig> parseJunosInterfaceConfig(std::string_view xml_text) {
  std::map<std::string, junosIfConfig> out;
  xml_text = detail::Trim(xml_text);
  if (xml_text.empty()) return out;
  xml::ForEachElement(xml_text, "interface", [&](std::string_view block) {
    std::string name(detail::Trim(xml::Value(block, "name")));
    if (name.empty()) return;
    // Cut at the first unit, so that a description found only inside a unit is not taken for the
    // interface's own. With no "<unit>", find returns npos and substr keeps the whole block.
    std::string_view own = block.substr(0, block.find("<unit>"));
    std::string_view desc = detail::Trim(xml::Value(own, "description"));
    if (!desc.empty()) out[name] = junosIfConfig{std::string(desc), 0};
    xml::ForEachElement(block, "unit", [&](std::string_view unit) {
      std::string_view unit_name = detail::Trim(xml::Value(unit, "name"));
      if (unit_name.empty()) return;
      junosIfConfig c{std::string(detail::Trim(xml::Value(unit, "description"))),
                      detail::IntOrZero(xml::Value(unit, "vlan-id"))};
      // A unit with neither a description nor a nonzero VLAN id gets no entry. Unit 100 of
      // ge-0/0/1 with vlan-id 100 is stored under "ge-0/0/1.100" even when its description is
      // empty.
      if (!c.Description.empty() || c.VLAN != 0) out[name + "." + std::string(unit_name)] = std::move(c);
    });
  });
  return out;
}

MemberMap parseJunosLAGMembers(std::string_view xml_text) {
  MemberMap out;
  xml_text = detail::Trim(xml_text);
  if (xml_text.empty()) return out;
  xml::ForEachElement(xml_text, "interface", [&](std::string_view block) {
    std::string_view name = detail::Trim(xml::Value(block, "name"));
    if (name.empty()) return;
    std::string_view opts = xml::FirstBlock(block, "gigether-options");
    // The second container is consulted only when the first comes back empty.
    if (opts.empty()) opts = xml::FirstBlock(block, "ether-options");
    std::string_view bundle = detail::Trim(xml::Value(opts, "bundle"));
    // The map runs from bundle to members, in document order: ge-0/0/1 and ge-0/0/2 both naming
    // ae0 give ae0 two entries. Interfaces without a bundle are left out.
    if (!bundle.empty()) out[std::string(bundle)].emplace_back(name);
  });
  return out;
}

}  // namespace tarnwick::drivers::junos

