// The pulled-configuration parsers: one pass over the set lines, each line split into its words
// by the quote-aware splitter and handed to the parser of its leading words.
#include <algorithm>
#include <map>
#include <span>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/textread/textread.h"
#include "agent/internal/drivers/vyos/readers.h"

namespace tarnwick::drivers::vyos {
namespace {

using Words = std::span<const std::string>;

}  // namespace

// The words of `text` into `out`, reusing its strings (a pass over a large dump allocates only
// for words longer than any before).
void splitInto(std::string_view text, std::vector<std::string>& out) {
  size_t n = 0;
  auto next = [&]() -> std::string& {
    if (n == out.size()) out.emplace_back();
    std::string& w = out[n++];
    w.clear();
    return w;
  };
  bool quoted = false;
  std::string* cur = nullptr;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\'') {
      quoted = !quoted;
      ++i;
      continue;
    }
    if (c == ' ' && !quoted) {
      if (cur && cur->empty()) --n;
      cur = nullptr;
      ++i;
      continue;
    }
    if (!cur) cur = &next();
    // The run of plain bytes up to the next quote or blank, in one append.
    size_t j = i;
    while (j < text.size() && text[j] != '\'' && (quoted || text[j] != ' ')) ++j;
    cur->append(text, i, j - i);
    i = j;
  }
  if (cur && cur->empty()) --n;
  out.resize(n);
}

