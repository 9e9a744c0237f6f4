// Readers of router configuration text: lines and words as views, bracketed value lists, a table
// of word patterns dispatched on a line's first word, collectors of members and of distinct
// names, and walks over indented ("router bgp 1" / " neighbor ...") and braced ("interfaces {")
// blocks. Everything works on views into the caller's text (which must outlive them), in one
// pass, without regular expressions or copies of the text.
//
//   for (std::string_view line : textread::Lines(text)) ...           // "\r\n" or "\n" ends a line
//   for (std::string_view w : textread::Words(line)) ...              // "a \"b c\" d": a, "b c", d
//
//   textread::Table t;
//   textread::Members members;
//   t.Add("set policy-options community * members *", [&](const textread::Match& m) {
//     textread::ForEachListed(m[2], [&](std::string_view v) { members.Add(m[1], v); });
//   });
//   t.Add("set (routing-instances *)? routing-options static route * next-hop *", ...);
//   t.Run(set_text);
//   MemberMap got = members.Take();
//
//   textread::WalkIndented(frr_text, [&](std::span<const std::string_view> parents, std::string_view line) {
//     if (!parents.empty() && parents[0].starts_with("router bgp ") && line.starts_with("neighbor ")) ...
//   });
//
// Patterns are words separated by blanks: a literal word; "a|b" (one of them); "<a|b>" (one of
// them, captured); "*" (one value, captured: a word, or a whole "[ ... ]" list); "**" (the rest
// of the line, captured, last only); "(...)?" (an optional run of the above, not nested; its
// captures are empty when it is absent). A quoted word ("\"a b\"") is one value, quotes kept;
// Unquote drops them.
#pragma once

#include <array>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <unordered_set>
#include <vector>

#include "agent/internal/drivers/observed.h"

namespace tarnwick::drivers::textread {

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Without blanks (space, tab, "\r") at either end.
std::string_view Trim(std::string_view s);

// Cuts the view at `pos` of `text` into `out` and sets `next` past it; false at the end.
bool CutLine(std::string_view text, size_t& pos, size_t& next, std::string_view& out);
bool CutWord(std::string_view text, size_t& pos, size_t& next, std::string_view& out);

// The views a cutter takes from a text, in order, as a range.
template <bool (*Cut)(std::string_view, size_t&, size_t&, std::string_view&)>
class Cuts {
 public:
  explicit Cuts(std::string_view text) : text_(text) {}
  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(std::string_view text, size_t pos) : text_(text), pos_(pos) { load(); }
    std::string_view operator*() const { return cur_; }
    iterator& operator++() {
      pos_ = next_;
      load();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(const iterator& o) const { return pos_ == o.pos_; }
    // The text from this view to the end.
    std::string_view rest() const { return text_.substr(pos_); }

   private:
    void load() {
      if (pos_ >= text_.size() || !Cut(text_, pos_, next_, cur_)) pos_ = text_.size();
    }
    std::string_view text_{};
    size_t pos_ = 0;
    size_t next_ = 0;
    std::string_view cur_{};
  };
  iterator begin() const { return iterator(text_, 0); }
  iterator end() const { return iterator(text_, text_.size()); }

 private:
  std::string_view text_;
};

// The lines of a text: each ends at "\n", a "\r" before it dropped; a last line without "\n" is
// one; a final "\n" adds no empty line.
using Lines = Cuts<CutLine>;

// The words of a line: runs of non-blanks; a word starting with '"' runs to the next unescaped
// '"' (quotes kept).
using Words = Cuts<CutWord>;

// The words of one line as views, indexed; "" past the last one. Only the first kMax words are
// indexed; Value reads a list on to its end.
class Fields {
 public:
  static constexpr size_t kMax = 32;
  explicit Fields(std::string_view line);
  std::string_view operator[](size_t i) const { return i < n_ ? words_[i] : std::string_view(); }
  size_t size() const { return n_; }
  std::string_view line() const { return line_; }
  // The value that starts at word `i`: that word, or when it opens a list ("[") the whole
  // "[ ... ]" up to the word that closes it (to the line's end when none does), as
  // ForEachListed takes it; "" past the last word.
  std::string_view Value(size_t i) const;

