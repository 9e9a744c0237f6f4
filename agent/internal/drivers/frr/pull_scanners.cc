// The line scanners of the pulled configuration.
#include <algorithm>
#include <deque>
#include <map>
#include <utility>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/frr/internal.h"
#include "agent/internal/drivers/frr/readers.h"
#include "agent/internal/drivers/textread/textread.h"

namespace tarnwick::drivers::frr {
namespace {

using detail::IntOrZero;
using detail::SplitWords;
using Words = std::vector<std::string_view>;

std::string join(const Words& w, size_t from) {
  std::string out;
  for (size_t i = from; i < w.size(); ++i) {
    if (!out.empty()) out += ' ';
    out.append(w[i]);
  }
  return out;
}

void addOnce(std::vector<std::string>& list, std::string_view s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.emplace_back(s);
}

// Index of the first "permit" or "deny" at or after `from`; w.size() when none.
size_t actionWord(const Words& w, size_t from) {
  for (size_t i = from; i < w.size(); ++i) {
    if (w[i] == "permit" || w[i] == "deny") return i;
  }
  return w.size();
}

// Items kept in first-seen order under their name; references stay valid as items are added.
template <class T>
class NameIndex {
 public:
  T& At(std::string_view name, bool* made = nullptr) {
    auto it = pos_.find(name);
    if (made) *made = it == pos_.end();
    if (it != pos_.end()) return items_[it->second];
    pos_.emplace(std::string(name), items_.size());
    items_.emplace_back();
    return items_.back();
  }
  T* Find(std::string_view name) {
    auto it = pos_.find(name);
    return it == pos_.end() ? nullptr : &items_[it->second];
  }
  std::vector<T> Take() { return {std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end())}; }

 private:
  std::map<std::string, size_t, std::less<>> pos_;
  std::deque<T> items_;
};

}  // namespace

bool isIP(std::string_view name) { return name.find_first_of(".:") != std::string_view::npos; }

std::pair<std::vector<DiscoveredNeighbor>, std::vector<DiscoveredPeerGroup>> parseBGP(std::string_view config) {
  std::vector<DiscoveredNeighbor> neighbors;
  std::map<std::string, size_t, std::less<>> first_of;  // peer address -> its first neighbour
  NameIndex<DiscoveredPeerGroup> groups;
  bool inside = false;
  std::string family;
  Words w;
  for (std::string_view raw : textread::Lines(config)) {
    std::string_view t = base::TrimSpace(raw);
    if (t.starts_with("router bgp")) {
      inside = true;
      continue;
    }
    if (inside && !raw.empty() && raw.front() != ' ' && raw.front() != '!' && !t.empty()) {
      inside = false;
      family.clear();
    }
    if (!inside) continue;
    SplitWords(t, w);
    if (t.starts_with("address-family")) {
      if (w.size() >= 3) family = std::string(w[1]);
      continue;
    }
    if (t.starts_with("exit-address-family")) {
      family.clear();
      continue;
    }
    if (!t.starts_with("neighbor ") || w.size() < 3) continue;
    std::string_view name = w[1], keyword = w[2];
    if (keyword == "remote-as") {
      if (w.size() < 4) continue;
      int64_t asn = IntOrZero(w[3]);
      if (isIP(name)) {
        first_of.emplace(std::string(name), neighbors.size());
        neighbors.push_back({.peer_ip = std::string(name), .peer_asn = asn});
      } else {
        groups.At(name) = {.name = std::string(name), .type = "external", .local_as = asn > 0 ? asn : 0};
      }
      continue;
    }
    auto at = first_of.find(name);
    DiscoveredNeighbor* n = at == first_of.end() ? nullptr : &neighbors[at->second];
    if (keyword == "passive" && n) {
      n->passive = true;
    } else if (keyword == "password" && n) {
      n->auth_key_present = true;
    } else if (keyword == "local-as" && n && w.size() >= 4) {
      n->local_as = IntOrZero(w[3]);
    } else if (keyword == "route-map" && w.size() >= 5) {
      DiscoveredPeerGroup* g = groups.Find(name);
      if (w[4] == "in") {
        if (n) addOnce(n->import_policies, w[3]);
        if (g) addOnce(g->import_policies, w[3]);
      } else if (w[4] == "out") {
        if (n) addOnce(n->export_policies, w[3]);
        if (g) addOnce(g->export_policies, w[3]);
      }
    } else if (keyword == "peer-group" && n && w.size() >= 4) {
      n->group = std::string(w[3]);
      if (DiscoveredPeerGroup* g = groups.Find(w[3])) ++g->neighbor_count;
    } else if (keyword == "description" && n) {
      n->description = join(w, 3);
    } else if (keyword == "ebgp-multihop" && n && w.size() >= 4) {
      n->multihop = IntOrZero(w[3]);
    } else if (keyword == "update-source" && n && w.size() >= 4) {
      n->local_address = std::string(w[3]);
    } else if (keyword == "maximum-prefix" && n && w.size() >= 4) {
      (family == "ipv6" ? n->max_prefix_v6 : n->max_prefix_v4) = IntOrZero(w[3]);
    }
    if (!family.empty() && n) addOnce(n->address_families, family);
  }
  return {std::move(neighbors), groups.Take()};
}

