// Line and word helpers of the FRR readers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "agent/internal/base/text.h"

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

// The first word of an already trimmed line.
inline std::string_view FirstWord(std::string_view trimmed) {
  size_t i = 0;
  while (i < trimmed.size() && !IsBlank(trimmed[i])) ++i;
  return trimmed.substr(0, i);
}

inline bool Indented(std::string_view raw) { return !raw.empty() && (raw.front() == ' ' || raw.front() == '\t'); }

}  // namespace tarnwick::drivers::frr::detail
