// The pulled-configuration parsers: one pass over the set lines, each line split once into its
// words (views into the text, or into one buffer of the line for a word that quotes stop and
// start inside) and handed to the parser of its leading words. Objects are kept in first-seen
// order behind one table each and put in name order once, at the end.
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/expr_cursor.h"
#include "agent/internal/drivers/textread/textread.h"
#include "agent/internal/drivers/vyos/internal.h"
#include "agent/internal/drivers/vyos/readers.h"

namespace tarnwick::drivers::vyos {
namespace {

using Words = std::span<const std::string_view>;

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

namespace detail {

namespace {

// One bit per byte of the up to 64 bytes at `p` that is a blank or a quote: sixteen bytes at a
// time where the processor compares vectors, else eight at a time in a word (exact per byte: no
// carry crosses from one byte into the next).
uint64_t blanksAndQuotes(const char* p, size_t n) {
#ifdef __SSE2__
  const __m128i blank = _mm_set1_epi8(' '), quote = _mm_set1_epi8('\'');
  auto bits = [&](__m128i v) {
    const int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, blank), _mm_cmpeq_epi8(v, quote)));
    return static_cast<uint64_t>(static_cast<uint32_t>(m));
  };
  uint64_t mask = 0;
  size_t k = 0;
  for (; k + 16 <= n; k += 16) mask |= bits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k))) << k;
  if (k < n && n >= 16) {
    // The last sixteen bytes, without the ones the blocks before have read.
    mask |= bits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16))) >> (16 - (n - k)) << k;
  } else if (k < n) {
    alignas(16) char tail[16] = {};
    __builtin_memcpy(tail, p + k, n - k);
    mask |= bits(_mm_load_si128(reinterpret_cast<const __m128i*>(tail))) << k;
  }
  return mask;
#else
  constexpr uint64_t kOnes = 0x0101010101010101ull, kLow7 = 0x7f7f7f7f7f7f7f7full;
  char chunk[64] = {};
  const char* src = p;
  if (n < 64) {
    __builtin_memcpy(chunk, p, n);
    src = chunk;
  }
  uint64_t mask = 0;
  for (size_t k = 0; k < (n + 7) / 8; ++k) {
    uint64_t w;
    __builtin_memcpy(&w, src + 8 * k, 8);
    const uint64_t b = w ^ (kOnes * ' '), q = w ^ (kOnes * '\'');
    // The high bit of each byte that is zero in b or in q.
    const uint64_t zb = ~(((b & kLow7) + kLow7) | b | kLow7);
    const uint64_t zq = ~(((q & kLow7) + kLow7) | q | kLow7);
    // Gathers the eight high bits into one byte, byte i to bit i.
    const uint64_t bits = (((zb | zq) >> 7) * 0x0102040810204080ull) >> 56;
    mask |= bits << (8 * k);
  }
  return mask;
#endif
}

}  // namespace

void SplitWords(std::string_view text, std::string& buffer, std::vector<std::string_view>& out) {
  out.clear();
  buffer.clear();
  if (buffer.capacity() < text.size()) buffer.reserve(text.size());  // never grows past this: views stay valid
  const char* const t = text.data();
  const size_t n = text.size();
  bool open = false;      // a word is being read
  bool buffered = false;  // ...and is being put together in `buffer`
  size_t begin = 0;       // its start in `text`, or in `buffer` when buffered
  size_t end = 0;         // the end of its single piece in `text`
  // Adds the piece [i, j) to the open word (opening it).
  auto piece = [&](size_t i, size_t j) {
    if (i == j) return;
    if (!open) {
      open = true;
      begin = i;
      end = j;
      return;
    }
    if (!buffered) {
      const size_t at = buffer.size();
      buffer.append(t + begin, end - begin);
      begin = at;
      buffered = true;
    }
    buffer.append(t + i, j - i);
  };
  auto close = [&] {
    if (!open) return;
    out.push_back(buffered ? std::string_view(buffer.data() + begin, buffer.size() - begin)
                           : std::string_view(t + begin, end - begin));
    open = buffered = false;
  };
  // Only blanks and quotes change anything: walk from one to the next. A quote opens or closes a
  // quoted piece; a blank outside quotes ends the word.
  bool quoted = false;
  size_t from = 0;  // the start of the current piece
  for (size_t base = 0; base < n; base += 64) {
    for (uint64_t m = blanksAndQuotes(t + base, std::min<size_t>(64, n - base)); m != 0; m &= m - 1) {
      const size_t at = base + static_cast<size_t>(__builtin_ctzll(m));
      if (t[at] == '\'') {
        piece(from, at);
        quoted = !quoted;
        from = at + 1;
      } else if (!quoted) {
        piece(from, at);
        close();
        from = at + 1;
      }
    }
  }
  piece(from, n);
  close();
}

}  // namespace detail