 private:
  std::string_view line_;
  std::array<std::string_view, kMax> words_{};
  size_t n_ = 0;
};

// The first word of `line` ("" for a blank line).
std::string_view FirstWord(std::string_view line);

// Without the surrounding double quotes when `word` has them.
std::string_view Unquote(std::string_view word);

// Calls fn(value) for each value of a captured value: every word inside a "[ a b c ]" list, or
// the value itself (when not empty).
template <class Fn>
void ForEachListed(std::string_view value, Fn&& fn) {
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
    for (std::string_view w : Words(value.substr(1, value.size() - 2))) fn(w);
    return;
  }
  if (!value.empty()) fn(value);
}

// One match of a pattern: the line and its captures, in pattern order.
struct Match {
  static constexpr size_t kMaxCaptures = 8;
  std::string_view line;
  std::array<std::string_view, kMaxCaptures> captures{};
  std::string_view operator[](size_t i) const { return captures[i - 1]; }  // from 1, as groups
};

// One compiled pattern (see the header comment).
class Pattern {
 public:
  // Throws std::invalid_argument for a malformed pattern (a programming error).
  explicit Pattern(std::string_view spec);
  bool MatchLine(std::string_view line, Match& m) const;
  // The pattern's first (second) word when it is a literal outside a group, else "".
  std::string_view first_word() const;
  std::string_view second_word() const;

 private:
  struct Elem {
    enum Kind { kLiteral, kOneOf, kValue, kRest } kind;
    std::vector<std::string> words;  // literal or alternatives
    bool capture = false;
    int slot = -1;
    int group = -1;  // optional group index, -1 outside
  };
  bool matchFrom(size_t e, std::string_view rest, Match& m) const;
  bool matchGroup(size_t from, size_t to, std::string_view& rest, Match& m) const;
  bool matchOne(const Elem& el, std::string_view& rest, Match& m) const;
  std::vector<Elem> elems_;
};

// Patterns dispatched on each line's first word; every pattern that matches a line is called,
// in the order added.
class Table {
 public:
  using Handler = std::function<void(const Match&)>;
  void Add(std::string_view pattern, Handler fn);
  // Runs the table over every line of `text`.
  void Run(std::string_view text) const;
  // Runs it over one line.
  void RunLine(std::string_view line) const;

 private:
  struct Entry {
    Pattern pattern;
    Handler fn;
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::string_view, std::vector<size_t>> by_first_;  // keys are in entries_' patterns
  std::vector<size_t> any_first_;                                       // patterns not starting with a literal
};

// Whether the n bytes at p and q are the same, for sizeof(W) <= n <= 2 * sizeof(W): their first and
// last W-sized words (which overlap when n is short of twice the size).
template <class W>
inline bool SameEnds(const char* p, const char* q, size_t n) {
  W x1, y1, x2, y2;
  std::memcpy(&x1, p, sizeof(W));
  std::memcpy(&y1, q, sizeof(W));
  std::memcpy(&x2, p + n - sizeof(W), sizeof(W));
  std::memcpy(&y2, q + n - sizeof(W), sizeof(W));
  return ((x1 ^ y1) | (x2 ^ y2)) == 0;
}

// Whether two views hold the same bytes: up to sixteen bytes (most names) as whole words inline,
// longer ones by memcmp.
[[gnu::always_inline]] inline bool SameView(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char *p = a.data(), *q = b.data();
  if (n > 16) return std::memcmp(p, q, n) == 0;
  if (n >= 8) return SameEnds<uint64_t>(p, q, n);
  if (n >= 4) return SameEnds<uint32_t>(p, q, n);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}
// Keys of a table compared: views by SameView, anything else by its ==.
template <class K>
bool SameKey(const K& a, const K& b) {
  return a == b;
}
inline bool SameKey(std::string_view a, std::string_view b) { return SameView(a, b); }

// A hash of one or more views (words are short: eight bytes at a time, a multiply-and-shift mix).
struct HashViews {
  static uint64_t Mix(uint64_t h) {
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    return h ^ (h >> 32);
  }
  [[gnu::always_inline]] static uint64_t One(uint64_t h, std::string_view v) {
    const char* p = v.data();
    size_t n = v.size();
    h ^= n * 0x9e3779b97f4a7c15ull;
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      h = Mix(h ^ w);
    }
    if (n > 0) {
      // The last n bytes as one word: read with the view's last eight bytes where it has them
      // (no call to copy them); a shorter view as its first and last four bytes (overlapping),
      // or below four as its first, middle and last byte: with its size mixed in, each view
      // gives its own word.
      uint64_t w = 0;
      if (v.size() >= 8) {
        std::memcpy(&w, v.data() + v.size() - 8, 8);
        w >>= 8 * (8 - n);
      } else if (n >= 4) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        w = lo | static_cast<uint64_t>(hi) << 32;
      } else {
        w = static_cast<unsigned char>(p[0]) | static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
            static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
      }
      h = Mix(h ^ w);
    }
    return h;
  }
  template <class... V>
  [[gnu::always_inline]] static size_t Of(V... v) {
    uint64_t h = 0x243f6a8885a308d3ull;
    ((h = One(h, v)), ...);
    return static_cast<size_t>(Mix(h));
  }
  size_t operator()(std::string_view v) const { return Of(v); }
  size_t operator()(const std::pair<std::string_view, std::string_view>& p) const { return Of(p.first, p.second); }
};

