// Readers of the pulled configuration: every BGP connection, template, list and rule on the router.
#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <set>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/mikrotik/readers.h"

namespace tarnwick::drivers::mikrotik {

namespace {

// The decimal value of a text as it stands: no white space.
std::optional<int64_t> decimal(std::string_view t) {
  if (t.empty() || t.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  // One leading sign is allowed but needs a digit after it: -5 passes, while a lone + and 1.10 do
  // not. The conversion below takes the original text, so the sign is kept.
  std::string_view d = t.front() == '+' || t.front() == '-' ? t.substr(1) : t;
  if (d.empty() || d.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return atoiOrZero(t);
}

// For fields with no unset state: missing text and text that is not a plain number both become 0.
int64_t decimalOrZero(std::string_view t) { return decimal(t).value_or(0); }

// Maps ip to ipv4 and keeps ipv6; other words are dropped, so "ip, ipv6, vpnv4" gives ipv4 and
// ipv6.
StringList familyWords(std::string_view text) {
  StringList out;
  while (!text.empty()) {
    size_t c = text.find(',');
    std::string_view part = base::TrimSpace(text.substr(0, c));
    if (part == "ip") out.emplace_back("ipv4");
    if (part == "ipv6") out.emplace_back("ipv6");
    if (c == std::string_view::npos) break;
    text.remove_prefix(c + 1);
  }
  return out;
}

// The value becomes a single element as it stands; commas in it are not split.
StringList one(std::string_view v) { return v.empty() ? StringList{} : StringList{std::string(v)}; }

// An attribute that is present but empty counts as missing, so b is tried then too.
std::string_view firstOf(const rosapi::Row& r, std::string_view a, std::string_view b) {
  std::string_view v = r.Get(a);
  return v.empty() ? r.Get(b) : v;
}

// Gathers rows into one list per name, in order of first appearance. The index stores positions in
// out, not pointers, because push_back may move the elements.
std::vector<DiscoveredPrefixList> prefixLists(Rows rows, std::string_view name_prefix) {
  std::vector<DiscoveredPrefixList> out;
  std::map<std::string, size_t, std::less<>> index;
  for (const rosapi::Row& r : rows) {
    std::string_view list = r.Get("list"), addr = r.Get("address");
    if (list.empty() || addr.empty()) continue;
    auto it = index.find(list);
    if (it == index.end()) {
      it = index.emplace(std::string(list), out.size()).first;
      // The family comes from the list's first usable address, and later rows do not alter it.
      out.push_back(DiscoveredPrefixList{std::string(name_prefix) + std::string(list),
                                         addr.find(':') != std::string_view::npos ? "ipv6" : "ipv4",
                                         std::vector<DiscoveredPrefixEntry>{}});
    }
    out[it->second].entries->push_back(DiscoveredPrefixEntry{std::string(addr)});
  }
  return out;
}

}  // namespace

// Takes connections whatever their comment or disabled flag, as the pull covers the whole router;
// only those without a remote address are skipped.
std::vector<DiscoveredNeighbor> parseMikrotikNeighbors(Rows connections) {
  std::vector<DiscoveredNeighbor> out;
  for (const rosapi::Row& r : connections) {
    std::string_view peer = firstOf(r, "remote.address", "remote-address");
    if (peer.empty()) continue;
    DiscoveredNeighbor n{.peer_ip = std::string(peer)};
    // The choice depends on remote.as being present, not on its being numeric: a value that does
    // not parse gives 0 without trying remote-as.
    n.peer_asn = !r.Get("remote.as").empty() ? decimalOrZero(r.Get("remote.as")) : decimalOrZero(r.Get("remote-as"));
    n.description = std::string(r.Get("comment"));
    n.group = std::string(r.Get("template"));
    n.address_families = familyWords(r.Get("address-families"));
    n.import_policies = one(r.Get("input.filter"));
    n.export_policies = one(firstOf(r, "output.filter-chain", "output.filter"));
    n.local_address = std::string(firstOf(r, "local.address", "local-address"));
    // A flag held as a number, 1 or 0, not a hop count.
    n.multihop = r.Get("multihop") == "yes" || r.Get("multihop") == "true" ? 1 : 0;
    // Records only that a key is set; the key text itself is not copied into the result.
    n.auth_key_present = !r.Get("tcp-md5-key").empty() || !r.Get("authentication-key").empty();
    n.local_as = decimalOrZero(r.Get("local.as"));
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<DiscoveredPeerGroup> parseMikrotikTemplates(Rows templates, std::span<const DiscoveredNeighbor> neighbors) {
  std::vector<DiscoveredPeerGroup> out;
  for (const rosapi::Row& r : templates) {
    std::string_view name = r.Get("name");
    if (name.empty() || name == "default") continue;
    DiscoveredPeerGroup g{.name = std::string(name), .type = "external"};
    g.local_as = decimalOrZero(r.Get("local.as"));
    g.import_policies = one(r.Get("input.filter"));
    g.export_policies = one(r.Get("output.filter"));
    g.address_families = familyWords(r.Get("address-families"));
    // Matches the group that parseMikrotikNeighbors took from the template attribute, so an empty
    // span gives each group a count of 0.
    g.neighbor_count = std::count_if(neighbors.begin(), neighbors.end(),
                                     [&](const DiscoveredNeighbor& n) { return n.group == name; });
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<DiscoveredCommunity> parseMikrotikCommunities(Rows rows) {
  std::vector<DiscoveredCommunity> out;
  std::map<std::string, size_t, std::less<>> index;
  for (const rosapi::Row& r : rows) {
    std::string_view name = firstOf(r, "list", "name"), members = firstOf(r, "communities", "community");
    if (name.empty() || members.empty()) continue;
    auto it = index.find(name);
    if (it == index.end()) {
      it = index.emplace(std::string(name), out.size()).first;
      out.push_back(DiscoveredCommunity{std::string(name), StringList{}, "standard"});
    }
    DiscoveredCommunity& c = out[it->second];
    // Each row adds one member holding its text unsplit.
    c.members->emplace_back(members);
    // 65000:1 has one colon and leaves the list standard, while 65000:1:2 has two and makes it
    // large. Later rows do not turn it back.
    if (std::count(members.begin(), members.end(), ':') > 1) c.type = "large";
  }
  return out;
}

std::vector<DiscoveredPrefixList> parseMikrotikPrefixLists(Rows rows) { return prefixLists(rows, ""); }
// The prefix keeps a firewall list apart from a routing filter list of the same name once
// PullConfig joins the two.
std::vector<DiscoveredPrefixList> parseMikrotikFWAddressLists(Rows rows) { return prefixLists(rows, "fw-"); }

// Groups rules into one policy per chain, with the terms in router order. Attributes without a
// value are left out of match and set, so a missing key means the rule does not mention it.
std::vector<DiscoveredPolicy> parseMikrotikFilterRules(Rows rules) {
  std::vector<DiscoveredPolicy> out;
  std::map<std::string, size_t, std::less<>> index;
  for (const rosapi::Row& r : rules) {
    std::string_view chain = r.Get("chain");
    if (chain.empty()) continue;
    auto it = index.find(chain);
    if (it == index.end()) {
      it = index.emplace(std::string(chain), out.size()).first;
      out.push_back(DiscoveredPolicy{std::string(chain), std::vector<DiscoveredPolicyTerm>{}});
    }
    // This reference holds for the rest of the pass because out does not grow again until the next
    // rule.
    auto& terms = *out[it->second].terms;
    // Named by position in the chain, counted before the term is added: the second rule of a chain
    // is rule-2. Removing an earlier rule on the router therefore renames those after it.
    DiscoveredPolicyTerm t{.name = "rule-" + std::to_string(terms.size() + 1)};
    for (auto [key, attr] : {std::pair{"rule_text", "rule"}, {"as_path", "bgp-as-path"},
                             {"community", "bgp-communities"}, {"address_list", "address-list"}}) {
      if (std::string_view v = r.Get(attr); !v.empty()) t.match[key] = std::string(v);
    }
    t.action = std::string(r.Get("action"));
    for (auto [key, attr] : {std::pair{"local_preference", "set-bgp-local-pref"}, {"med", "set-bgp-med"}}) {
      // A preference or MED of 0 is kept, because decimal tells it apart from a missing value;
      // text that is not a number leaves the key out.
      if (auto v = decimal(r.Get(attr))) t.set[key] = *v;
    }
    // These stay text even when they look numeric, so a prepend of 3 is stored as the string 3.
    for (auto [key, attr] : {std::pair{"community_set", "set-bgp-communities"},
                             {"community_add", "append-bgp-communities"}, {"as_path_prepend", "set-bgp-prepend"}}) {
      if (std::string_view v = r.Get(attr); !v.empty()) t.set[key] = std::string(v);
    }
    terms.push_back(std::move(t));
  }
  return out;
}

std::vector<DiscoveredASPathFilter> parseMikrotikASPathFilters(Rows rules) {
  std::vector<DiscoveredASPathFilter> out;
  // Holds views into the rows, not copies, which works because the set does not outlive this call.
  std::set<std::string_view> seen;
  for (const rosapi::Row& r : rules) {
    std::string_view p = r.Get("bgp-as-path");
    // insert reports false for a pattern already seen, so each one is kept once, at its first
    // appearance. The pattern then serves as both the filter's name and its single entry.
    if (p.empty() || !seen.insert(p).second) continue;
    out.push_back(DiscoveredASPathFilter{std::string(p), std::vector<DiscoveredASPathEntry>{{std::string(p)}}});
  }
  return out;
}

}  // namespace tarnwick::drivers::mikrotik