namespace {

// The decimal value of a word: unquoted, digits only, else 0.
int64_t decimal(std::string_view w) { return atoiVyOS(unquoteVyOS(w)); }

std::string joined(Words words) {
  std::string out;
  for (std::string_view w : words) {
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
  if (w.size() >= 3 && Is(w[0], "route-map")) {
    std::string_view dir = unquoteVyOS(w[1]);
    if (Is(dir, "import")) appendUnique(n.import_policies, unquoteVyOS(w[2]));
    if (Is(dir, "export")) appendUnique(n.export_policies, unquoteVyOS(w[2]));
  } else if (w.size() >= 2 && Is(w[0], "maximum-prefix")) {
    (Is(family, "ipv6") ? n.max_prefix_v6 : n.max_prefix_v4) = decimal(w[1]);
  }
}

void parseNeighborField(DiscoveredNeighbor& n, Words w) {
  if (w.empty()) return;
  const std::string_view f = w[0];
  if (Is(f, "passive")) {
    n.passive = true;
    return;
  }
  if (w.size() < 2) return;
  if (Is(f, "local-as")) {
    n.local_as = decimal(w[1]);
  } else if (Is(f, "password")) {
    n.auth_key_present = true;
  } else if (Is(f, "remote-as")) {
    n.peer_asn = decimal(w[1]);
  } else if (Is(f, "peer-group")) {
    n.group = unquoteVyOS(w[1]);
  } else if (Is(f, "description")) {
    n.description = joined(w.subspan(1));
  } else if (Is(f, "ebgp-multihop")) {
    n.multihop = decimal(w[1]);
  } else if (Is(f, "update-source")) {
    n.local_address = unquoteVyOS(w[1]);
  } else if (Is(f, "address-family")) {
    std::string family = familyWord(w[1]);
    appendUnique(n.address_families, family);
    if (w.size() > 2) parseNeighborAF(n, family, w.subspan(2));
  }
}

void parsePeerGroupField(DiscoveredPeerGroup& g, Words w) {
  if (w.size() < 2) return;
  if (Is(w[0], "remote-as")) {
    g.local_as = decimal(w[1]);
  } else if (Is(w[0], "address-family")) {
    appendUnique(g.address_families, familyWord(w[1]));
    if (w.size() >= 5 && Is(w[2], "route-map")) {
      std::string_view dir = unquoteVyOS(w[3]);
      if (Is(dir, "import")) appendUnique(g.import_policies, unquoteVyOS(w[4]));
      if (Is(dir, "export")) appendUnique(g.export_policies, unquoteVyOS(w[4]));
    }
  }
}

void parseRouteMapMatch(DiscoveredPolicyTerm& t, Words w) {
  if (w.size() >= 4 && Is(w[0], "ip") && Is(w[1], "address") && Is(w[2], "prefix-list")) {
    t.match["prefix_list"] = std::string(unquoteVyOS(w[3]));
  } else if (w.size() >= 4 && Is(w[0], "ipv6") && Is(w[1], "address") && Is(w[2], "prefix-list")) {
    t.match["prefix_list_v6"] = std::string(unquoteVyOS(w[3]));
  } else if (w.size() >= 2 && Is(w[0], "rpki")) {
    t.match["rpki"] = std::string(unquoteVyOS(w[1]));
  } else if (w.size() >= 2 && Is(w[0], "as-path")) {
    t.match["as_path"] = std::string(unquoteVyOS(w[1]));
  } else if (w.size() >= 3 && Is(w[0], "community") && Is(w[1], "community-list")) {
    t.match["community"] = std::string(unquoteVyOS(w[2]));
  } else if (w.size() >= 3 && Is(w[0], "large-community") && Is(w[1], "large-community-list")) {
    t.match["large_community"] = std::string(unquoteVyOS(w[2]));
  }
}

void appendToList(std::map<std::string, nlohmann::json>& m, const char* key, std::string_view v) {
  nlohmann::json& j = m[key];
  if (!j.is_array()) j = nlohmann::json::array();
  j.push_back(std::string(v));
}

void parseRouteMapSet(DiscoveredPolicyTerm& t, Words w) {
  if (w.size() >= 2 && Is(w[0], "metric")) {
    t.set["med"] = decimal(w[1]);
  } else if (w.size() >= 3 && Is(w[0], "as-path") && Is(w[1], "prepend")) {
    int64_t n = 0;
    for (std::string_view x : textread::Words(unquoteVyOS(w[2]))) {
      (void)x;
      ++n;
    }
    t.set["as_path_prepend"] = n;
  } else if (w.size() >= 3 && Is(w[0], "community") && Is(w[1], "add")) {
    appendToList(t.set, "community_add", unquoteVyOS(w[2]));
  } else if (w.size() >= 3 && Is(w[0], "community") && Is(w[1], "delete")) {
    t.set["community_delete"] = std::string(unquoteVyOS(w[2]));
  } else if (w.size() >= 3 && Is(w[0], "large-community") && Is(w[1], "add")) {
    appendToList(t.set, "large_community_add", unquoteVyOS(w[2]));
  } else if (w.size() >= 2 && Is(w[0], "local-preference")) {
    t.set["local_preference"] = decimal(w[1]);
  }
}

// Without white space (as isspace takes it) at either end.
std::string_view trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A list that holds its first N items in place and only allocates past them.
template <class T, size_t N>
class SmallList {
 public:
  T& push_back(T v) {
    T& slot = size_ < N ? first_[size_] : more_.emplace_back();
    slot = std::move(v);
    ++size_;
    return slot;
  }
  T& operator[](size_t i) { return i < N ? first_[i] : more_[i - N]; }
  const T& operator[](size_t i) const { return i < N ? first_[i] : more_[i - N]; }
  size_t size() const { return size_; }

 private:
  std::array<T, N> first_{};
  std::vector<T> more_;
  size_t size_ = 0;
};

// Objects of one kind by name: first-seen indexes behind one table, taken in name order.
template <class T>
class ByName {
 public:
  // The object of `name` (a view that stays valid until Take) and whether it is new.
  std::pair<T&, bool> Get(std::string_view name) {
    auto [index, fresh] = names_.Insert(name);
    if (fresh) {
      items_.emplace_back();
      heads_.push_back(textread::ByteHead(name));
    }
    return {items_[index], fresh};
  }
  T* Find(std::string_view name) {
    const uint32_t i = names_.Find(name);
    return i == decltype(names_)::kNone ? nullptr : &items_[i];
  }
  template <class Fn>
  void ForEach(Fn&& fn) {
    for (size_t i = 0; i < items_.size(); ++i) fn(items_[i]);
  }
  size_t size() const { return items_.size(); }
  template <class Fn>
  void TakeSorted(Fn&& fn) {
    for (uint32_t i : textread::ByteOrder(names_.keys(), heads_)) fn(items_[i]);
  }

 private:
  textread::Distinct<std::string_view> names_;
  std::vector<uint64_t> heads_;  // of the names, taken while they are in the cache
  Chunks<T, 32> items_;  // records are large: a chunk of them, never moved, per allocation
};

// The distinct rule numbers of one object, in first-seen order: searched in place while few,
// through a table once many.
class RuleIndex {
 public:
  static constexpr size_t kTableFrom = 16;
  std::pair<uint32_t, bool> Insert(std::string_view rule) {
    if (table_) {
      auto r = table_->Insert(rule);
      if (r.second) rules_.push_back(rule);
      return r;
    }
    for (uint32_t i = 0; i < rules_.size(); ++i) {
      if (textread::SameView(rules_[i], rule)) return {i, false};
    }
    rules_.push_back(rule);
    if (rules_.size() > kTableFrom) {
      table_ = std::make_unique<textread::Distinct<std::string_view>>();
      for (uint32_t i = 0; i < rules_.size(); ++i) table_->Insert(rules_[i]);
    }
    return {static_cast<uint32_t>(rules_.size() - 1), true};
  }

 private:
  SmallList<std::string_view, 2> rules_;
  std::unique_ptr<textread::Distinct<std::string_view>> table_;
};

struct PrefixRule {
  std::string_view prefix, ge, le;
};
struct PrefixListWork {
  DiscoveredPrefixList list;
  RuleIndex index;
  SmallList<PrefixRule, 2> rules;  // by rule index: in order of first mention
};
struct PolicyWork {
  DiscoveredPolicy policy;
  RuleIndex index;  // rule -> position in policy.terms
};

class Puller {
 public:
  explicit Puller(std::string_view text) : text_(text) {}

  void Line(std::string_view raw) {
    std::string_view t = trimmed(raw);
    if (!StartsWith(t, "set ")) return;
    std::string_view rest = t.substr(4);
    if (StartsWith(rest, "protocols bgp ")) {
      split(rest.substr(14));
      bgp();
    } else if (StartsWith(rest, "policy ")) {
      std::string_view p = rest.substr(7);
      if (StartsWith(p, "community-list ")) {
        split(p.substr(15));
        community("standard");
      } else if (StartsWith(p, "large-community-list ")) {
        split(p.substr(21));
        community("large");
      } else if (StartsWith(p, "prefix-list6 ")) {
        split(p.substr(13));
        prefixList("ipv6");
      } else if (StartsWith(p, "prefix-list ")) {
        split(p.substr(12));
        prefixList("ipv4");
      } else if (StartsWith(p, "as-path-list ")) {
        split(p.substr(13));
        asPath();
      } else if (StartsWith(p, "route-map ")) {
        split(p.substr(10));
        routeMap();
      }
    } else if (StartsWith(rest, "interfaces ")) {
      split(rest.substr(11));
      interface();
    }
  }

  PulledLists Take() {
    PulledLists out;
    neighbors_.ForEach([&](DiscoveredNeighbor& n) {
      if (n.group.empty()) return;
      if (DiscoveredPeerGroup* g = groups_.Find(n.group)) ++g->neighbor_count;
    });
    out.neighbors.reserve(neighbors_.size());
    neighbors_.TakeSorted([&](DiscoveredNeighbor& v) { out.neighbors.push_back(std::move(v)); });
    groups_.TakeSorted([&](DiscoveredPeerGroup& v) { out.peer_groups.push_back(std::move(v)); });
    out.communities.reserve(communities_.size());
    communities_.TakeSorted([&](DiscoveredCommunity& v) { out.communities.push_back(std::move(v)); });
    out.prefix_lists.reserve(prefix_lists_.size());
    prefix_lists_.TakeSorted([&](PrefixListWork& w) {
      std::vector<DiscoveredPrefixEntry>& entries = *w.list.entries;
      for (size_t i = 0; i < w.rules.size(); ++i) {
        const PrefixRule& r = w.rules[i];
        if (r.prefix.empty()) continue;
        bool dup = std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.prefix == r.prefix; });
        if (!dup) entries.push_back({std::string(r.prefix), decimal(r.ge), decimal(r.le)});
      }
      out.prefix_lists.push_back(std::move(w.list));
    });
    out.as_path_filters.reserve(as_paths_.size());
    as_paths_.TakeSorted([&](DiscoveredASPathFilter& v) { out.as_path_filters.push_back(std::move(v)); });
    out.policies.reserve(policies_.size());
    policies_.TakeSorted([&](PolicyWork& v) { out.policies.push_back(std::move(v.policy)); });
    out.interfaces.reserve(interfaces_.size());
    interfaces_.TakeSorted([&](DiscoveredInterface& v) { out.interfaces.push_back(std::move(v)); });
    return out;
  }

