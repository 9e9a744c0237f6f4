// Pulled configuration: the whole configuration tree mapped into DiscoveredConfig.
#include <algorithm>
#include <charconv>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/srlinux/internal.h"

namespace tarnwick::drivers::srlinux {
namespace {

// Turns the router's configuration reply into the sorted, vendor-neutral records of
// DiscoveredConfig. fillPulledConfig first reads the entire reply into a local tree and writes to
// its output only once the reader has finished without error, so a bad reply leaves the output
// untouched. The mapping functions then work on that tree, drop entries that have no name or
// address, and sort by that key so the result does not depend on the router's order. The sort is
// stable, so entries with equal keys keep their order from the reply.
template <class T, class Key>
void sortBy(std::vector<T>& v, Key key) {
  std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

// The number has to fill the trimmed text: " 24 " gives 24, while "24x", an empty text and a value
// too large for 64 bits give nullopt. Callers can thus tell a real 0 from unreadable text, which
// numOrZero does not allow.
std::optional<int64_t> readWhole(std::string_view s) {
  s = base::TrimSpace(s);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// Keys appear only for settings present in the action, so a missing action or one without a BGP
// part gives an empty map. Presence is judged by the text and the value by numOrZero, so a
// non-empty but unreadable preference is stored as 0.
std::map<std::string, nlohmann::json> setClauses(const std::optional<SrlAction>& a) {
  std::map<std::string, nlohmann::json> out;
  if (!a || !a->has_bgp) return out;
  if (!a->local_pref.empty()) out["local_preference"] = numOrZero(a->local_pref);
  if (!a->med.empty()) out["med"] = numOrZero(a->med);
  if (a->has_prepend) {
    nlohmann::json prepend = nlohmann::json::object();
    if (!a->prepend_as.empty()) prepend["as_number"] = numOrZero(a->prepend_as);
    // A repeat count of zero or less is left out. If the AS number is absent too, the object stays
    // empty and no as_path_prepend key is written.
    if (int64_t n = numOrZero(a->prepend_repeat); n > 0) prepend["repeat_n"] = n;
    if (!prepend.empty()) out["as_path_prepend"] = prepend;
  }
  if (!a->community_add.empty()) out["community_add"] = a->community_add;
  if (!a->community_remove.empty()) out["community_remove"] = a->community_remove;
  return out;
}

DiscoveredPolicyTerm mapSRLStatement(const SrlStatement& s) {
  DiscoveredPolicyTerm t;
  // A statement without a name is identified by its sequence text instead.
  t.name = s.name.empty() ? s.seq : s.name;
  if (!s.match_prefix_set.empty()) t.match["prefix_set"] = s.match_prefix_set;
  if (!s.match_community_set.empty()) t.match["community_set"] = s.match_community_set;
  if (!s.match_as_path_set.empty()) t.match["as_path_set"] = s.match_as_path_set;
  if (s.action) t.action = s.action->policy_result;
  t.set = setClauses(s.action);
  return t;
}

}  // namespace

// Drops a module prefix up to the first colon: "x:ipv4-unicast" becomes "ipv4-unicast", and a text
// without a colon is returned whole after trimming.
std::string identityValue(std::string_view text) {
  text = base::TrimSpace(text);
  size_t colon = text.find(':');
  return std::string(colon == std::string_view::npos ? text : text.substr(colon + 1));
}

// Zero stands for both "0" and unreadable text. The end-pointer check is needed because from_chars
// accepts a leading number: "7x" would otherwise give 7. Blanks are not trimmed here, so " 7"
// gives 0.
int64_t numOrZero(std::string_view text) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return text.empty() || ec != std::errc() || p != text.data() + text.size() ? 0 : n;
}

// "24..32" splits at offset 2 into 24 and 32. An empty range, "exact", a text without dots and a
// range with one unreadable end such as "24.." all give {0, 0}, so callers see no bounds rather
// than half a range. The order of the two ends is not checked.
std::pair<int64_t, int64_t> parseMaskLengthRange(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty() || text == "exact") return {0, 0};
  size_t dots = text.find("..");
  if (dots == std::string_view::npos) return {0, 0};
  auto lo = readWhole(text.substr(0, dots));
  auto hi = readWhole(text.substr(dots + 2));
  if (!lo || !hi) return {0, 0};
  return {*lo, *hi};
}

StringList enabledFamilies(const std::vector<SrlAfiSafi>& afs) {
  StringList out;
  for (const SrlAfiSafi& a : afs) {
    // Only the literal "disable" excludes a family, so an entry with no admin state counts as
    // enabled.
    if (a.admin_state == "disable") continue;
    std::string v = identityValue(a.name);
    if (!v.empty()) out.push_back(std::move(v));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each limit is taken from the last entry that carries it, and stays 0 when none does. An entry
// without a limit does not reset one found earlier.
std::pair<int64_t, int64_t> prefixLimits(const std::vector<SrlAfiSafi>& afs) {
  int64_t v4 = 0, v6 = 0;
  for (const SrlAfiSafi& a : afs) {
    if (a.has_v4_max) v4 = numOrZero(a.v4_max);
    if (a.has_v6_max) v6 = numOrZero(a.v6_max);
  }
  return {v4, v6};
}

// nullopt means there was no BGP configuration at all, while an empty vector means BGP is
// configured without named groups.
std::optional<std::vector<DiscoveredPeerGroup>> mapSRLPeerGroups(const SrlBGPConfig* bgp) {
  if (!bgp) return std::nullopt;
  std::vector<DiscoveredPeerGroup> out;
  int64_t local = numOrZero(bgp->autonomous_system);
  for (const SrlBGPGroup& g : bgp->group) {
    if (g.group_name.empty()) continue;
    DiscoveredPeerGroup pg;
    pg.name = g.group_name;
    pg.import_policies = g.import_policy;
    pg.export_policies = g.export_policy;
    pg.address_families = enabledFamilies(g.afi_safi);
    pg.local_as = numOrZero(g.local_as);
    int64_t peer = numOrZero(g.peer_as);
    // The type compares the group's peer AS with the router's own AS: 65001 against 65001 is
    // internal, 65002 against 65001 is external. If either is missing or unreadable, and so 0, the
    // type is left unset.
    if (peer != 0 && local != 0) pg.type = peer == local ? "internal" : "external";
    out.push_back(std::move(pg));
  }
  sortBy(out, [](const DiscoveredPeerGroup& g) { return g.name; });
  return out;
}

std::optional<std::vector<DiscoveredNeighbor>> mapSRLDiscoveredNeighbors(const SrlBGPConfig* bgp) {
  if (!bgp) return std::nullopt;
  std::vector<DiscoveredNeighbor> out;
  for (const SrlBGPNeighbor& n : bgp->neighbor) {
    if (n.peer_address.empty()) continue;
    DiscoveredNeighbor dn;
    dn.peer_ip = n.peer_address;
    dn.peer_asn = numOrZero(n.peer_as);
    dn.description = n.description;
    dn.group = n.peer_group;
    dn.import_policies = n.import_policy;
    dn.export_policies = n.export_policy;
    dn.address_families = enabledFamilies(n.afi_safi);
    dn.local_as = numOrZero(n.local_as);
    // Only the presence of a keychain goes into the record, not its name.
    dn.auth_key_present = n.has_auth && !n.keychain.empty();
    dn.local_address = n.local_address;
    std::tie(dn.max_prefix_v4, dn.max_prefix_v6) = prefixLimits(n.afi_safi);
    out.push_back(std::move(dn));
  }
  sortBy(out, [](const DiscoveredNeighbor& n) { return n.peer_ip; });
  return out;
}

namespace {

std::vector<DiscoveredPrefixList> mapSRLPrefixSets(const SrlRoutingPolicy& rp) {
  std::vector<DiscoveredPrefixList> out;
  for (const SrlPrefixSet& ps : rp.prefix_set) {
    if (ps.name.empty()) continue;
    DiscoveredPrefixList pl;
    pl.name = ps.name;
    std::vector<DiscoveredPrefixEntry> entries;
    size_t v6 = 0;
    for (const SrlPrefix& p : ps.prefix) {
      if (p.ip_prefix.empty()) continue;
      auto [ge, le] = parseMaskLengthRange(p.mask_length_range);
      entries.push_back({p.ip_prefix, ge, le});
      if (p.ip_prefix.find(':') != std::string::npos) ++v6;
    }
    // A colon marks a prefix as IPv6, and the count is compared with the number of kept entries.
    // With three prefixes, 0 gives ipv4 and 3 gives ipv6, while 1 or 2 is a mixed set whose family
    // is left unset. A set without usable prefixes keeps its name and gets neither family nor
    // entries.
    if (!entries.empty()) {
      if (v6 == 0) pl.family = "ipv4";
      else if (v6 == entries.size()) pl.family = "ipv6";
      pl.entries = std::move(entries);
    }
    out.push_back(std::move(pl));
  }
  sortBy(out, [](const DiscoveredPrefixList& p) { return p.name; });
  return out;
}

std::vector<DiscoveredCommunity> mapSRLCommunitySets(const SrlRoutingPolicy& rp) {
  std::vector<DiscoveredCommunity> out;
  for (const SrlNamedMembers& cs : rp.community_set) {
    if (cs.name.empty()) continue;
    DiscoveredCommunity c;
    c.name = cs.name;
    if (!cs.member.empty()) c.members = cs.member;
    // A member such as "65000:1:2" has two colons, and one such member is enough to type the
    // entire set as large.
    bool large = std::any_of(cs.member.begin(), cs.member.end(),
                             [](const std::string& m) { return std::count(m.begin(), m.end(), ':') >= 2; });
    c.type = large ? "large" : "standard";
    out.push_back(std::move(c));
  }
  sortBy(out, [](const DiscoveredCommunity& c) { return c.name; });
  return out;
}

std::vector<DiscoveredASPathFilter> mapSRLASPathSets(const SrlRoutingPolicy& rp) {
  std::vector<DiscoveredASPathFilter> out;
  for (const SrlASPathSet& as : rp.as_path_set) {
    if (as.name.empty()) continue;
    DiscoveredASPathFilter f;
    f.name = as.name;
    if (!as.expression.empty()) f.entries = std::vector<DiscoveredASPathEntry>{{as.expression}};
    out.push_back(std::move(f));
  }
  sortBy(out, [](const DiscoveredASPathFilter& f) { return f.name; });
  return out;
}

std::vector<DiscoveredPolicy> mapSRLPolicies(const SrlRoutingPolicy& rp) {
  std::vector<DiscoveredPolicy> out;
  for (const SrlPolicy& p : rp.policy) {
    if (p.name.empty()) continue;
    DiscoveredPolicy dp;
    dp.name = p.name;
    std::vector<DiscoveredPolicyTerm> terms;
    // Terms keep the order of the reply and are not sorted by name like the policies around them,
    // because the sequence of statements is part of a policy's meaning.
    for (const SrlStatement& s : p.statement) terms.push_back(mapSRLStatement(s));
    if (p.default_action) {
      auto set = setClauses(p.default_action);
      // The default action becomes a final term after all statements, but only if it carries a
      // result or something to set. An empty one adds no term.
      if (!p.default_action->policy_result.empty() || !set.empty()) {
        terms.push_back({"default-action", {}, p.default_action->policy_result, std::move(set)});
      }
    }
    if (!terms.empty()) dp.terms = std::move(terms);
    out.push_back(std::move(dp));
  }
  sortBy(out, [](const DiscoveredPolicy& p) { return p.name; });
  return out;
}

}  // namespace

std::string fillPulledConfig(DiscoveredConfig& out, std::string_view reply) {
  SrlConfigRoot cfg;
  Reader r(reply);
  r.object("configuration", [&](std::string_view k) {
    if (k == "interface") {
      r.array(k, [&] { readInterface(r, cfg.interface); });
    } else if (k == "network-instance") {
      r.array(k, [&] {
        SrlNetworkInstance inst;
        r.object(k, [&](std::string_view m) {
          if (m == "name") {
            inst.name = r.text(m);
          } else if (m == "protocols") {
            r.object(m, [&](std::string_view p) {
              // A null bgp leaves inst.bgp empty. The second test on the name keeps skip() from
              // running on that same null value.
              if (p == "bgp" && !r.null()) inst.bgp = readBGPConfig(r);
              else if (p != "bgp") r.skip();
            });
          } else {
            r.skip();
          }
        });
        cfg.network_instance.push_back(std::move(inst));
      });
    } else if (k == "routing-policy") {
      if (!r.null()) cfg.routing_policy = readRoutingPolicy(r);
    } else {
      r.skip();
    }
  });
  if (!r.finish()) return r.error();

  for (const SrlNetworkInstance& ni : cfg.network_instance) {
    // Only the first instance named "default" supplies groups and neighbors. Without one, both
    // fields keep the values they had on entry.
    if (ni.name != "default") continue;
    const SrlBGPConfig* bgp = ni.bgp ? &*ni.bgp : nullptr;
    out.peer_groups = mapSRLPeerGroups(bgp);
    out.neighbors = mapSRLDiscoveredNeighbors(bgp);
    if (out.peer_groups && out.neighbors) {
      for (DiscoveredPeerGroup& g : *out.peer_groups) {
        // Counting needs both lists complete, so it runs after the two mappings. Neighbors without
        // a group match nothing, since groups with empty names were dropped.
        g.neighbor_count = std::count_if(out.neighbors->begin(), out.neighbors->end(),
                                         [&](const DiscoveredNeighbor& n) { return n.group == g.name; });
      }
    }
    break;
  }
  if (cfg.routing_policy) {
    out.prefix_lists = mapSRLPrefixSets(*cfg.routing_policy);
    out.communities = mapSRLCommunitySets(*cfg.routing_policy);
    out.as_path_filters = mapSRLASPathSets(*cfg.routing_policy);
    out.policies = mapSRLPolicies(*cfg.routing_policy);
  }
  out.interfaces = std::move(cfg.interface);
  return "";
}

}  // namespace tarnwick::drivers::srlinux
