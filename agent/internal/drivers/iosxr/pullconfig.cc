// The pulled configuration: routing policy from its RPL text, BGP and interfaces from the XML.
#include "agent/internal/drivers/iosxr/pullconfig.h"

#include <optional>

#include "agent/internal/base/xml.h"
#include "agent/internal/drivers/iosxr/internal.h"
#include "agent/internal/netconf/readers.h"

namespace tarnwick::drivers::iosxr {
namespace {

namespace xml = base::xml;

// Converts pulled replies into the Discovered records for routing policy, BGP and interfaces. For
// sets and policies, a shared walker finds the named entries and hands their RPL body to a line
// parser, which skips header and end lines. BGP and interfaces are read from XML elements
// directly, with one helper gathering the per-family settings of both groups and neighbours.
// Entries without a name or address are dropped throughout. The BGP reader needs the local AS
// before the groups, and both lists complete before it counts members.
std::string_view trimmedValue(std::string_view block, std::string_view name) {
  return base::TrimSpace(netconf::XMLValueView(block, name));
}

// Trimmed, one trailing "," removed, trimmed again.
std::string_view rplLine(std::string_view line) {
  line = base::TrimSpace(line);
  if (line.ends_with(',')) line.remove_suffix(1);
  return base::TrimSpace(line);
}

// fn(name, rpl) for each `entry` block with a name and a body.
template <class Fn>
void forEachSet(std::string_view reply, std::string_view entry, std::string_view name_el, std::string_view body_el,
                Fn&& fn) {
  netconf::ForEachXMLBlock(reply, entry, [&](std::string_view b) {
    std::string_view name = trimmedValue(b, name_el);
    // Left untrimmed, because the line parsers trim line by line.
    std::string_view body = netconf::XMLValueView(b, body_el);
    if (!name.empty() && !body.empty()) fn(name, body);
  });
}

// A remote-as element's AS: its two 16-bit halves as the router writes them, or one number.
int64_t remoteAS(std::string_view block) {
  xml::Element ra = xml::First(block, "remote-as", xml::Names::kExact);
  if (!ra.found()) return 0;
  if (detail::Contains(ra.inner, "<as-yy>")) {
    // The high half is shifted up by 16 bits: as-xx 1 and as-yy 10 give 65536 + 10 = 65546.
    return (base::IntOrZero(netconf::XMLValueView(ra.inner, "as-xx")) << 16) |
           base::IntOrZero(netconf::XMLValueView(ra.inner, "as-yy"));
  }
  return base::IntOrZero(ra.inner);
}

// A route-policy-in/-out element's policy: its text, or its route-policy-name child.
std::string_view policyOf(std::string_view text) {
  if (detail::Contains(text, "<route-policy-name>")) return trimmedValue(text, "route-policy-name");
  return base::TrimSpace(text);
}

// Keeps first-seen order without duplicates, as a family can be found both through an af block and
// through its unicast element.
void addFamily(StringList& fams, std::string_view f) {
  for (const std::string& g : fams) {
    if (g == f) return;
  }
  fams.emplace_back(f);
}

// What one neighbour or group says about its families. Policies are not merged: one used under two
// families is listed twice. A limit of 0 means none was read.
struct AFInfo {
  StringList families, imports, exports;
  int64_t max_v4 = 0, max_v6 = 0;
};

// The per-family settings of a neighbour or group: its af blocks (`af_el`) with af-name, and
// "<ipv4-unicast"/"<ipv6-unicast" elements anywhere in it.
AFInfo familiesOf(std::string_view block, std::string_view af_el) {
  AFInfo info;
  xml::ForEach(block, af_el, [&](const xml::Element& af) {
    std::string_view fam = trimmedValue(af.inner, "af-name");
    const bool v6 = fam.starts_with("ipv6");
    if (fam.starts_with("ipv4") || v6) addFamily(info.families, v6 ? "ipv6" : "ipv4");
    if (std::string_view p = policyOf(netconf::XMLValueView(af.inner, "route-policy-in")); !p.empty()) {
      info.imports.emplace_back(p);
    }
    if (std::string_view p = policyOf(netconf::XMLValueView(af.inner, "route-policy-out")); !p.empty()) {
      info.exports.emplace_back(p);
    }
    netconf::ForEachXMLBlock(af.inner, "maximum-prefixes", [&](std::string_view mp) {
      std::string_view limit = trimmedValue(mp, "prefix-limit");
      if (!limit.empty()) (v6 ? info.max_v6 : info.max_v4) = base::IntOrZero(limit);
    });
  });
  // The tag is matched without its closing bracket, so an element with attributes counts too.
  if (detail::Contains(block, "<ipv4-unicast")) addFamily(info.families, "ipv4");
  if (detail::Contains(block, "<ipv6-unicast")) addFamily(info.families, "ipv6");
  return info;
}

}  // namespace

std::vector<DiscoveredPrefixEntry> parseXRPrefixSetBody(std::string_view rpl) {
  std::vector<DiscoveredPrefixEntry> out;
  detail::ForEachLine(rpl, [&](std::string_view raw) {
    std::string_view line = rplLine(raw);
    // Header and end lines may be part of the body and are not entries.
    if (line.empty() || line.starts_with("prefix-set") || line == "end-set") return;
    std::string_view f[16];
    const size_t n = detail::Fields(line, f, 16);
    DiscoveredPrefixEntry e;
    e.prefix = std::string(f[0]);
    for (size_t i = 1; i + 1 < n; i += 2) {
      const int64_t v = base::IntOrZero(f[i + 1]);
      if (f[i] == "eq") e.ge = e.le = v;
      if (f[i] == "ge") e.ge = v;
      if (f[i] == "le") e.le = v;
    }
    out.push_back(std::move(e));
  });
  return out;
}

std::vector<std::string> parseXRSetBody(std::string_view rpl) {
  std::vector<std::string> out;
  detail::ForEachLine(rpl, [&](std::string_view raw) {
    std::string_view line = rplLine(raw);
    if (line.empty() || line.starts_with("community-set") || line.starts_with("large-community-set") ||
        line == "end-set") {
      return;
    }
    // The member is kept as written apart from the outer blanks and comma; duplicates stay.
    out.emplace_back(line);
  });
  return out;
}

std::vector<DiscoveredPrefixList> parseXRPrefixSets(std::string_view reply) {
  std::vector<DiscoveredPrefixList> out;
  forEachSet(reply, "prefix-set", "set-name", "rpl-prefix-set", [&](std::string_view name, std::string_view body) {
    std::vector<DiscoveredPrefixEntry> entries = parseXRPrefixSetBody(body);
    // Guards front() below, besides dropping sets without entries.
    if (entries.empty()) return;
    // The first entry decides the family for the whole set: a colon in its prefix means IPv6.
    std::string family = detail::Contains(entries.front().prefix, ":") ? "ipv6" : "ipv4";
    out.push_back({std::string(name), std::move(family), std::move(entries)});
  });
  return out;
}

std::vector<DiscoveredCommunity> parseXRCommunitySets(std::string_view reply) {
  std::vector<DiscoveredCommunity> out;
  auto add = [&](std::string_view type) {
    // The type is captured by value because it is a parameter of the outer lambda, which has
    // returned by the time this callback runs; a reference to it would dangle. The result list
    // outlives both calls and is captured by reference.
    return [&out, type](std::string_view name, std::string_view body) {
      std::vector<std::string> members = parseXRSetBody(body);
      if (!members.empty()) out.push_back({std::string(name), std::move(members), std::string(type)});
    };
  };
  // Standard sets come before large ones in the result, whatever their order in the reply.
  forEachSet(reply, "community-set", "set-name", "rpl-community-set", add("standard"));
  forEachSet(reply, "large-community-set", "set-name", "large-community-set-as-text", add("large"));
  return out;
}

std::vector<DiscoveredASPathFilter> parseXRASPathSets(std::string_view reply) {
  std::vector<DiscoveredASPathFilter> out;
  forEachSet(reply, "as-path-set", "set-name", "rplas-path-set", [&](std::string_view name, std::string_view body) {
    std::vector<DiscoveredASPathEntry> entries;
    detail::ForEachLine(body, [&](std::string_view raw) {
      std::string_view line = rplLine(raw);
      if (line.empty() || line.starts_with("as-path-set") || line == "end-set") return;
      // "ios-regex '^65001_'" is stored as "^65001_". The trailing comma is already gone, so the
      // closing quote is the last character. A line with none of these openings is stored whole.
      for (std::string_view p : {"ios-regex '", "dfa-regex '", "ios-regex \"", "dfa-regex \""}) {
        if (!line.starts_with(p)) continue;
        line.remove_prefix(p.size());
        while (!line.empty() && (line.back() == '\'' || line.back() == '"')) line.remove_suffix(1);
        // The line has changed, so the other openings must not be tried on what is now the
        // expression itself.
        break;
      }
      entries.push_back({std::string(line)});
    });
    if (!entries.empty()) out.push_back({std::string(name), std::move(entries)});
  });
  return out;
}

// Turns a policy body into a flat list of terms, with at most one open at a time; an if, elseif or
// else ends the open one. The lines "if destination in PL then", "set med 50", "pass", "else",
// "drop", "endif" give clause-1 with condition "destination in PL", med 50 and accept, then
// clause-2-else with reject.
std::vector<DiscoveredPolicyTerm> parseXRPolicyBody(std::string_view rpl) {
  std::vector<DiscoveredPolicyTerm> out;
  std::optional<DiscoveredPolicyTerm> term;
  int clause = 0;
  auto flush = [&] {
    if (term) out.push_back(std::move(*term));
    // Without the reset a moved-from term would still count as open and be stored again.
    term.reset();
  };
  auto start = [&](std::string suffix) {
    // The open term has to be stored first, since emplace below would destroy it.
    flush();
    ++clause;
    term.emplace().name = fmt::format("clause-{}{}", clause, suffix);
  };
  auto setInt = [&](std::string_view key, std::string_view rest) {
    int64_t v = 0;
    // Uses the open term, so one must exist by now. A value that is no number, as in "set med
    // igp-cost", leaves the key unset.
    if (base::ParseInt64(base::TrimSpace(rest), &v)) term->set[std::string(key)] = v;
  };
  detail::ForEachLine(rpl, [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with("route-policy") || line == "end-policy") return;
    if (line.starts_with("if ") || line.starts_with("elseif ")) {
      start("");
      // Skips the keyword and its blank, three characters for "if " and seven for "elseif ". The
      // closing " then" is cut so that just the condition remains.
      std::string_view cond = line.substr(line.starts_with("if ") ? 3 : 7);
      if (cond.ends_with(" then")) cond.remove_suffix(5);
      term->match["condition"] = std::string(cond);
      return;
    }
    if (line == "else") {
      start("-else");
      return;
    }
    if (line == "endif") {
      flush();
      return;
    }
    // A statement outside a branch opens a term without a condition, so a body holding just "pass"
    // gives clause-1 with accept. From here on a term is open, which the assignments below rely
    // on.
    if (!term) start("");
    if (line == "pass" || line == "done") {
      // A later pass, done or drop in the same term replaces the action.
      term->action = "accept";
    } else if (line == "drop") {
      term->action = "reject";
    } else if (line.starts_with("set local-preference ")) {
      setInt("local_preference", line.substr(21));
    } else if (line.starts_with("set med ")) {
      setInt("med", line.substr(8));
    } else if (line.starts_with("set community ")) {
      term->set["community_set"] = std::string(line.substr(14));
    } else if (line.starts_with("prepend as-path ")) {
      term->set["as_path_prepend"] = std::string(line.substr(16));
    } else if (line.starts_with("apply ")) {
      term->set["apply_policy"] = std::string(line.substr(6));
    }
  });
  // Statements after the last endif, or a body without branches, leave a term open here.
  flush();
  return out;
}

