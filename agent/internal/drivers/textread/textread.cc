/*
 * Cuts text into lines and words, matches the lines against small word patterns, and gathers the
 * names found into sorted or duplicate-free collections. A Table parses its patterns once in Add;
 * Run then passes each line to RunLine, which narrows the patterns by first and second word and
 * calls the handler of each one that matches, in the order added. Words, captures and parent lines
 * are views into the caller's text, which must outlive them. The collectors are filled through
 * their Add methods and emptied by Take. The two block walkers instead call back with each line
 * and the stack of headers around it.
 */
#include "agent/internal/drivers/textread/textread.h"

#include <algorithm>
#include <stdexcept>

namespace tarnwick::drivers::textread {
namespace {

// The end of the word starting at `i` (not a blank) in `s`.
size_t wordEnd(std::string_view s, size_t i) {
  // A quote counts only at the word's start, and its closing quote ends the word even with no
  // blank after it: "a"b is cut into "a" and b.
  if (s[i] == '"') {
    for (size_t j = i + 1; j < s.size(); ++j) {
      if (s[j] == '\\') {
        // Steps over the escaped character, so \" doesn't close the word. A backslash at the very
        // end moves j past the size, which ends the loop.
        ++j;
      } else if (s[j] == '"') {
        return j + 1;
      }
    }
    // An unclosed quote takes the rest of the line.
    return s.size();
  }
  size_t j = i;
  while (j < s.size() && !IsBlank(s[j])) ++j;
  return j;
}

size_t skipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

// Takes the next word off `rest`; false at its end.
bool takeWord(std::string_view& rest, std::string_view& word) {
  size_t i = skipBlanks(rest, 0);
  // Leaves `rest` untouched, so after a failed call it still begins right behind the last word
  // taken. The list readers measure their span from that position.
  if (i >= rest.size()) return false;
  size_t j = wordEnd(rest, i);
  word = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return true;
}

// Takes the next value off `rest`: a word, or a whole "[ ... ]" list.
bool takeValue(std::string_view& rest, std::string_view& value) {
  std::string_view first;
  if (!takeWord(rest, first)) return false;
  // A list opens with any word that starts with "[", unless the same word closes it, as "[a]"
  // does. From "[ 1 2 ] x" the value is "[ 1 2 ]" and " x" remains.
  if (first.front() != '[' || first.back() == ']') {
    value = first;
    return true;
  }
  std::string_view w;
  while (takeWord(rest, w)) {
    if (w.back() == ']') break;
  }
  const char* start = first.data();
  // Both pointers lie in the same text, so the span keeps the blanks between the items. Without a
  // closing "]" it ends at the line's last word.
  value = std::string_view(start, static_cast<size_t>(rest.data() - start));
  return true;
}

// Empty pieces are kept: "a||b" gives "a", "" and "b".
std::vector<std::string> splitBar(std::string_view s) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t bar = s.find('|', pos);
    out.emplace_back(s.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos));
    if (bar == std::string_view::npos) return out;
    pos = bar + 1;
  }
}

}  // namespace

std::vector<uint32_t> ByteOrder(std::span<const std::string_view> keys) {
  std::vector<uint64_t> heads(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) heads[i] = ByteHead(keys[i]);
  return ByteOrder(keys, heads);
}

// Sorts by head, ties by index. Large inputs go through stable counting passes, lowest byte first,
// which keep ties in input order; items must therefore arrive in index order for both paths to
// agree.
void SortByHead(std::vector<HeadItem>& items) {
  const size_t n = items.size();
  if (n < 64) {
    std::sort(items.begin(), items.end(),
              [](const HeadItem& a, const HeadItem& b) { return a.head != b.head ? a.head < b.head : a.index < b.index; });
    return;
  }
  // One walk counts all eight bytes. The counts don't depend on the order of the items, so they
  // stay valid after earlier passes have moved them.
  std::array<std::array<uint32_t, 256>, 8> count{};
  for (const HeadItem& it : items) {
    for (int d = 0; d < 8; ++d) ++count[d][(it.head >> (8 * d)) & 0xff];
  }
  std::vector<HeadItem> out(n);
  for (int d = 0; d < 8; ++d) {
    std::array<uint32_t, 256>& at = count[d];
    if (at[(items[0].head >> (8 * d)) & 0xff] == n) continue;  // all heads alike in this byte
    uint32_t sum = 0;
    // Turns counts into start positions: 2, 0, 3 becomes 0, 2, 2.
    for (uint32_t& c : at) sum += std::exchange(c, sum);
    for (const HeadItem& it : items) out[at[(it.head >> (8 * d)) & 0xff]++] = it;
    // Swapped after each pass that ran, so the result is in `items` however many were skipped.
    items.swap(out);
  }
}

