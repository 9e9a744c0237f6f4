// The line scanners of the pulled configuration, all in one pass over the lines: each keeps its
// own state, the first character of a trimmed line chooses which of them read it, and a line is
// cut into words once, when one of them needs the words. A quick count of the lines that can
// make a record comes first, so that the largest lists and the name indexes are sized once.
#include <algorithm>
#include <utility>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/frr/internal.h"
#include "agent/internal/drivers/frr/readers.h"
#include "agent/internal/drivers/textread/textread.h"

namespace tarnwick::drivers::frr {
namespace {

using detail::WordInt;
using detail::IsBlank;
using Words = detail::LineWords;
constexpr uint32_t kNone = UINT32_MAX;

// `s` set to `v`, which lies outside it: the string emptied and `v` appended, which costs less than
// the general replace an assign makes.
void setText(std::string& s, std::string_view v) {
  s.clear();
  s.append(v.data(), v.size());
}

// `out` set to the words from `from` on, one space apart.
void joinTo(std::string& out, const Words& w, size_t from) {
  out.clear();
  if (from >= w.size()) return;
  // Words one space apart, as a router writes them, are the line's own text: one copy.
  size_t n = w[from].size();
  bool spaced = true;
  for (size_t i = from + 1; i < w.size(); ++i) {
    n += w[i].size() + 1;
    spaced = spaced && w[i].data() - 1 == w[i - 1].data() + w[i - 1].size() && w[i].data()[-1] == ' ';
  }
  if (spaced) {
    out.append(w[from].data(), n);
    return;
  }
  out.reserve(n);
  for (size_t i = from; i < w.size(); ++i) {
    if (!out.empty()) out += ' ';
    out.append(w[i]);
  }
}

// v.emplace_back(args...), where the first item of a list is given room for itself alone: the
// growth an empty vector makes, without its general path of reallocation.
template <class T, class... Args>
T& addItem(std::vector<T>& v, Args&&... args) {
  if (v.empty()) v.reserve(1);
  return v.emplace_back(std::forward<Args>(args)...);
}

void addOnce(std::vector<std::string>& list, std::string_view s) {
  for (const std::string& have : list) {
    if (textread::SameView(have, s)) return;
  }
  addItem(list, s);
}

// Sets `key` of a term's match or set map to `v` (a word is written as a JSON string).
template <size_t N, class V>
void put(std::map<std::string, nlohmann::json>& m, const char (&key)[N], V&& v) {
  m.insert_or_assign(std::string(key, N - 1), std::forward<V>(v));
}

// Index of the first "permit" or "deny" at or after `from`; w.size() when none.
size_t actionWord(const Words& w, size_t from) {
  for (size_t i = from; i < w.size(); ++i) {
    if (Is(w[i], "permit") || Is(w[i], "deny")) return i;
  }
  return w.size();
}

// Items in the order added, in one vector reserved up front from an estimate of their number (so
// that no copy of the list is made at the end), grown as usual past it.
template <class T>
class Reserved {
 public:
  void Reserve(size_t n) { items_.reserve(n); }
  uint32_t size() const { return static_cast<uint32_t>(items_.size()); }
  T& operator[](uint32_t i) { return items_[i]; }
  T& emplace_back() { return items_.emplace_back(); }
  // An estimate that overshot by more than an eighth gives its room back.
  std::vector<T> Take() {
    if (items_.capacity() - items_.size() > items_.size() / 8) items_.shrink_to_fit();
    return std::move(items_);
  }

