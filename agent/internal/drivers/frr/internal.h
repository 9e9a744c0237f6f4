// Line and word helpers of the FRR readers.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "agent/internal/base/text.h"

namespace tarnwick::drivers::frr::detail {

// Calls fn(line) for each piece of the text between line breaks (the last one also when empty,
// as a split would give it).
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  while (true) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) {
      fn(text.substr(pos));
      return;
    }
    fn(text.substr(pos, eol - pos));
    pos = eol + 1;
  }
}

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The pieces of `line` between runs of white space.
inline void SplitWords(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !IsBlank(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
}
inline std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> w;
  SplitWords(line, w);
  return w;
}

// The integer of a decimal text (optional sign), 0 when it is not one.
inline int64_t IntOrZero(std::string_view s) {
  s = base::TrimSpace(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return (ec == std::errc() && p == s.data() + s.size() && !s.empty()) ? v : 0;
}

// The first word of an already trimmed line.
inline std::string_view FirstWord(std::string_view trimmed) {
  size_t i = 0;
  while (i < trimmed.size() && !IsBlank(trimmed[i])) ++i;
  return trimmed.substr(0, i);
}

inline bool Indented(std::string_view raw) { return !raw.empty() && (raw.front() == ' ' || raw.front() == '\t'); }

}  // namespace tarnwick::drivers::frr::detail