std::vector<uint32_t> ByteOrder(std::span<const std::string_view> keys, std::span<const uint64_t> heads) {
  // Sorted on the heads, the rest compared only where those are equal: most names differ early.
  const size_t n = keys.size();
  // `heads` needs one entry per key, and a smaller head must mean a smaller key in byte order,
  // because unequal heads decide without a look at the keys.
  std::vector<HeadItem> items(n);
  for (uint32_t i = 0; i < n; ++i) items[i] = {heads[i], i};
  SortByHead(items);
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && items[j].head == items[i].head) ++j;
    if (j - i > 1) {
      std::sort(items.begin() + static_cast<ptrdiff_t>(i), items.begin() + static_cast<ptrdiff_t>(j),
                [&](const HeadItem& a, const HeadItem& b) {
                  // Equal heads don't prove equal keys, so whole keys are compared; true
                  // duplicates fall back to their index, which keeps the result deterministic.
                  const int c = keys[a.index].compare(keys[b.index]);
                  return c != 0 ? c < 0 : a.index < b.index;
                });
    }
    i = j;
  }
  std::vector<uint32_t> order(n);
  // Holds positions, not ranks: keys "b", "a" give 1, 0.
  for (size_t i = 0; i < n; ++i) order[i] = items[i].index;
  return order;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool CutLine(std::string_view text, size_t& pos, size_t& next, std::string_view& out) {
  // Never returns false, so the caller must stop by itself; `pos` may be at most text.size(),
  // beyond which substr throws. `next` is one past the size when the last line has no "\n".
  size_t eol = text.find('\n', pos);
  if (eol == std::string_view::npos) eol = text.size();
  out = text.substr(pos, eol - pos);
  if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
  next = eol + 1;
  return true;
}

bool CutWord(std::string_view text, size_t& pos, size_t& next, std::string_view& out) {
  // Moves the caller's `pos` to the word's start, or to the end of the text when no word is left.
  pos = skipBlanks(text, pos);
  if (pos >= text.size()) return false;
  next = wordEnd(text, pos);
  out = text.substr(pos, next - pos);
  return true;
}

Fields::Fields(std::string_view line) : line_(line) {
  // The words as CutWord cuts them, in one walk over the line.
  const char* p = line.data();
  const char* const e = p + line.size();
  // Words beyond kMax are not stored. The quote rules must stay the same as in wordEnd, or Fields
  // and CutWord would cut a line differently.
  while (n_ < kMax) {
    while (p < e && IsBlank(*p)) ++p;
    if (p >= e) break;
    const char* start = p;
    if (*p == '"') {
      for (++p; p < e && *p != '"'; ++p) {
        // The bound keeps a final backslash from moving `p` beyond the end.
        if (*p == '\\' && p + 1 < e) ++p;
      }
      p = p < e ? p + 1 : e;
    } else {
      while (p < e && !IsBlank(*p)) ++p;
    }
    words_[n_++] = std::string_view(start, static_cast<size_t>(p - start));
  }
}

std::string_view Fields::Value(size_t i) const {
  std::string_view first = (*this)[i];
  // Unlike takeValue, only a lone "[" opens a list here; "[a" is returned as it stands.
  if (first != "[") return first;
  // Reads on in the line itself rather than in the stored words, so a list may run past kMax
  // words.
  std::string_view rest = line_.substr(static_cast<size_t>(first.data() - line_.data()) + 1);
  std::string_view w;
  while (takeWord(rest, w)) {
    if (w == "]") break;
  }
  return std::string_view(first.data(), static_cast<size_t>(rest.data() - first.data()));
}

std::string_view FirstWord(std::string_view line) {
  std::string_view w;
  return takeWord(line, w) ? w : std::string_view();
}

std::string_view Unquote(std::string_view word) {
  // The length check keeps a single quote character from counting as both ends. Escapes inside
  // stay as written.
  if (word.size() >= 2 && word.front() == '"' && word.back() == '"') return word.substr(1, word.size() - 2);
  return word;
}