 private:
  std::vector<T> items_;
};

// Item indexes by a name the items hold themselves (nothing kept twice): textread::IndexSlots
// over the items. The index found last is tried first, as a router writes the
// lines of one object together.
class SlotIndex {
 public:
  static uint32_t Hash(std::string_view name) { return static_cast<uint32_t>(textread::HashViews::Of(name)); }
  // The index of the item whose key(i) is `name`, or kNone; the name is hashed only when it is not
  // the one found last.
  template <class KeyOf>
  uint32_t Find(std::string_view name, KeyOf&& key) {
    if (last_ != kNone && textread::SameView(key(last_), name)) return last_;
    const uint32_t i = slots_.Find(Hash(name), [&](uint32_t at) { return textread::SameView(key(at), name); });
    if (i != kNone) last_ = i;
    return i;
  }
  // As Find; when no item has that name, item `index` is added under it and kNone returned.
  template <class KeyOf>
  uint32_t FindOrAdd(std::string_view name, uint32_t index, KeyOf&& key) {
    if (last_ != kNone && textread::SameView(key(last_), name)) return last_;
    const uint32_t h = Hash(name);
    slots_.Reserve(count_);
    textread::IndexSlots::Slot& s = slots_.Probe(h, [&](uint32_t at) { return textread::SameView(key(at), name); });
    if (s.index != kNone) return last_ = s.index;
    s = {index, h};
    ++count_;
    last_ = index;
    return kNone;
  }
  // Room for `n` names without growing.
  void Reserve(size_t n) { slots_.Reserve(n); }

 private:
  textread::IndexSlots slots_;
  uint32_t count_ = 0;
  uint32_t last_ = kNone;
};

// Items kept in first-seen order under their `name`.
template <class T, class Store = Chunks<T>>
class NameIndex {
 public:
  // The index of the item named `name`, made (with that name) when new, then *made is set.
  uint32_t At(std::string_view name, bool* made = nullptr) {
    const uint32_t next = items_.size();
    const uint32_t i = index_.FindOrAdd(name, next, keyOf());
    if (made) *made = i == kNone;
    if (i != kNone) return i;
    setText(items_.emplace_back().name, name);
    return next;
  }
  T* Find(std::string_view name) {
    const uint32_t i = index_.Find(name, keyOf());
    return i == kNone ? nullptr : &items_[i];
  }
  T& operator[](uint32_t i) { return items_[i]; }
  // Room for `n` items (a store that can reserve) and their names.
  void Reserve(size_t n) {
    if constexpr (requires { items_.Reserve(n); }) items_.Reserve(n);
    index_.Reserve(n);
  }
  // The index is dropped first, so that it takes no room while the items move.
  void DropIndex() { index_ = {}; }
  std::vector<T> Take() { return items_.Take(); }

