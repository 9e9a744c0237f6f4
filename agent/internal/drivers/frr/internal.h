// Line and word helpers of the FRR readers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/frr/readers.h"

namespace tarnwick::drivers::frr::detail {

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

using base::IntOrZero;

// Without white space (as isspace takes it in the C locale) at either end.
inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The first word of an already trimmed line.
inline std::string_view FirstWord(std::string_view trimmed) {
  size_t i = 0;
  while (i < trimmed.size() && !IsBlank(trimmed[i])) ++i;
  return trimmed.substr(0, i);
}

// fn(line) for each line of `text` as textread::Lines cuts them: each ends at "\n", a "\r" before
// it dropped; a last line without "\n" is one; a final "\n" adds no empty line.
template <class Fn>
inline void ForEachLine(std::string_view text, Fn&& fn) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin; p < end;) {
    const char* eol = static_cast<const char*>(__builtin_memchr(p, '\n', static_cast<size_t>(end - p)));
    if (eol == nullptr) eol = end;
    std::string_view line(p, static_cast<size_t>(eol - p));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    p = eol + 1;
  }
}

// Whether `s` begins with the literal `lit` (a comparison of known length, made inline).
template <size_t N>
inline bool StartsWith(std::string_view s, const char (&lit)[N]) {
  return s.size() >= N - 1 && __builtin_memcmp(s.data(), lit, N - 1) == 0;
}

inline bool Indented(std::string_view raw) { return !raw.empty() && (raw.front() == ' ' || raw.front() == '\t'); }

// Groups of one match on one line: [0] the whole match, [1..] the groups ("" when not taking
// part). Views into the line.
using Groups = std::array<std::string_view, 5>;

// An expression matched at the start of `line` (one line, without its "\n").
bool MatchExpression(const re2::RE2& re, std::string_view line, Groups& g);
// The match of pattern `id`'s expression, groups and all, read by hand (by the expression itself
// when the line holds bytes outside ASCII).
bool MatchPattern(FrrPatternID id, std::string_view line, Groups& g);
// The same for a line known to be ASCII.
bool MatchASCII(FrrPatternID id, std::string_view line, Groups& g);

}  // namespace tarnwick::drivers::frr::detail