namespace {

// The decimal value of a word: unquoted, digits only, else 0.
int64_t decimal(std::string_view w) { return atoiVyOS(unquoteVyOS(w)); }

std::string joined(Words words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return std::string(unquoteVyOS(out));
}

void appendUnique(std::vector<std::string>& list, std::string_view v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.emplace_back(v);
}

std::string familyWord(std::string_view w) {
  std::string_view f = unquoteVyOS(w);
  if (f.ends_with("-unicast")) f.remove_suffix(std::string_view("-unicast").size());
  return std::string(f);
}

void parseNeighborAF(DiscoveredNeighbor& n, std::string_view family, Words w) {
  if (w.size() >= 3 && w[0] == "route-map") {
    std::string_view dir = unquoteVyOS(w[1]);
    if (dir == "import") appendUnique(n.import_policies, unquoteVyOS(w[2]));
    if (dir == "export") appendUnique(n.export_policies, unquoteVyOS(w[2]));
  } else if (w.size() >= 2 && w[0] == "maximum-prefix") {
    (family == "ipv6" ? n.max_prefix_v6 : n.max_prefix_v4) = decimal(w[1]);
  }
}

void parseNeighborField(DiscoveredNeighbor& n, Words w) {
  if (w.empty()) return;
  const std::string& f = w[0];
  if (f == "passive") {
    n.passive = true;
    return;
  }
  if (w.size() < 2) return;
  if (f == "local-as") {
    n.local_as = decimal(w[1]);
  } else if (f == "password") {
    n.auth_key_present = true;
  } else if (f == "remote-as") {
    n.peer_asn = decimal(w[1]);
  } else if (f == "peer-group") {
    n.group = unquoteVyOS(w[1]);
  } else if (f == "description") {
    n.description = joined(w.subspan(1));
  } else if (f == "ebgp-multihop") {
    n.multihop = decimal(w[1]);
  } else if (f == "update-source") {
    n.local_address = unquoteVyOS(w[1]);
  } else if (f == "address-family") {
    std::string family = familyWord(w[1]);
    appendUnique(n.address_families, family);
    if (w.size() > 2) parseNeighborAF(n, family, w.subspan(2));
  }
}

void parsePeerGroupField(DiscoveredPeerGroup& g, Words w) {
  if (w.size() < 2) return;
  if (w[0] == "remote-as") {
    g.local_as = decimal(w[1]);
  } else if (w[0] == "address-family") {
    appendUnique(g.address_families, familyWord(w[1]));
    if (w.size() >= 5 && w[2] == "route-map") {
      std::string_view dir = unquoteVyOS(w[3]);
      if (dir == "import") appendUnique(g.import_policies, unquoteVyOS(w[4]));
      if (dir == "export") appendUnique(g.export_policies, unquoteVyOS(w[4]));
    }
  }
}

void parseRouteMapMatch(DiscoveredPolicyTerm& t, Words w) {
  if (w.size() >= 4 && w[0] == "ip" && w[1] == "address" && w[2] == "prefix-list") {
    t.match["prefix_list"] = std::string(unquoteVyOS(w[3]));
  } else if (w.size() >= 4 && w[0] == "ipv6" && w[1] == "address" && w[2] == "prefix-list") {
    t.match["prefix_list_v6"] = std::string(unquoteVyOS(w[3]));
  } else if (w.size() >= 2 && w[0] == "rpki") {
    t.match["rpki"] = std::string(unquoteVyOS(w[1]));
  } else if (w.size() >= 2 && w[0] == "as-path") {
    t.match["as_path"] = std::string(unquoteVyOS(w[1]));
  } else if (w.size() >= 3 && w[0] == "community" && w[1] == "community-list") {
    t.match["community"] = std::string(unquoteVyOS(w[2]));
  } else if (w.size() >= 3 && w[0] == "large-community" && w[1] == "large-community-list") {
    t.match["large_community"] = std::string(unquoteVyOS(w[2]));
  }
}

void appendToList(std::map<std::string, nlohmann::json>& m, const char* key, std::string_view v) {
  nlohmann::json& j = m[key];
  if (!j.is_array()) j = nlohmann::json::array();
  j.push_back(std::string(v));
}

void parseRouteMapSet(DiscoveredPolicyTerm& t, Words w) {
  if (w.size() >= 2 && w[0] == "metric") {
    t.set["med"] = decimal(w[1]);
  } else if (w.size() >= 3 && w[0] == "as-path" && w[1] == "prepend") {
    int64_t n = 0;
    for (std::string_view x : textread::Words(unquoteVyOS(w[2]))) {
      (void)x;
      ++n;
    }
    t.set["as_path_prepend"] = n;
  } else if (w.size() >= 3 && w[0] == "community" && w[1] == "add") {
    appendToList(t.set, "community_add", unquoteVyOS(w[2]));
  } else if (w.size() >= 3 && w[0] == "community" && w[1] == "delete") {
    t.set["community_delete"] = std::string(unquoteVyOS(w[2]));
  } else if (w.size() >= 3 && w[0] == "large-community" && w[1] == "add") {
    appendToList(t.set, "large_community_add", unquoteVyOS(w[2]));
  } else if (w.size() >= 2 && w[0] == "local-preference") {
    t.set["local_preference"] = decimal(w[1]);
  }
}

struct PrefixRule {
  std::string prefix, ge, le;
};
struct PrefixListWork {
  DiscoveredPrefixList list;
  std::map<std::string, size_t> rule_index;  // rule number -> rules position
  std::vector<PrefixRule> rules;             // in order of first mention
};

struct PolicyWork {
  DiscoveredPolicy policy;
  std::map<std::string, size_t> term_index;  // rule number -> position in policy.terms
};

class Puller {
 public:
  void Line(std::string_view raw) {
    std::string_view t = base::TrimSpace(raw);
    if (!t.starts_with("set ")) return;
    std::string_view rest = t.substr(4);
    if (rest.starts_with("protocols bgp ")) {
      split(rest.substr(14));
      bgp();
    } else if (rest.starts_with("policy ")) {
      std::string_view p = rest.substr(7);
      if (p.starts_with("community-list ")) {
        split(p.substr(15));
        community("standard");
      } else if (p.starts_with("large-community-list ")) {
        split(p.substr(21));
        community("large");
      } else if (p.starts_with("prefix-list6 ")) {
        split(p.substr(13));
        prefixList("ipv6");
      } else if (p.starts_with("prefix-list ")) {
        split(p.substr(12));
        prefixList("ipv4");
      } else if (p.starts_with("as-path-list ")) {
        split(p.substr(13));
        asPath();
      } else if (p.starts_with("route-map ")) {
        split(p.substr(10));
        routeMap();
      }
    } else if (rest.starts_with("interfaces ")) {
      split(rest.substr(11));
      interface();
    }
  }