std::vector<DiscoveredCommunity> parseCommunityLists(std::string_view config) {
  NameIndex<DiscoveredCommunity> lists;
  Words w;
  for (std::string_view raw : textread::Lines(config)) {
    std::string_view t = base::TrimSpace(raw);
    const bool large = t.starts_with("bgp large-community-list");
    if (!large && !t.starts_with("bgp community-list")) continue;
    SplitWords(t, w);
    // Numbered lists (no type word) are not read.
    if (w.size() < 6 || (w[2] != "standard" && w[2] != "expanded")) continue;
    size_t action = actionWord(w, 4);
    if (action >= w.size()) continue;
    bool made = false;
    DiscoveredCommunity& c = lists.At(w[3], &made);
    if (made) {
      c.name = std::string(w[3]);
      c.type = "standard";
      c.members.emplace();
    }
    if (large) c.type = "large";
    else if (w[2] == "expanded") c.type = "extended";
    c.members->push_back(join(w, action + 1));
  }
  return lists.Take();
}

std::vector<DiscoveredPrefixList> parsePrefixLists(std::string_view config) {
  NameIndex<DiscoveredPrefixList> lists;
  Words w;
  for (std::string_view raw : textread::Lines(config)) {
    std::string_view t = base::TrimSpace(raw);
    const char* family = t.starts_with("ip prefix-list") ? "ipv4" : t.starts_with("ipv6 prefix-list") ? "ipv6" : nullptr;
    if (family == nullptr) continue;
    SplitWords(t, w);
    if (w.size() < 5) continue;
    size_t action = actionWord(w, 0);
    if (action + 1 >= w.size()) continue;
    DiscoveredPrefixEntry e{.prefix = std::string(w[action + 1])};
    for (size_t i = action + 2; i + 1 < w.size(); ++i) {
      if (w[i] == "ge") e.ge = IntOrZero(w[i + 1]);
      if (w[i] == "le") e.le = IntOrZero(w[i + 1]);
    }
    bool made = false;
    DiscoveredPrefixList& l = lists.At(w[2], &made);
    if (made) {
      l.name = std::string(w[2]);
      l.family = family;
      l.entries.emplace();
    }
    l.entries->push_back(std::move(e));
  }
  return lists.Take();
}

std::vector<DiscoveredASPathFilter> parseASPathLists(std::string_view config) {
  NameIndex<DiscoveredASPathFilter> lists;
  Words w;
  for (std::string_view raw : textread::Lines(config)) {
    std::string_view t = base::TrimSpace(raw);
    if (!t.starts_with("bgp as-path access-list")) continue;
    SplitWords(t, w);
    if (w.size() < 6) continue;
    size_t action = actionWord(w, 4);
    if (action >= w.size()) continue;
    bool made = false;
    DiscoveredASPathFilter& f = lists.At(w[3], &made);
    if (made) {
      f.name = std::string(w[3]);
      f.entries.emplace();
    }
    f.entries->push_back({join(w, action + 1)});
  }
  return lists.Take();
}