// ---- Pattern -----------------------------------------------------------------------------

Pattern::Pattern(std::string_view spec) {
  // Pattern words: "*" captures a value, "**" the rest of the line, "<a|b>" one of the choices;
  // "a|b" matches a choice without capturing, and other words match literally. "(name *)?" is an
  // optional group, whose brackets may also stand apart as words. Capture slots count from left to
  // right, including those in groups, so a slot keeps its number when a group is absent. A
  // malformed pattern throws std::invalid_argument.
  int slots = 0;
  int groups = 0;
  int group = -1;
  std::string_view rest = spec;
  std::string_view w;
  while (takeWord(rest, w)) {
    if (w.front() == '(') {
      if (group >= 0) throw std::invalid_argument("nested optional group in pattern");
      group = groups++;
      w.remove_prefix(1);
      if (w.empty()) continue;
    }
    bool closes = false;
    if (w.ends_with(")?")) {
      if (group < 0) throw std::invalid_argument("unopened optional group in pattern");
      w.remove_suffix(2);
      closes = true;
    }
    if (!w.empty()) {
      Elem e{};
      e.group = group;
      if (w == "*") {
        e.kind = Elem::kValue;
        e.capture = true;
      } else if (w == "**") {
        e.kind = Elem::kRest;
        e.capture = true;
      } else if (w.size() > 2 && w.front() == '<' && w.back() == '>') {
        e.kind = Elem::kOneOf;
        e.words = splitBar(w.substr(1, w.size() - 2));
        e.capture = true;
      } else if (w.find('|') != std::string_view::npos) {
        e.kind = Elem::kOneOf;
        e.words = splitBar(w);
      } else {
        e.kind = Elem::kLiteral;
        e.words.emplace_back(w);
      }
      if (e.capture) {
        // Matching writes captures by slot without a check of its own, so the limit is enforced
        // here.
        if (slots >= static_cast<int>(Match::kMaxCaptures)) throw std::invalid_argument("too many captures in pattern");
        e.slot = slots++;
      }
      // Checked when a further element arrives; a group may therefore hold "**" if nothing
      // follows.
      if (!elems_.empty() && elems_.back().kind == Elem::kRest) throw std::invalid_argument("\"**\" must come last");
      elems_.push_back(std::move(e));
    }
    if (closes) group = -1;
  }
  if (group >= 0) throw std::invalid_argument("unclosed optional group in pattern");
  // first_word() reads the front element unchecked and depends on this.
  if (elems_.empty()) throw std::invalid_argument("empty pattern");
}

std::string_view Pattern::first_word() const {
  // Empty means that no single word is certain to begin a matching line, as with a choice, a
  // capture or an optional group; Table then tries the pattern on each line.
  const Elem& e = elems_.front();
  return e.kind == Elem::kLiteral && e.group < 0 ? std::string_view(e.words.front()) : std::string_view();
}

std::string_view Pattern::second_word() const {
  // The second word is certain only behind a fixed first one. In "a (b)? c" it may be b or c, so
  // the result is empty.
  if (first_word().empty() || elems_.size() < 2) return {};
  const Elem& e = elems_[1];
  return e.kind == Elem::kLiteral && e.group < 0 ? std::string_view(e.words.front()) : std::string_view();
}

bool Pattern::matchFrom(size_t e, std::string_view rest, Match& m) const {
  // Succeeds once the elements are used up, even with words left in `rest`: the pattern "a b" also
  // matches the line "a b c".
  while (e < elems_.size()) {
    const Elem& el = elems_[e];
    // True at a group's first element.
    if (el.group >= 0 && (e == 0 || elems_[e - 1].group != el.group)) {
      // An optional group: with it, else without it (its captures left empty).
      size_t end = e;
      while (end < elems_.size() && elems_[end].group == el.group) ++end;
      // Tried on copies, so that a failed attempt leaves neither captures nor consumed words
      // behind. For "a (b)? b" on "a b" the group takes b, the last element then fails, and the
      // second attempt without the group matches.
      Match with = m;
      std::string_view after = rest;
      if (matchGroup(e, end, after, with) && matchFrom(end, after, with)) {
        m = with;
        return true;
      }
      e = end;
      continue;
    }
    if (!matchOne(el, rest, m)) return false;
    ++e;
  }
  return true;
}