std::vector<DiscoveredPolicy> parseXRRoutePolicies(std::string_view reply) {
  std::vector<DiscoveredPolicy> out;
  forEachSet(reply, "route-policy", "route-policy-name", "rpl-route-policy",
             [&](std::string_view name, std::string_view body) {
               // Unlike a set, a policy is kept even when its body yields no terms.
               out.push_back({std::string(name), parseXRPolicyBody(body)});
             });
  return out;
}

XRBGPPulled parseXRBGPConfig(std::string_view reply) {
  XRBGPPulled out;
  const int64_t local_as = base::IntOrZero(netconf::XMLValueView(xml::Text(reply, "four-byte-as"), "as"));
  xml::ForEach(reply, "neighbor-group", [&](const xml::Element& g) {
    std::string_view name = trimmedValue(g.inner, "neighbor-group-name");
    if (name.empty()) return;
    AFInfo af = familiesOf(g.inner, "neighbor-group-af");
    DiscoveredPeerGroup pg;
    pg.name = std::string(name);
    const int64_t as = remoteAS(g.inner);
    // The zero check keeps a group without a remote AS external when the local AS was not found
    // either and is also 0.
    pg.type = as != 0 && as == local_as ? "internal" : "external";
    pg.import_policies = std::move(af.imports);
    pg.export_policies = std::move(af.exports);
    pg.address_families = std::move(af.families);
    out.groups.push_back(std::move(pg));
  });
  xml::ForEach(reply, "neighbor", [&](const xml::Element& n) {
    std::string_view addr = trimmedValue(n.inner, "neighbor-address");
    if (addr.empty()) return;
    // Covers what the neighbour itself states; settings of its group are not merged in.
    AFInfo af = familiesOf(n.inner, "neighbor-af");
    DiscoveredNeighbor d;
    d.peer_ip = std::string(addr);
    d.description = std::string(trimmedValue(n.inner, "description"));
    d.peer_asn = remoteAS(n.inner);
    std::string_view group = trimmedValue(n.inner, "neighbor-group-add-member");
    // The add-member element wins, and the group name element is read only when that is empty.
    d.group = std::string(group.empty() ? trimmedValue(n.inner, "neighbor-group-name") : group);
    d.address_families = std::move(af.families);
    d.import_policies = std::move(af.imports);
    d.export_policies = std::move(af.exports);
    d.max_prefix_v4 = af.max_v4;
    d.max_prefix_v6 = af.max_v6;
    // Records just that a key is configured; its value is not copied.
    d.auth_key_present = detail::Contains(n.inner, "keychain") || detail::Contains(n.inner, "<password");
    out.neighbors.push_back(std::move(d));
  });
  for (DiscoveredPeerGroup& g : out.groups) {
    // The comparison adds 0 or 1. A neighbour naming a group that is not in the list counts
    // nowhere.
    for (const DiscoveredNeighbor& n : out.neighbors) g.neighbor_count += n.group == g.name;
  }
  return out;
}

std::vector<DiscoveredInterface> parseXRInterfaces(std::string_view reply) {
  std::vector<DiscoveredInterface> out;
  netconf::ForEachXMLBlock(reply, "interface-configuration", [&](std::string_view b) {
    std::string_view name = trimmedValue(b, "interface-name");
    if (name.empty()) return;
    // Lower case makes the skip of management and loopback interfaces independent of how the name
    // is written.
    std::string lower = base::ToLower(name);
    if (lower.starts_with("mgmteth") || lower.starts_with("loopback")) return;
    DiscoveredInterface i;
    // The container tag is passed here, so one container yields at most one IPv6 address.
    detail::AddressesOf(b, "regular-addresses", i.ipv4, i.ipv6);
    // Interfaces without a complete address are left out, so the result may be empty.
    if (i.ipv4.empty() && i.ipv6.empty()) return;
    i.name = std::string(name);
    i.description = std::string(trimmedValue(b, "description"));
    i.mtu = detail::FirstMTU(b);
    out.push_back(std::move(i));
  });
  return out;
}

}  // namespace tarnwick::drivers::iosxr
