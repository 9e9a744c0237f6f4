// Interfaces from "show ip interface brief", "show interfaces description" and "show
// etherchannel summary", from the interfaces-oper reply, and port-channel members from the
// native running configuration.
#include <map>

#include "agent/internal/base/text.h"
#include "agent/internal/base/xml.h"
#include "agent/internal/drivers/iosxe/internal.h"
#include "agent/internal/drivers/iosxe/readers.h"
#include "agent/internal/drivers/iosxe/xml_walk.h"

namespace tarnwick::drivers::iosxe {
namespace {

// Parent and VLAN of a subinterface name.
void splitSubinterface(DiscoveredInterface& i) {
  // Splits at the last dot: "GigabitEthernet2.100" gives parent "GigabitEthernet2" and VLAN 100. A
  // suffix that is not a decimal number leaves the VLAN unset but keeps the parent.
  size_t dot = i.name.rfind('.');
  if (dot == std::string::npos) return;
  i.parent = i.name.substr(0, dot);
  int64_t v = 0;
  if (detail::ParseDecimal(std::string_view(i.name).substr(dot + 1), &v)) i.vlan = v;
}

}  // namespace

// The order of the tests decides the kind. The dot is checked before the port-channel prefix, so
// "Port-channel1.20" is a subinterface and not a lag, and GigabitEthernet0/0 is caught as mgmt
// before the general "ethernet" test would call it physical.
std::string iosxeIfKind(std::string_view name) {
  std::string l = base::ToLower(name);
  auto begins = [&](std::string_view p) { return l.starts_with(p); };
  if (begins("loopback") || begins("lo")) return "loopback";
  if (detail::Contains(l, ".")) return "subinterface";
  if (begins("port-channel") || begins("po")) return "lag";
  if (begins("vlan") || begins("vl")) return "other";
  if (begins("mgmt") || begins("management") || name == "GigabitEthernet0/0") return "mgmt";
  if (detail::Contains(l, "ethernet")) return "physical";
  return "other";
}

// Brings long and short spellings to one key so that tables from different commands can be joined:
// "GigabitEthernet1" becomes "gi1" through the table, and "Gi1" becomes "gi1" by lower-casing
// alone.
std::string normalizeIOSXEIfName(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kShort = {
      {"gigabitethernet", "gi"}, {"tengigabitethernet", "te"}, {"twentyfivegige", "twe"}, {"fortygige", "fo"},
      {"hundredgige", "hu"},     {"fastethernet", "fa"},       {"ethernet", "et"},        {"port-channel", "po"},
      {"loopback", "lo"},        {"vlan", "vl"},               {"tunnel", "tu"},          {"management", "mgmt"},
  };
  size_t n = 0;
  // The hyphen counts as part of the word; otherwise "Port-channel1" would be cut at "port" and
  // miss its table entry.
  while (n < name.size() && ((name[n] >= 'a' && name[n] <= 'z') || (name[n] >= 'A' && name[n] <= 'Z') || name[n] == '-')) {
    ++n;
  }
  std::string word = base::ToLower(name.substr(0, n));
  if (auto it = kShort.find(word); it != kShort.end()) word = it->second;
  return word + std::string(name.substr(n));
}

// Drops the state flags the summary puts after a name, so "Po1(SU)" gives "Po1". The result is a
// view into the argument's characters.
std::string_view stripIOSXEFlag(std::string_view field) {
  size_t p = field.find('(');
  return detail::Trim(p == std::string_view::npos ? field : field.substr(0, p));
}

// Returns nullopt for blank text, but an empty map when there is text without a usable header or
// description. Keys are normalized names.
std::optional<std::map<std::string, std::string>> parseIOSXEDescriptions(std::string_view text) {
  if (detail::Trim(text).empty()) return std::nullopt;
  std::map<std::string, std::string> out;
  size_t column = std::string_view::npos;
  detail::ForEachLine(text, [&](std::string_view line) {
    if (column == std::string_view::npos) {
      // Descriptions are cut by the header's column and not by field number, because a status such
      // as "admin down" has two words and shifts the fields that follow.
      if (detail::Contains(line, "Description") && detail::Contains(line, "Interface")) column = line.find("Description");
      return;
    }
    if (detail::Trim(line).empty()) return;
    std::string_view name = detail::Fields(line)[0];
    // A line that ends before the column has no description, and substr would throw for a start
    // beyond its end.
    if (line.size() <= column) return;
    std::string_view desc = detail::Trim(line.substr(column));
    if (!desc.empty()) out[normalizeIOSXEIfName(name)] = std::string(desc);
  });
  return out;
}

// Maps each normalized group name to its normalized members. Rows count from the dashed line on,
// so the legend above it is ignored.
std::optional<MemberMap> parseIOSXEEtherChannel(std::string_view text) {
  if (detail::Trim(text).empty()) return std::nullopt;
  MemberMap out;
  bool body = false;
  std::string group;
  auto member = [&](std::string_view field) {
    std::string_view m = stripIOSXEFlag(field);
    // Members need a group, so an indented line ahead of the first group row adds nothing.
    if (m.empty() || group.empty()) return;
    std::string s = normalizeIOSXEIfName(m);
    if (!s.empty() && s != group) out[group].push_back(std::move(s));
  };
  detail::ForEachLine(text, [&](std::string_view line) {
    if (!body) {
      body = detail::Trim(line).starts_with("---");
      return;
    }
    if (detail::Trim(line).empty()) return;
    std::vector<std::string_view> f = detail::Fields(line);
    // An indented line continues the previous row, and its fields are further members of the group
    // still held in group.
    if (line[0] == ' ' || line[0] == '\t') {
      for (std::string_view x : f) member(x);
      return;
    }
    int64_t num = 0;
    if (f.size() < 2 || !detail::ParseDecimal(f[0], &num)) return;
    group = normalizeIOSXEIfName(stripIOSXEFlag(f[1]));
    // In "1 Po1(SU) LACP Gi2(P) Gi3(P)" the members start at index 3, after number, group and
    // protocol, giving "po1" the members "gi2" and "gi3".
    for (size_t i = 3; i < f.size(); ++i) member(f[i]);
  });
  return out;
}

std::vector<DiscoveredInterface> parseIOSXEInterfaces(std::string_view brief, std::string_view descriptions,
                                                       std::string_view etherchannel) {
  auto desc = parseIOSXEDescriptions(descriptions);
  auto lags = parseIOSXEEtherChannel(etherchannel);
  std::vector<DiscoveredInterface> out;
  detail::ForEachLine(brief, [&](std::string_view line) {
    std::vector<std::string_view> f = detail::Fields(line);
    // The YES or NO in the third column is what marks a real row; headers and stray output fail
    // this test or the field count.
    if (f.size() < 6 || f[0] == "Interface" || (!base::EqualFold(f[2], "YES") && !base::EqualFold(f[2], "NO"))) return;
    DiscoveredInterface i;
    i.name = std::string(f[0]);
    i.kind = iosxeIfKind(i.name);
    std::string status;
    // The status runs from the fifth field to the one before last, as it may be two words:
    // "GigabitEthernet2 unassigned YES NVRAM administratively down down" gives "administratively
    // down", and the last "down" is the protocol state.
    for (size_t k = 4; k + 1 < f.size(); ++k) {
      if (!status.empty()) status += ' ';
      status += base::ToLower(f[k]);
    }
    // A plain "down" still counts as administratively up, since the port was not shut by
    // configuration.
    i.admin_up = status != "administratively down";
    i.oper_up = base::ToLower(f.back()) == "up";
    splitSubinterface(i);
    // The brief table shows no mask, so the address is stored without a prefix length.
    if (!base::EqualFold(f[1], "unassigned") && detail::Contains(f[1], ".")) i.ipv4.emplace_back(f[1]);
    std::string key = normalizeIOSXEIfName(i.name);
    if (desc) {
      if (auto it = desc->find(key); it != desc->end()) i.description = it->second;
    }
    if (lags) {
      if (auto it = lags->find(key); it != lags->end()) i.lag_members = it->second;
    }
    out.push_back(std::move(i));
  });
  return out;
}

// An absent mask gives -1, which the caller takes as a sign to keep the address without a length.
int maskToPrefixLen(std::string_view mask) { return mask.empty() ? -1 : xeMaskToLen(mask); }

// The second value tells whether an interfaces container was found at all, so a reply that lists
// no interface can be told from one that is something else.
std::pair<std::vector<DiscoveredInterface>, bool> parseXEIfOper(std::string_view reply) {
  namespace xml = base::xml;
  std::vector<DiscoveredInterface> out;
  if (!detail::Contains(reply, "<interfaces")) return {out, false};
  xml::Element box = xml::First(reply, "interfaces", xml::Names::kLocal);
  if (!box.found()) return {out, false};
  auto text = [](std::string_view s, std::string_view name) {
    return std::string(detail::Trim(xml::Decode(xml::First(s, name, xml::Names::kLocal).inner)));
  };
  xml::ForEachChild(box.inner, [&](const xml::Element& e) {
    if (xml::LocalName(e.name) != "interface") return;
    DiscoveredInterface i;
    i.name = text(e.inner, "name");
    if (i.name.empty()) return;
    i.kind = iosxeIfKind(i.name);
    i.description = text(e.inner, "description");
    // Compared with the one value that means up; a missing element or another state reads as down.
    i.admin_up = text(e.inner, "admin-status") == "if-state-up";
    i.oper_up = text(e.inner, "oper-status") == "if-oper-state-ready";
    i.mtu = detail::IntOrZero(text(e.inner, "mtu"));
    i.vrf = text(e.inner, "vrf");
    splitSubinterface(i);
    std::string v4 = text(e.inner, "ipv4");
    // An all-zero address is treated as no address.
    if (!v4.empty() && v4 != "0.0.0.0") {
      int len = maskToPrefixLen(text(e.inner, "ipv4-subnet-mask"));
      i.ipv4.push_back(len == -1 ? v4 : v4 + "/" + std::to_string(len));
    }
    xml::ForEach(e.inner, "ipv6-addrs", [&](const xml::Element& a) {
      std::string v(detail::Trim(xml::Decode(a.inner)));
      if (v.empty()) return;
      std::string_view addr = std::string_view(v).substr(0, v.find('/'));
      // Leaves out link-local addresses, fe80::/10: the first byte is 0xfe and the top two bits of
      // the second are 10. Thus febf:: is skipped, while fec0:: gives 0xc0 and is kept. Text that
      // does not parse as an address is kept too.
      if (auto ip = base::ParseIP(addr); ip && !ip->v4 && ip->bytes[0] == 0xfe && (ip->bytes[1] & 0xc0) == 0x80) return;
      i.ipv6.push_back(std::move(v));
    }, xml::Names::kLocal);
    out.push_back(std::move(i));
  });
  return {out, true};
}

namespace {

// Gathers type, name and channel-group number while inside one child of <interface>, then files
// them on flush. A <GigabitEthernet> named 2 in channel-group 1 ends up as "GigabitEthernet2"
// under "Port-channel1".
class ChannelWalk final : public XMLWalker {
 public:
  std::map<std::string, std::vector<std::string>> members;