 private:
  auto keyOf() {
    return [this](uint32_t i) -> std::string_view { return items_[i].name; };
  }
  Store items_;
  SlotIndex index_;
};

// Upper bounds on the items of each list a pass makes, from the lines that can make one: the
// lists are reserved rather than copied at the end.
struct Estimate {
  size_t interfaces = 0;
  size_t neighbors = 0;
  size_t route_maps = 0;
  size_t prefix_lists = 0;
  size_t community_lists = 0;
  size_t as_path_lists = 0;
};

// Counts the line that begins at `p` when it can start a record (the text ends at `end`). The
// words are compared with the text from the line's first word on: none of them holds a line
// break or a "\r", so a comparison fails where the line ends, whose end is not needed.
[[gnu::always_inline]] inline void countLine(Estimate& e, const char* p, const char* end) {
  // A blank is a control byte or a space: a letter ends the run at the first test.
  while (p < end && static_cast<unsigned char>(*p) <= ' ' && *p != '\n' && IsBlank(*p)) ++p;
  // No line that counts is shorter than ten bytes.
  if (end - p < 10) return;
  const std::string_view t(p, static_cast<size_t>(end - p));
  switch (*p) {
    case 'i':
      if (StartsWith(t, "interface ")) {
        ++e.interfaces;
      } else {
        e.prefix_lists += StartsWith(t, "ip prefix-list") || StartsWith(t, "ipv6 prefix-list");
      }
      break;
    case 'n':
      if (StartsWith(t, "neighbor ")) {
        size_t j = 9;
#ifdef __SSE2__
        // The name's end among the sixteen bytes after "neighbor ".
        if (t.size() >= 25) {
          if (const uint32_t blanks = ~detail::WordBytes(t.data() + 9) & 0xFFFFu; blanks != 0) {
            j += static_cast<size_t>(__builtin_ctz(blanks));
          }
        }
#endif
        while (j < t.size() && !IsBlank(t[j])) ++j;
        e.neighbors += StartsWith(t.substr(j), " remote-as");
      }
      break;
    case 'r':
      e.route_maps += StartsWith(t, "route-map ");
      break;
    case 'b':
      e.community_lists += StartsWith(t, "bgp community-list") || StartsWith(t, "bgp large-community-list");
      e.as_path_lists += StartsWith(t, "bgp as-path access-list");
      break;
    default:
      break;
  }
}

Estimate estimate(std::string_view config) {
  Estimate e;
  const char* const begin = config.data();
  const char* const end = begin + config.size();
  // Each line is counted from where it starts: the text's start and the byte after each break.
  countLine(e, begin, end);
  ForEachLineBreak(config, [&](size_t at) __attribute__((always_inline)) { countLine(e, begin + at + 1, end); });
  // No estimate reserves more than half the input's size for the items of one list, nor more than
  // an eighth of it for the table of one index (at most four slots of eight bytes a name).
  auto cap = [&](size_t& n, size_t item_size) { n = std::min({n, config.size() / (2 * item_size), config.size() / 256}); };
  cap(e.interfaces, sizeof(DiscoveredInterface));
  cap(e.neighbors, sizeof(DiscoveredNeighbor));
  cap(e.route_maps, sizeof(DiscoveredPolicy));
  cap(e.prefix_lists, sizeof(DiscoveredPrefixList));
  cap(e.community_lists, sizeof(DiscoveredCommunity));
  cap(e.as_path_lists, sizeof(DiscoveredASPathFilter));
  return e;
}

// Whether " ip " stands in the "interface ..." line `t` (the first word holds no space, so the
// search starts at the space after it).
inline bool hasIPWord(std::string_view t) {
  for (size_t i = 9; i + 4 <= t.size(); ++i) {
    if (SameBytes(t.data() + i, " ip ")) return true;
  }
  return false;
}

class Pass {
 public:
  explicit Pass(std::string_view config) {
    const Estimate e = estimate(config);
    neighbors_.Reserve(e.neighbors);
    peers_.Reserve(e.neighbors);
    ifaces_.Reserve(e.interfaces);
    policies_.Reserve(e.route_maps);
    prefix_lists_.Reserve(e.prefix_lists);
    communities_.Reserve(e.community_lists);
    as_paths_.Reserve(e.as_path_lists);
  }

  void Line(std::string_view raw) {
    const std::string_view t = detail::TrimBlanks(raw);
    // Kept as its two parts: a view stored whole right after it was made is read back slowly.
    line_data_ = t.data();
    line_size_ = t.size();
    split_ = false;
    if (inside_bgp_ && !raw.empty() && raw.front() != ' ' && raw.front() != '!' && !t.empty() &&
        !StartsWith(t, "router bgp")) {
      inside_bgp_ = false;
      family_ = {};
    }
    if (t.empty()) {
      term_ = {kNone, 0};
      iface_ = kNone;
      return;
    }
    switch (t.front()) {
      case 'r':
        if (StartsWith(t, "router bgp")) inside_bgp_ = true;
        if (StartsWith(t, "route-map ")) routeMap();
        break;
      case 'a':
        if (inside_bgp_ && StartsWith(t, "address-family")) {
          if (words().size() >= 3) family_ = words()[1];
        }
        break;
      case 'e':
        if (inside_bgp_ && StartsWith(t, "exit-address-family")) family_ = {};
        break;
      case 'n':
        if (inside_bgp_ && StartsWith(t, "neighbor ")) neighbor();
        break;
      case 'b':
        if (StartsWith(t, "bgp large-community-list")) {
          communityList(true);
        } else if (StartsWith(t, "bgp community-list")) {
          communityList(false);
        } else if (StartsWith(t, "bgp as-path access-list")) {
          asPathList();
        }
        break;
      case 'i':
        if (StartsWith(t, "ip prefix-list")) {
          prefixList("ipv4");
        } else if (StartsWith(t, "ipv6 prefix-list")) {
          prefixList("ipv6");
        }
        if (StartsWith(t, "interface ") && !hasIPWord(t)) {
          iface_ = ifaces_.At(words()[1]);
        } else if (iface_ != kNone) {
          DiscoveredInterface& cur = ifaces_[iface_];
          if (StartsWith(t, "ip address ") && words().size() >= 3) {
            addItem(cur.ipv4, words()[2]);
          } else if (StartsWith(t, "ipv6 address ") && words().size() >= 3) {
            addItem(cur.ipv6, words()[2]);
          }
        }
        break;
      case 'm':
        if (term_.policy != kNone && StartsWith(t, "match ")) routeMapMatch();
        if (iface_ != kNone && StartsWith(t, "mtu ") && words().size() >= 2) ifaces_[iface_].mtu = WordInt(words()[1]);
        break;
      case 's':
        if (term_.policy != kNone && StartsWith(t, "set ")) routeMapSet();
        break;
      case 'd':
        if (StartsWith(t, "description ")) {
          if (term_.policy != kNone) setText(term().name, t.substr(12));
          if (iface_ != kNone) setText(ifaces_[iface_].description, t.substr(12));
        }
        break;
      case 'o':
        if (term_.policy != kNone && StartsWith(t, "on-match") &&
            (t.find("next") != std::string_view::npos || t.find("goto") != std::string_view::npos)) {
          setText(term().action, "next-term");
        }
        break;
      case '!':
        if (t.size() == 1) {
          term_ = {kNone, 0};
          iface_ = kNone;
        }
        break;
      default:
        break;
    }
  }