 private:
  void split(std::string_view rest) { detail::SplitWords(rest, buffer_, words_); }
  Words words() const { return words_; }

  // A view of `v` that stays valid to the end of the pass: views into the text are kept as
  // they are, a word put together in the line's buffer is copied once.
  std::string_view keep(std::string_view v) {
    if (v.data() >= text_.data() && v.data() + v.size() <= text_.data() + text_.size()) return v;
    return owned_.emplace_back(v);
  }

  void bgp() {
    Words w = words();
    if (w.size() >= 3 && Is(w[0], "neighbor")) {
      std::string_view name = unquoteVyOS(w[1]);
      if (isIP(name)) {
        auto [n, fresh] = neighbors_.Get(keep(name));
        if (fresh) n.peer_ip = name;
        parseNeighborField(n, w.subspan(2));
      } else {
        parsePeerGroupField(group(name), w.subspan(2));
      }
    } else if (w.size() >= 2 && Is(w[0], "peer-group")) {
      // VyOS 1.4 writes peer groups under their own node.
      parsePeerGroupField(group(unquoteVyOS(w[1])), w.subspan(2));
    }
  }
  DiscoveredPeerGroup& group(std::string_view name) {
    auto [g, fresh] = groups_.Get(keep(name));
    if (fresh) {
      g.name = name;
      g.type = "external";
    }
    return g;
  }