  void Start(std::string_view e) override {
    path_.Push(e);
    // A direct child of <interface> starts a new record, and its element name is the interface
    // type. The flush comes first so that the fields of a record still open are not lost.
    if (path_.Parent() == "interface") {
      flush();
      type_ = e;
      name_.clear();
      group_.clear();
      open_ = true;
    }
  }
  void Text(std::string_view raw) override {
    std::string_view t = detail::Trim(raw);
    if (t.empty() || !open_ || !path_.Has("interface")) return;
    // The name must sit directly under the type element; a <name> nested deeper would otherwise
    // replace the interface's own.
    if (path_.Last() == "name" && path_.Parent() == type_) name_ = std::string(t);
    if (path_.Last() == "number" && path_.Parent() == "channel-group") group_ = std::string(t);
  }
  void End(std::string_view e) override {
    // Runs before Pop, because the parent test needs the closing element still on the path.
    if (open_ && e == type_ && path_.Parent() == "interface") flush();
    path_.Pop();
  }
  void flush() {
    // Incomplete records are dropped, and so is a Port-channel, which is the group itself and not
    // a member of one.
    if (open_ && !type_.empty() && !name_.empty() && !group_.empty() && !base::EqualFold(type_, "Port-channel")) {
      members["Port-channel" + group_].push_back(std::string(type_) + name_);
    }
    // Closing the record makes a second flush harmless, so End, Start and the final call after the
    // walk cannot add a member twice.
    open_ = false;
  }

 private:
  XMLPath path_;
  bool open_ = false;
  // A view of the element name handed to Start, so the parsed text must outlive the walk.
  std::string_view type_;
  std::string name_, group_;
};

}  // namespace

// Fills in members for interfaces that came from a reply without them. The substring test avoids
// walking a configuration that has no channel groups.
void enrichXEInterfacesFromNativeConfig(std::vector<DiscoveredInterface>& interfaces, std::string_view config) {
  if (interfaces.empty() || !detail::Contains(config, "channel-group")) return;
  ChannelWalk w;
  WalkXML(config, w);
  // Files a record that is still open when the input ends without its closing tag.
  w.flush();
  if (w.members.empty()) return;
  for (DiscoveredInterface& i : interfaces) {
    // Matches the full name exactly, such as "Port-channel1", without normalizing it, and replaces
    // any members already set.
    if (auto it = w.members.find(i.name); it != w.members.end()) i.lag_members = it->second;
  }
}

}  // namespace tarnwick::drivers::iosxe
