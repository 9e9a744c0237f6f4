// The lines of a Junos configuration in set format, split into words without copying:
//
//   ForEachSetLine(text, [&](const SetLine& l) {
//     if (l[0] == "routing-instances" && l[2] == "instance-type" && l[3] == "vrf") names.push_back(l[1]);
//   });
//
// Only lines that begin "set " are delivered; the words are those after "set", split at blanks
// (a carriage return counts as one), with a double-quoted string ("uplink to core-1", backslash
// escapes inside) kept as one word, quotes included. Junos writes the brackets of a value list as
// words of their own ("members [ 65000:1 65000:2 ]"): ForEachListItem reads such a list.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tarnwick::drivers::junos {

class SetLine {
 public:
  static constexpr size_t kMaxWords = 32;

  // The word at `i`, empty past the end.
  std::string_view operator[](size_t i) const { return i < n_ ? words_[i] : std::string_view(); }
  size_t size() const { return n_; }
  // The whole line (without its line feed).
  std::string_view text() const { return text_; }

  // Calls fn(item) for each item of the bracketed list that opens at word `i` ("[" a b "]"), or
  // for word `i` itself when it is a single value. Returns false (calling nothing) when there is
  // no word `i`, or when the list is not closed on the line and `need_close` is set.
  template <class Fn>
  bool ForEachListItem(size_t i, Fn&& fn, bool need_close = false) const;

  // Splits `line` (one line, no line feed); false when it is not a set line.
  bool Parse(std::string_view line);

 private:
  std::string_view text_;
  std::array<std::string_view, kMaxWords> words_{};
  size_t n_ = 0;
};

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A word character of a set line: neither blank nor a double quote.
inline bool isPlain(char c) { return static_cast<unsigned char>(c) > ' ' && c != '"'; }

// The next word of `s` from `*pos` (blanks skipped), empty at the end; `*pos` moves past it.
inline std::string_view nextWord(std::string_view s, size_t* pos) {
  size_t i = *pos;
  while (i < s.size() && isBlank(s[i])) ++i;
  if (i >= s.size()) {
    *pos = i;
    return {};
  }
  size_t j = i;
  if (s[i] == '"') {
    for (j = i + 1; j < s.size() && s[j] != '"'; ++j) {
      if (s[j] == '\\') ++j;
    }
    j = j < s.size() ? j + 1 : s.size();
  } else {
    const char* p = s.data() + j;
    const char* e = s.data() + s.size();
    while (p < e && isPlain(*p)) ++p;
    // Control characters other than blanks, and quotes inside a word, stay part of it.
    while (p < e && !isBlank(*p)) ++p;
    j = static_cast<size_t>(p - s.data());
  }
  *pos = j;
  return s.substr(i, j - i);
}

inline bool SetLine::Parse(std::string_view line) {
  n_ = 0;
  if (!line.starts_with("set ")) return false;
  text_ = line;
  size_t pos = 4;
  while (n_ < kMaxWords) {
    std::string_view w = nextWord(line, &pos);
    if (w.empty()) break;
    words_[n_++] = w;
  }
  return true;
}

template <class Fn>
bool SetLine::ForEachListItem(size_t i, Fn&& fn, bool need_close) const {
  std::string_view first = (*this)[i];
  if (first.empty()) return false;
  if (first != "[") {
    fn(first);
    return true;
  }
  // The list may hold more words than the line keeps: read on in the line's text.
  size_t pos = static_cast<size_t>(first.data() - text_.data()) + 1;
  if (need_close) {
    size_t probe = pos;
    for (std::string_view w = nextWord(text_, &probe); w != "]"; w = nextWord(text_, &probe)) {
      if (w.empty()) return false;
    }
  }
  for (std::string_view w = nextWord(text_, &pos); !w.empty() && w != "]"; w = nextWord(text_, &pos)) fn(w);
  return true;
}

// Calls fn(line) for each set line of `text`, in order.
template <class Fn>
void ForEachSetLine(std::string_view text, Fn&& fn) {
  SetLine line;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    if (line.Parse(text.substr(pos, eol - pos))) fn(static_cast<const SetLine&>(line));
    pos = eol + 1;
  }
}

// `s` without surrounding double quotes and apostrophes.
inline std::string_view unquoted(std::string_view s) {
  auto quote = [](char c) { return c == '\'' || c == '"'; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace tarnwick::drivers::junos