  void community(const char* type) {
    Words w = words();
    if (w.empty()) return;
    std::string_view name = unquoteVyOS(w[0]);
    auto [c, fresh] = communities_.Get(keep(name));
    if (fresh) c = {std::string(name), std::vector<std::string>{}, type};
    for (size_t i = 0; i + 1 < w.size(); ++i) {
      if (Is(w[i], "regex")) c.members->emplace_back(unquoteVyOS(w[i + 1]));
    }
  }

  // Bounds pair with the prefix of the same rule: VyOS writes a rule's leaves in alphabetical
  // order (action, ge, le, prefix), so ge and le come before the prefix they bound.
  void prefixList(const char* family) {
    Words w = words();
    if (w.empty()) return;
    std::string_view name = keep(unquoteVyOS(w[0]));
    auto [pl, fresh] = prefix_lists_.Get(name);
    if (fresh) pl.list = {std::string(name), family, std::vector<DiscoveredPrefixEntry>{}};
    if (w.size() < 3 || !Is(w[1], "rule")) return;
    auto [ri, rfresh] = pl.index.Insert(keep(unquoteVyOS(w[2])));
    if (rfresh) pl.rules.push_back({});
    PrefixRule& r = pl.rules[ri];
    for (size_t i = 3; i + 1 < w.size(); ++i) {
      if (Is(w[i], "prefix")) r.prefix = keep(unquoteVyOS(w[i + 1]));
      if (Is(w[i], "ge")) r.ge = keep(w[i + 1]);
      if (Is(w[i], "le")) r.le = keep(w[i + 1]);
    }
  }