bool Pattern::matchGroup(size_t from, size_t to, std::string_view& rest, Match& m) const {
  // Advances the caller's `rest`, from which matchFrom goes on behind the group.
  for (size_t e = from; e < to; ++e) {
    if (!matchOne(elems_[e], rest, m)) return false;
  }
  return true;
}

bool Pattern::matchOne(const Elem& el, std::string_view& rest, Match& m) const {
  // May consume a word even when it fails, so callers give up or go back to an earlier copy of
  // `rest`. Words are compared with their quotes still on.
  std::string_view w;
  switch (el.kind) {
    case Elem::kRest: {
      std::string_view r = Trim(rest);
      // "**" needs at least one word.
      if (r.empty()) return false;
      m.captures[static_cast<size_t>(el.slot)] = r;
      rest = {};
      return true;
    }
    case Elem::kValue:
      if (!takeValue(rest, w)) return false;
      m.captures[static_cast<size_t>(el.slot)] = w;
      return true;
    case Elem::kLiteral:
      return takeWord(rest, w) && w == el.words.front();
    case Elem::kOneOf:
      if (!takeWord(rest, w) || std::find(el.words.begin(), el.words.end(), w) == el.words.end()) return false;
      if (el.capture) m.captures[static_cast<size_t>(el.slot)] = w;
      return true;
  }
  return false;
}

bool Pattern::MatchLine(std::string_view line, Match& m) const {
  // Clears captures of an earlier line or pattern, which lets RunLine reuse one Match.
  m = Match{};
  m.line = line;
  return matchFrom(0, line, m);
}

// ---- Table -------------------------------------------------------------------------------

void Table::Add(std::string_view pattern, Handler fn) {
  entries_.push_back(Entry{Pattern(pattern), std::move(fn)});
  // Rebuilt on every Add: the views point into the entries, which may have moved.
  by_first_.clear();
  any_first_.clear();
  for (size_t i = 0; i < entries_.size(); ++i) {
    std::string_view first = entries_[i].pattern.first_word();
    if (first.empty()) {
      any_first_.push_back(i);
    } else {
      by_first_[first].push_back(i);
    }
  }
}

void Table::RunLine(std::string_view line) const {
  std::string_view rest = line;
  std::string_view first, second;
  if (!takeWord(rest, first)) return;
  // A one-word line leaves `second` empty, which rules out patterns with a fixed second word.
  takeWord(rest, second);
  auto it = by_first_.find(first);
  if (it == by_first_.end() && any_first_.empty()) return;
  Match m;
  // In the order added: merge the two index lists.
  static const std::vector<size_t> kNone;
  const std::vector<size_t>& a = it == by_first_.end() ? kNone : it->second;
  size_t i = 0, j = 0;
  while (i < a.size() || j < any_first_.size()) {
    // Takes the smaller index of two ascending lists: 0, 3 and 1 run as 0, 1, 3.
    size_t k = j >= any_first_.size() || (i < a.size() && a[i] < any_first_[j]) ? a[i++] : any_first_[j++];
    const Pattern& p = entries_[k].pattern;
    // Most lines differ from most patterns in their second word already.
    if (std::string_view want = p.second_word(); !want.empty() && want != second) continue;
    // Doesn't stop at the first match; one line may reach several handlers.
    if (p.MatchLine(line, m)) entries_[k].fn(m);
  }
}

void Table::Run(std::string_view text) const {
  for (std::string_view line : Lines(text)) RunLine(line);
}

// ---- collectors --------------------------------------------------------------------------

void Members::Add(std::string_view name, std::string_view member) {
  if (member.empty()) return;
  AddOwned(name, std::string(member));
}

void Members::AddOwned(std::string_view name, std::string member) {
  // Nothing is opened for an empty member, so a name without members comes from Open.
  if (name.empty() || member.empty()) return;
  entries_[entryOf(name)].Add(std::move(member));
}

void MemberList::Add(std::string member) {
  // Short lists are searched directly. Once kIndexFrom members are held, a set of copies takes
  // over the search, while members_ keeps the order of first arrival.
  if (seen_) {
    if (!seen_->insert(member).second) return;
  } else {
    for (const std::string& m : members_) {
      if (m == member) return;
    }
    if (members_.size() >= kIndexFrom) {
      seen_ = std::make_unique<std::unordered_set<std::string>>(members_.begin(), members_.end());
      // The new member joins the set here because it reaches members_ only below.
      seen_->insert(member);
    }
  }
  members_.push_back(std::move(member));
}