  PulledLists Take() {
    peers_ = {};
    groups_.DropIndex();
    communities_.DropIndex();
    prefix_lists_.DropIndex();
    as_paths_.DropIndex();
    policies_.DropIndex();
    ifaces_.DropIndex();
    PulledLists p;
    p.neighbors = neighbors_.Take();
    p.peer_groups = groups_.Take();
    p.communities = communities_.Take();
    p.prefix_lists = prefix_lists_.Take();
    p.as_path_filters = as_paths_.Take();
    p.policies = policies_.Take();
    p.interfaces = ifaces_.Take();
    return p;
  }

 private:
  // The words of the line, cut when first asked for.
  const Words& words() {
    if (!split_) {
      words_.Split(std::string_view(line_data_, line_size_));
      split_ = true;
    }
    return words_;
  }

  auto peerOf() {
    return [this](uint32_t i) -> std::string_view { return neighbors_[i].peer_ip; };
  }

  void neighbor() {
    const Words& w = words();
    if (w.size() < 3) return;
    const std::string_view name = w[1], keyword = w[2];
    if (Is(keyword, "remote-as")) {
      if (w.size() < 4) return;
      const int64_t asn = WordInt(w[3]);
      if (isIP(name)) {
        peers_.FindOrAdd(name, neighbors_.size(), peerOf());
        DiscoveredNeighbor& n = neighbors_.emplace_back();
        setText(n.peer_ip, name);
        n.peer_asn = asn;
      } else {
        groups_[groups_.At(name)] = {.name = std::string(name), .type = "external", .local_as = asn > 0 ? asn : 0};
      }
      return;
    }
    // Peer addresses name neighbours and other names peer groups (as remote-as sorts them), so a
    // name is looked up in one index only.
    const bool address = isIP(name);
    const uint32_t at = address ? peers_.Find(name, peerOf()) : kNone;
    DiscoveredNeighbor* n = at == kNone ? nullptr : &neighbors_[at];
    if (Is(keyword, "passive") && n) {
      n->passive = true;
    } else if (Is(keyword, "password") && n) {
      n->auth_key_present = true;
    } else if (Is(keyword, "local-as") && n && w.size() >= 4) {
      n->local_as = WordInt(w[3]);
    } else if (Is(keyword, "route-map") && w.size() >= 5) {
      DiscoveredPeerGroup* g = address ? nullptr : groups_.Find(name);
      if (Is(w[4], "in")) {
        if (n) addOnce(n->import_policies, w[3]);
        if (g) addOnce(g->import_policies, w[3]);
      } else if (Is(w[4], "out")) {
        if (n) addOnce(n->export_policies, w[3]);
        if (g) addOnce(g->export_policies, w[3]);
      }
    } else if (Is(keyword, "peer-group") && n && w.size() >= 4) {
      setText(n->group, w[3]);
      if (DiscoveredPeerGroup* g = groups_.Find(w[3])) ++g->neighbor_count;
    } else if (Is(keyword, "description") && n) {
      joinTo(n->description, w, 3);
    } else if (Is(keyword, "ebgp-multihop") && n && w.size() >= 4) {
      n->multihop = WordInt(w[3]);
    } else if (Is(keyword, "update-source") && n && w.size() >= 4) {
      setText(n->local_address, w[3]);
    } else if (Is(keyword, "maximum-prefix") && n && w.size() >= 4) {
      (Is(family_, "ipv6") ? n->max_prefix_v6 : n->max_prefix_v4) = WordInt(w[3]);
    }
    if (!family_.empty() && n) addOnce(n->address_families, family_);
  }