  void asPath() {
    Words w = words();
    if (w.empty()) return;
    std::string_view name = unquoteVyOS(w[0]);
    auto [a, fresh] = as_paths_.Get(keep(name));
    if (fresh) a = {std::string(name), std::vector<DiscoveredASPathEntry>{}};
    for (size_t i = 0; i + 1 < w.size(); ++i) {
      if (Is(w[i], "regex")) a.entries->push_back({std::string(unquoteVyOS(w[i + 1]))});
    }
  }

  void routeMap() {
    Words w = words();
    if (w.size() < 3 || !Is(w[1], "rule")) return;
    std::string_view name = keep(unquoteVyOS(w[0]));
    std::string_view rule = keep(unquoteVyOS(w[2]));
    auto [p, fresh] = policies_.Get(name);
    if (fresh) p.policy = {std::string(name), std::vector<DiscoveredPolicyTerm>{}};
    std::vector<DiscoveredPolicyTerm>& terms = *p.policy.terms;
    auto [ti, tfresh] = p.index.Insert(rule);
    if (tfresh) terms.push_back({"rule-" + std::string(rule), {}, "", {}});
    DiscoveredPolicyTerm& term = terms[ti];
    if (w.size() < 4) return;
    const std::string_view what = w[3];
    if (Is(what, "set")) {
      parseRouteMapSet(term, w.subspan(4));
    } else if (Is(what, "match")) {
      parseRouteMapMatch(term, w.subspan(4));
    } else if (w.size() >= 5 && Is(what, "action")) {
      term.action = Is(unquoteVyOS(w[4]), "deny") ? "reject" : "accept";
    } else if (w.size() >= 5 && Is(what, "on-match")) {
      if (Is(unquoteVyOS(w[4]), "next")) term.action = "next-term";
    } else if (w.size() >= 5 && Is(what, "description")) {
      term.name = joined(w.subspan(4));
    }
  }