// An open-addressing table of 32-bit indexes with the hashes of their keys, for tables whose keys
// stay where they are (in a vector of keys, or in the items themselves): no node per key, so a pass
// over a large configuration stays in cache. Kept at most half full; growing moves the slots by
// the hashes they keep, so no key is read again (a table never grows past 2^32 slots).
class IndexSlots {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Slot {
    uint32_t index = kNone;
    uint32_t hash = 0;
  };

  // Room for `n` indexes without growing.
  void Reserve(size_t n) {
    while ((n + 1) * 2 > slots_.size()) grow();
  }
  // The slot of the index with hash `h` that is_key(index) accepts, else the empty slot where it
  // goes. The table must have room (Reserve).
  template <class IsKey>
  Slot& Probe(uint32_t h, IsKey&& is_key) {
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.index == kNone || (s.hash == h && is_key(s.index))) return s;
    }
  }
  // The index with hash `h` that is_key(index) accepts, or kNone.
  template <class IsKey>
  uint32_t Find(uint32_t h, IsKey&& is_key) const {
    if (slots_.empty()) return kNone;
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.index == kNone || (s.hash == h && is_key(s.index))) return s.index;
    }
  }

 private:
  void grow() {
    std::vector<Slot> slots(std::max<size_t>(16, slots_.size() * 2));
    mask_ = slots.size() - 1;
    for (const Slot& s : slots_) {
      if (s.index == kNone) continue;
      size_t i = s.hash & mask_;
      while (slots[i].index != kNone) i = (i + 1) & mask_;
      slots[i] = s;
    }
    slots_ = std::move(slots);
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// The distinct keys met so far, in first-seen order, with their indexes: IndexSlots over one
// vector of keys. The key met last is checked first: router texts write an object's lines together.
template <class Key, class Hash = HashViews>
class Distinct {
 public:
  static constexpr uint32_t kNone = IndexSlots::kNone;

  // Adds `k`: its index among the distinct keys, and whether it is new.
  std::pair<uint32_t, bool> Insert(const Key& k) {
    if (last_ != kNone && SameKey(keys_[last_], k)) return {last_, false};
    slots_.Reserve(keys_.size());
    const auto h = static_cast<uint32_t>(Hash{}(k));
    IndexSlots::Slot& s = slots_.Probe(h, [&](uint32_t i) { return SameKey(keys_[i], k); });
    const bool made = s.index == kNone;
    if (made) {
      s = {static_cast<uint32_t>(keys_.size()), h};
      keys_.push_back(k);
    }
    last_ = s.index;
    return {s.index, made};
  }
  // The index of `k`, or kNone.
  uint32_t Find(const Key& k) const {
    return slots_.Find(static_cast<uint32_t>(Hash{}(k)), [&](uint32_t i) { return SameKey(keys_[i], k); });
  }
  // The distinct keys, in first-seen order (index order).
  const std::vector<Key>& keys() const { return keys_; }

 private:
  IndexSlots slots_;
  std::vector<Key> keys_;
  uint32_t last_ = kNone;
};

// The indexes of `keys` in the order of their bytes (as std::string compares them); equal keys
// keep their order.
std::vector<uint32_t> ByteOrder(std::span<const std::string_view> keys);
// Eight bytes of `key` from `at` as one number, the first byte highest and zeros past the end:
// keys that share their bytes before `at` and whose numbers differ are in the order of their
// numbers.
inline uint64_t ByteHeadAt(std::string_view key, size_t at) {
  uint64_t w;
  if (at + 8 <= key.size()) {
    std::memcpy(&w, key.data() + at, 8);
    return __builtin_bswap64(w);
  }
  if (at >= key.size()) return 0;
  if (key.size() >= 8) {
    // The last eight bytes, shifted past those before `at`.
    std::memcpy(&w, key.data() + key.size() - 8, 8);
    return __builtin_bswap64(w) << (8 * (at + 8 - key.size()));
  }
  if (const size_t n = key.size() - at; n >= 4) {
    // Four bytes from `at` and the last four (overlapping), each in its place.
    uint32_t first, last;
    std::memcpy(&first, key.data() + at, 4);
    std::memcpy(&last, key.data() + key.size() - 4, 4);
    return uint64_t{__builtin_bswap32(first)} << 32 | uint64_t{__builtin_bswap32(last)} << (8 * (8 - n));
  }
  uint64_t h = 0;
  for (size_t b = 0; b < 8; ++b) h = h << 8 | (at + b < key.size() ? static_cast<unsigned char>(key[at + b]) : 0u);
  return h;
}
// The head of a whole key: its first eight bytes.
inline uint64_t ByteHead(std::string_view key) { return ByteHeadAt(key, 0); }
// An index with the head of its key.
struct HeadItem {
  uint64_t head;
  uint32_t index;
};
// `items` by head, equal heads by index: a stable radix sort on the bytes in which the heads
// differ (no compare to mispredict), a compare sort for a few items.
void SortByHead(std::vector<HeadItem>& items);
// The same with each key's ByteHead taken already (heads[i] of keys[i]), as a collector can while
// the key's bytes are in the cache: the keys themselves are read only where heads are equal.
std::vector<uint32_t> ByteOrder(std::span<const std::string_view> keys, std::span<const uint64_t> heads);

// The members of one list: distinct, in first-seen order.
class MemberList {
 public:
  // Adds `member` when the list does not hold it yet.
  void Add(std::string member);
  bool empty() const { return members_.empty(); }
  std::vector<std::string> Take() { return std::move(members_); }

 private:
  // Short lists are searched in place; a set is built once a list grows past kIndexFrom.
  static constexpr size_t kIndexFrom = 16;
  std::vector<std::string> members_;
  // Made once the list is long enough that a scan of it costs more.
  std::unique_ptr<std::unordered_set<std::string>> seen_;
};

// Name -> members, names and members in first-seen order, members distinct per name; empty
// names and members are skipped. Views must stay valid until Take.
class Members {
 public:
  void Add(std::string_view name, std::string_view member);
  // Adds a member that the caller made (a canonical form).
  void AddOwned(std::string_view name, std::string member);
  // Makes `name` a key even when no member follows (an empty list in the result).
  void Open(std::string_view name);
  MemberMap Take();

 private:
  // The entry of `name`, made when new.
  size_t entryOf(std::string_view name);

  Distinct<std::string_view> names_;
  std::vector<MemberList> entries_;  // by the name's index
};

// Distinct non-empty names, taken sorted by bytes.
class DistinctSorted {
 public:
  void Add(std::string_view name) {
    if (!name.empty()) names_.Insert(name);
  }
  std::vector<std::string> Take();

 private:
  Distinct<std::string_view> names_;
};

// Distinct non-empty names in first-seen order. Add takes views that stay valid until Take;
// AddOwned takes a name the caller made (a formatted key).
class FirstSeen {
 public:
  void Add(std::string_view name) {
    if (!name.empty()) names_.Insert(name);
  }
  // True when the name was new.
  bool AddOwned(std::string name);
  std::vector<std::string> Take() const& { return {names_.keys().begin(), names_.keys().end()}; }
  // The same, moving the names the caller made instead of copying them; leaves the set empty.
  std::vector<std::string> Take() &&;

 private:
  Distinct<std::string_view> names_;
  std::deque<std::string> owned_;  // views into it stay valid as it grows
};

// Walks indented text: fn(parents, line) for every line that is not empty and not a comment
// (first non-blank "!" or "#"), `line` trimmed, `parents` the trimmed lines of the enclosing
// blocks, outermost first (each less indented than the next).
void WalkIndented(std::string_view text,
                  const std::function<void(std::span<const std::string_view>, std::string_view)>& fn);

// Walks braced text ("a {", "b;", "}"): fn(parents, line) for every statement line (trimmed,
// without a final ";"), `parents` the headers of the enclosing open blocks (without " {"),
// outermost first. Header lines are reported too, with their own parents. Lines starting with
// "#" or "/*" are skipped.
void WalkBraces(std::string_view text,
                const std::function<void(std::span<const std::string_view>, std::string_view)>& fn);

}  // namespace tarnwick::drivers::textread