  PulledVyOS Take() {
    PulledVyOS out;
    for (auto& [name, n] : neighbors_) {
      (void)name;
      if (!n.group.empty()) {
        if (auto it = groups_.find(n.group); it != groups_.end()) ++it->second.neighbor_count;
      }
    }
    for (auto& [k, v] : neighbors_) out.neighbors.push_back(std::move(v));
    for (auto& [k, v] : groups_) out.peer_groups.push_back(std::move(v));
    for (auto& [k, v] : communities_) out.communities.push_back(std::move(v));
    for (auto& [k, w] : prefix_lists_) {
      std::vector<DiscoveredPrefixEntry>& entries = *w.list.entries;
      for (const PrefixRule& r : w.rules) {
        if (r.prefix.empty()) continue;
        bool dup = std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.prefix == r.prefix; });
        if (!dup) entries.push_back({r.prefix, decimal(r.ge), decimal(r.le)});
      }
      out.prefix_lists.push_back(std::move(w.list));
    }
    for (auto& [k, v] : as_paths_) out.as_path_filters.push_back(std::move(v));
    for (auto& [k, v] : policies_) out.policies.push_back(std::move(v.policy));
    for (auto& [k, v] : interfaces_) out.interfaces.push_back(std::move(v));
    return out;
  }

 private:
  void split(std::string_view rest) { splitInto(rest, words_); }
  Words words() const { return words_; }

  void bgp() {
    Words w = words();
    if (w.size() >= 3 && w[0] == "neighbor") {
      std::string name(unquoteVyOS(w[1]));
      if (isIP(name)) {
        auto [it, fresh] = neighbors_.try_emplace(name);
        if (fresh) it->second.peer_ip = name;
        parseNeighborField(it->second, w.subspan(2));
      } else {
        parsePeerGroupField(group(name), w.subspan(2));
      }
    } else if (w.size() >= 2 && w[0] == "peer-group") {
      // VyOS 1.4 writes peer groups under their own node.
      parsePeerGroupField(group(std::string(unquoteVyOS(w[1]))), w.subspan(2));
    }
  }
  DiscoveredPeerGroup& group(const std::string& name) {
    auto [it, fresh] = groups_.try_emplace(name);
    if (fresh) {
      it->second.name = name;
      it->second.type = "external";
    }
    return it->second;
  }

  void community(const char* type) {
    Words w = words();
    if (w.empty()) return;
    std::string name(unquoteVyOS(w[0]));
    auto [it, fresh] = communities_.try_emplace(name);
    if (fresh) it->second = {name, std::vector<std::string>{}, type};
    for (size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i] == "regex") it->second.members->emplace_back(unquoteVyOS(w[i + 1]));
    }
  }

  // Bounds pair with the prefix of the same rule: VyOS writes a rule's leaves in alphabetical
  // order (action, ge, le, prefix), so ge and le come before the prefix they bound.
  void prefixList(const char* family) {
    Words w = words();
    if (w.empty()) return;
    std::string name(unquoteVyOS(w[0]));
    auto [it, fresh] = prefix_lists_.try_emplace(name);
    PrefixListWork& pl = it->second;
    if (fresh) pl.list = {name, family, std::vector<DiscoveredPrefixEntry>{}};
    if (w.size() < 3 || w[1] != "rule") return;
    std::string rule(unquoteVyOS(w[2]));
    auto [ri, rfresh] = pl.rule_index.try_emplace(rule, pl.rules.size());
    if (rfresh) pl.rules.emplace_back();
    PrefixRule& r = pl.rules[ri->second];
    for (size_t i = 3; i + 1 < w.size(); ++i) {
      if (w[i] == "prefix") r.prefix = unquoteVyOS(w[i + 1]);
      if (w[i] == "ge") r.ge = w[i + 1];
      if (w[i] == "le") r.le = w[i + 1];
    }
  }

  void asPath() {
    Words w = words();
    if (w.empty()) return;
    std::string name(unquoteVyOS(w[0]));
    auto [it, fresh] = as_paths_.try_emplace(name);
    if (fresh) it->second = {name, std::vector<DiscoveredASPathEntry>{}};
    for (size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i] == "regex") it->second.entries->push_back({std::string(unquoteVyOS(w[i + 1]))});
    }
  }

  void routeMap() {
    Words w = words();
    if (w.size() < 3 || w[1] != "rule") return;
    std::string name(unquoteVyOS(w[0]));
    std::string rule(unquoteVyOS(w[2]));
    auto [it, fresh] = policies_.try_emplace(name);
    PolicyWork& pw = it->second;
    if (fresh) pw.policy = {name, std::vector<DiscoveredPolicyTerm>{}};
    std::vector<DiscoveredPolicyTerm>& terms = *pw.policy.terms;
    auto [ti, tfresh] = pw.term_index.try_emplace(rule, terms.size());
    if (tfresh) terms.push_back({"rule-" + rule, {}, "", {}});
    DiscoveredPolicyTerm& term = terms[ti->second];
    if (w.size() < 4) return;
    const std::string& what = w[3];
    if (what == "set") {
      parseRouteMapSet(term, w.subspan(4));
    } else if (what == "match") {
      parseRouteMapMatch(term, w.subspan(4));
    } else if (w.size() >= 5 && what == "action") {
      term.action = unquoteVyOS(w[4]) == "deny" ? "reject" : "accept";
    } else if (w.size() >= 5 && what == "on-match") {
      if (unquoteVyOS(w[4]) == "next") term.action = "next-term";
    } else if (w.size() >= 5 && what == "description") {
      term.name = joined(w.subspan(4));
    }
  }

  void interface() {
    Words w = words();
    if (w.size() < 2) return;
    const std::string& type = w[0];
    std::string name(unquoteVyOS(w[1]));
    std::string key = (type == "ethernet" || type == "bonding" || type == "dummy") ? name : type + " " + name;
    auto [it, fresh] = interfaces_.try_emplace(key);
    DiscoveredInterface& i = it->second;
    if (fresh) i.name = key;
    if (w.size() < 4) return;
    if (w[2] == "mtu") {
      i.mtu = decimal(w[3]);
    } else if (w[2] == "address") {
      std::string addr(unquoteVyOS(w[3]));
      (addr.find(':') != std::string::npos ? i.ipv6 : i.ipv4).push_back(std::move(addr));
    } else if (w[2] == "description") {
      i.description = joined(w.subspan(3));
    }
  }

  std::vector<std::string> words_;
  std::map<std::string, DiscoveredNeighbor> neighbors_;
  std::map<std::string, DiscoveredPeerGroup> groups_;
  std::map<std::string, DiscoveredCommunity> communities_;
  std::map<std::string, PrefixListWork> prefix_lists_;
  std::map<std::string, DiscoveredASPathFilter> as_paths_;
  std::map<std::string, PolicyWork> policies_;
  std::map<std::string, DiscoveredInterface> interfaces_;
};

}  // namespace

std::vector<std::string> splitSetLine(std::string_view text) {
  std::vector<std::string> out;
  splitInto(text, out);
  return out;
}

std::vector<std::string> parsePathFromSetCommand(std::string_view rest) { return splitSetLine(rest); }

bool isIP(std::string_view text) {
  return text.find('.') != std::string_view::npos || std::count(text.begin(), text.end(), ':') >= 2;
}

PulledVyOS ReadPulledVyOS(std::string_view config) {
  Puller p;
  for (std::string_view line : textread::Lines(config)) p.Line(line);
  return p.Take();
}

}  // namespace tarnwick::drivers::vyos