  void interface() {
    Words w = words();
    if (w.size() < 2) return;
    const std::string_view type = w[0];
    std::string_view name = unquoteVyOS(w[1]);
    std::string_view key = name;
    if (!(Is(type, "ethernet") || Is(type, "bonding") || Is(type, "dummy"))) {
      key_.assign(type).append(" ").append(name);
      key = key_;
    }
    DiscoveredInterface* i = interfaces_.Find(key);
    if (i == nullptr) {
      key = key.data() == name.data() ? keep(name) : owned_.emplace_back(key);
      i = &interfaces_.Get(key).first;
      i->name = key;
    }
    if (w.size() < 4) return;
    if (Is(w[2], "mtu")) {
      i->mtu = decimal(w[3]);
    } else if (Is(w[2], "address")) {
      std::string addr(unquoteVyOS(w[3]));
      (addr.find(':') != std::string::npos ? i->ipv6 : i->ipv4).push_back(std::move(addr));
    } else if (Is(w[2], "description")) {
      i->description = joined(w.subspan(3));
    }
  }

  std::string_view text_;
  std::vector<std::string_view> words_;
  std::string buffer_;  // the current line's words that quotes split
  std::string key_;
  std::deque<std::string> owned_;  // kept copies of such words (views into it stay valid)
  ByName<DiscoveredNeighbor> neighbors_;
  ByName<DiscoveredPeerGroup> groups_;
  ByName<DiscoveredCommunity> communities_;
  ByName<PrefixListWork> prefix_lists_;
  ByName<DiscoveredASPathFilter> as_paths_;
  ByName<PolicyWork> policies_;
  ByName<DiscoveredInterface> interfaces_;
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

PulledLists ReadPulledVyOS(std::string_view config) {
  Puller p(config);
  ForEachLineBlocks(config, [&](std::string_view line) { p.Line(line); });
  return p.Take();
}

}  // namespace tarnwick::drivers::vyos