  void communityList(bool large) {
    const Words& w = words();
    // Numbered lists (no type word) are not read.
    if (w.size() < 6 || (!Is(w[2], "standard") && !Is(w[2], "expanded"))) return;
    const size_t action = actionWord(w, 4);
    if (action >= w.size()) return;
    bool made = false;
    DiscoveredCommunity& c = communities_[communities_.At(w[3], &made)];
    if (made) {
      setText(c.type, "standard");
      c.members.emplace();
    }
    if (large) setText(c.type, "large");
    else if (Is(w[2], "expanded")) setText(c.type, "extended");
    joinTo(addItem(*c.members), w, action + 1);
  }

  void prefixList(std::string_view family) {
    const Words& w = words();
    if (w.size() < 5) return;
    const size_t action = actionWord(w, 0);
    if (action + 1 >= w.size()) return;
    bool made = false;
    DiscoveredPrefixList& l = prefix_lists_[prefix_lists_.At(w[2], &made)];
    if (made) {
      setText(l.family, family);
      l.entries.emplace();
    }
    DiscoveredPrefixEntry& e = addItem(*l.entries);
    setText(e.prefix, w[action + 1]);
    for (size_t i = action + 2; i + 1 < w.size(); ++i) {
      if (Is(w[i], "ge")) e.ge = WordInt(w[i + 1]);
      if (Is(w[i], "le")) e.le = WordInt(w[i + 1]);
    }
  }

  void asPathList() {
    const Words& w = words();
    if (w.size() < 6) return;
    const size_t action = actionWord(w, 4);
    if (action >= w.size()) return;
    bool made = false;
    DiscoveredASPathFilter& f = as_paths_[as_paths_.At(w[3], &made)];
    if (made) f.entries.emplace();
    joinTo(addItem(*f.entries).regex, w, action + 1);
  }

  void routeMap() {
    const Words& w = words();
    if (w.size() < 4) return;
    bool made = false;
    const uint32_t i = policies_.At(w[1], &made);
    DiscoveredPolicy& p = policies_[i];
    if (made) p.terms.emplace();
    DiscoveredPolicyTerm& t = addItem(*p.terms);
    if (4 + w[3].size() > t.name.capacity()) t.name.reserve(4 + w[3].size());
    t.name.append("seq-", 4).append(w[3]);
    setText(t.action, Is(w[2], "deny") ? "reject" : "accept");
    term_ = {i, p.terms->size() - 1};
  }

  DiscoveredPolicyTerm& term() { return (*policies_[term_.policy].terms)[term_.index]; }

  void routeMapMatch() {
    const Words& w = words();
    if (w.size() < 3) return;
    DiscoveredPolicyTerm& t = term();
    if ((Is(w[1], "ip") || Is(w[1], "ipv6")) && Is(w[2], "address") && w.size() >= 5 && Is(w[3], "prefix-list")) {
      put(t.match, "prefix_list", w[4]);
    } else if (Is(w[1], "as-path")) {
      put(t.match, "as_path", w[2]);
    } else if (Is(w[1], "community")) {
      put(t.match, "community", w[2]);
    } else if (Is(w[1], "large-community")) {
      put(t.match, "large_community", w[2]);
    }
  }