std::vector<DiscoveredPolicy> parseRouteMaps(std::string_view config) {
  NameIndex<DiscoveredPolicy> policies;
  DiscoveredPolicyTerm* term = nullptr;
  Words w;
  auto wordsAfter = [&](size_t from) {
    std::string text = join(w, from);
    if (text.ends_with(" additive")) text.resize(text.size() - 9);
    nlohmann::json list = nlohmann::json::array();
    for (std::string_view x : detail::Words(text)) list.push_back(std::string(x));
    return list;
  };
  for (std::string_view raw : textread::Lines(config)) {
    std::string_view t = base::TrimSpace(raw);
    SplitWords(t, w);
    if (t.starts_with("route-map ")) {
      if (w.size() < 4) continue;
      bool made = false;
      DiscoveredPolicy& p = policies.At(w[1], &made);
      if (made) {
        p.name = std::string(w[1]);
        p.terms.emplace();
      }
      p.terms->push_back({.name = "seq-" + std::string(w[3]), .action = w[2] == "deny" ? "reject" : "accept"});
      term = &p.terms->back();
      continue;
    }
    if (term == nullptr) continue;
    if (t.starts_with("match ") && w.size() >= 3) {
      if ((w[1] == "ip" || w[1] == "ipv6") && w[2] == "address" && w.size() >= 5 && w[3] == "prefix-list") {
        term->match["prefix_list"] = std::string(w[4]);
      } else if (w[1] == "as-path") {
        term->match["as_path"] = std::string(w[2]);
      } else if (w[1] == "community") {
        term->match["community"] = std::string(w[2]);
      } else if (w[1] == "large-community") {
        term->match["large_community"] = std::string(w[2]);
      }
    }
    if (t.starts_with("set ") && w.size() >= 3) {
      if (w[1] == "metric") {
        term->set["med"] = IntOrZero(w[2]);
      } else if (w[1] == "as-path" && w.size() >= 4 && w[2] == "prepend") {
        term->set["as_path_prepend"] = static_cast<int64_t>(w.size() - 3);
      } else if (w[1] == "comm-list" && w.size() >= 4 && w[3] == "delete") {
        term->set["community_delete"] = std::string(w[2]);
      } else if (w[1] == "community") {
        term->set["community_add"] = wordsAfter(2);
      } else if (w[1] == "large-community") {
        term->set["large_community_add"] = wordsAfter(2);
      } else if (w[1] == "local-preference") {
        term->set["local_preference"] = IntOrZero(w[2]);
      }
    }
    if (t.starts_with("description ")) term->name = std::string(t.substr(12));
    if (t.starts_with("on-match") && (t.find("next") != std::string_view::npos || t.find("goto") != std::string_view::npos)) {
      term->action = "next-term";
    }
    if (t == "!" || t.empty()) term = nullptr;
  }
  return policies.Take();
}

std::vector<DiscoveredInterface> parseInterfaces(std::string_view config) {
  NameIndex<DiscoveredInterface> ifaces;
  DiscoveredInterface* cur = nullptr;
  Words w;
  for (std::string_view raw : textread::Lines(config)) {
    std::string_view t = base::TrimSpace(raw);
    SplitWords(t, w);
    if (t.starts_with("interface ") && t.find(" ip ") == std::string_view::npos) {
      bool made = false;
      cur = &ifaces.At(w[1], &made);
      if (made) cur->name = std::string(w[1]);
      continue;
    }
    if (cur == nullptr) continue;
    if (t.starts_with("description ")) {
      cur->description = std::string(t.substr(12));
    } else if (t.starts_with("ip address ") && w.size() >= 3) {
      cur->ipv4.emplace_back(w[2]);
    } else if (t.starts_with("ipv6 address ") && w.size() >= 3) {
      cur->ipv6.emplace_back(w[2]);
    } else if (t.starts_with("mtu ") && w.size() >= 2) {
      cur->mtu = IntOrZero(w[1]);
    } else if (t == "!" || t.empty()) {
      cur = nullptr;
    }
  }
  return ifaces.Take();
}

}  // namespace tarnwick::drivers::frr