size_t Members::entryOf(std::string_view name) {
  auto [index, is_new] = names_.Insert(name);
  // Keeps entries_ in step with names_: the index of a name is also the index of its list.
  if (is_new) entries_.emplace_back();
  return index;
}

void Members::Open(std::string_view name) {
  if (!name.empty()) (void)entryOf(name);
}

MemberMap Members::Take() {
  // Inserted in key order, each at the end: no search of the tree.
  MemberMap out;
  for (uint32_t i : ByteOrder(names_.keys())) {
    out.emplace_hint(out.end(), std::string(names_.keys()[i]), entries_[i].Take());
  }
  entries_ = std::vector<MemberList>();  // frees the entries, not only their contents
  // Reset together with entries_, or later names would get indexes without a list.
  names_ = {};
  return out;
}

std::vector<std::string> DistinctSorted::Take() {
  std::vector<std::string> out;
  out.reserve(names_.keys().size());
  for (uint32_t i : ByteOrder(names_.keys())) out.emplace_back(names_.keys()[i]);
  names_ = {};
  return out;
}

bool FirstSeen::AddOwned(std::string name) {
  if (name.empty()) return false;
  // Kept first, so that the set holds a view of the kept text; dropped again when not new.
  owned_.push_back(std::move(name));
  // The set views the string inside owned_, so owned_ must not relocate its elements as it grows.
  if (names_.Insert(owned_.back()).second) return true;
  owned_.pop_back();
  return false;
}

std::vector<std::string> FirstSeen::Take() && {
  // The kept names are in owned_ in the order they were first seen, each the text its key views.
  std::vector<std::string> out;
  out.reserve(names_.keys().size());
  auto owned = owned_.begin();
  for (std::string_view k : names_.keys()) {
    // Equal addresses tell a kept name from one that views the caller's text. Both sequences are
    // in first-seen order, so one step forward per hit is enough, and kept names are moved instead
    // of copied.
    if (owned != owned_.end() && k.data() == owned->data()) {
      out.push_back(std::move(*owned++));
    } else {
      out.emplace_back(k);
    }
  }
  // The views go before the strings they point into.
  names_ = {};
  owned_ = {};
  return out;
}

// ---- blocks ------------------------------------------------------------------------------

void WalkIndented(std::string_view text,
                  const std::function<void(std::span<const std::string_view>, std::string_view)>& fn) {
  struct Open {
    size_t indent;
    std::string_view line;
  };
  std::vector<Open> open;
  std::vector<std::string_view> parents;
  for (std::string_view raw : Lines(text)) {
    size_t indent = skipBlanks(raw, 0);
    // Skipped before the indent is compared, so a "!" or "#" line at column 0 doesn't close the
    // open blocks.
    if (indent >= raw.size() || raw[indent] == '!' || raw[indent] == '#') continue;
    std::string_view line = Trim(raw);
    // A line closes blocks at its own indent or deeper. Indents 0, 1, 0 give the second line one
    // parent and the third none.
    while (!open.empty() && open.back().indent >= indent) {
      open.pop_back();
      parents.pop_back();
    }
    // Called before the push, so a line isn't its own parent. The span is good only during the
    // call, since the vector changes afterwards.
    fn(std::span<const std::string_view>(parents), line);
    open.push_back({indent, line});
    parents.push_back(line);
  }
}

void WalkBraces(std::string_view text,
                const std::function<void(std::span<const std::string_view>, std::string_view)>& fn) {
  std::vector<std::string_view> parents;
  for (std::string_view raw : Lines(text)) {
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#' || line.starts_with("/*")) continue;
    if (line.front() == '}') {
      // A "}" line closes one level, and the rest of that line is ignored; a surplus "}" does
      // nothing.
      if (!parents.empty()) parents.pop_back();
      continue;
    }
    if (line.back() == '{') {
      // The header is reported and stacked without its brace: "system {" becomes "system".
      std::string_view header = Trim(line.substr(0, line.size() - 1));
      fn(std::span<const std::string_view>(parents), header);
      parents.push_back(header);
      continue;
    }
    if (line.back() == ';') line = Trim(line.substr(0, line.size() - 1));
    fn(std::span<const std::string_view>(parents), line);
  }
}

}  // namespace tarnwick::drivers::textread