  // The words from `from` on, a last "additive" left out.
  nlohmann::json wordsAfter(size_t from) {
    const Words& w = words();
    size_t to = w.size();
    if (to - from >= 2 && Is(w[to - 1], "additive")) --to;
    nlohmann::json list(nlohmann::json::value_t::array);
    auto& items = list.get_ref<nlohmann::json::array_t&>();
    items.reserve(to - from);
    for (size_t i = from; i < to; ++i) items.emplace_back(w[i]);
    return list;
  }

  void routeMapSet() {
    const Words& w = words();
    if (w.size() < 3) return;
    DiscoveredPolicyTerm& t = term();
    if (Is(w[1], "metric")) {
      put(t.set, "med", WordInt(w[2]));
    } else if (Is(w[1], "as-path") && w.size() >= 4 && Is(w[2], "prepend")) {
      put(t.set, "as_path_prepend", static_cast<int64_t>(w.size() - 3));
    } else if (Is(w[1], "comm-list") && w.size() >= 4 && Is(w[3], "delete")) {
      put(t.set, "community_delete", w[2]);
    } else if (Is(w[1], "community")) {
      put(t.set, "community_add", wordsAfter(2));
    } else if (Is(w[1], "large-community")) {
      put(t.set, "large_community_add", wordsAfter(2));
    } else if (Is(w[1], "local-preference")) {
      put(t.set, "local_preference", WordInt(w[2]));
    }
  }

  const char* line_data_ = nullptr;
  size_t line_size_ = 0;
  Words words_;
  bool split_ = false;

  bool inside_bgp_ = false;
  std::string_view family_;
  Reserved<DiscoveredNeighbor> neighbors_;
  SlotIndex peers_;  // the first neighbour of each peer address
  NameIndex<DiscoveredPeerGroup> groups_;

  NameIndex<DiscoveredCommunity, Reserved<DiscoveredCommunity>> communities_;
  NameIndex<DiscoveredPrefixList, Reserved<DiscoveredPrefixList>> prefix_lists_;
  NameIndex<DiscoveredASPathFilter, Reserved<DiscoveredASPathFilter>> as_paths_;

  NameIndex<DiscoveredPolicy, Reserved<DiscoveredPolicy>> policies_;
  struct TermAt {
    uint32_t policy;
    size_t index;
  } term_{kNone, 0};

  NameIndex<DiscoveredInterface, Reserved<DiscoveredInterface>> ifaces_;
  uint32_t iface_ = kNone;
};

}  // namespace

bool isIP(std::string_view name) {
  for (char c : name) {
    if (c == '.' || c == ':') return true;
  }
  return false;
}

PulledLists ReadPulledFrr(std::string_view config) {
  Pass pass(config);
  ForEachLineBlocks(config, [&](std::string_view line) { pass.Line(line); });
  return pass.Take();
}

std::pair<std::vector<DiscoveredNeighbor>, std::vector<DiscoveredPeerGroup>> parseBGP(std::string_view config) {
  PulledLists p = ReadPulledFrr(config);
  return {std::move(p.neighbors), std::move(p.peer_groups)};
}
std::vector<DiscoveredCommunity> parseCommunityLists(std::string_view config) { return ReadPulledFrr(config).communities; }
std::vector<DiscoveredPrefixList> parsePrefixLists(std::string_view config) { return ReadPulledFrr(config).prefix_lists; }
std::vector<DiscoveredASPathFilter> parseASPathLists(std::string_view config) {
  return ReadPulledFrr(config).as_path_filters;
}
std::vector<DiscoveredPolicy> parseRouteMaps(std::string_view config) { return ReadPulledFrr(config).policies; }
std::vector<DiscoveredInterface> parseInterfaces(std::string_view config) { return ReadPulledFrr(config).interfaces; }

}  // namespace tarnwick::drivers::frr
