// Small text helpers shared by the IOS XE reader files.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/text.h"

namespace tarnwick::drivers::iosxe::detail {

inline std::string_view Trim(std::string_view s) { return base::TrimSpace(s); }

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// A line is indented when its first character is a blank or a tab.
inline bool Indented(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// The white-space separated fields of a text.
inline std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Calls fn(line) for every line of `text` split at "\n" only.
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    fn(text.substr(pos, eol - pos));
    if (eol == text.size()) break;
    pos = eol + 1;
  }
}

// A whole unsigned decimal integer.
inline bool ParseDecimal(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

inline int64_t IntOrZero(std::string_view s) {
  int64_t v = 0;
  std::string_view t = Trim(s);
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    auto [p, ec] = std::from_chars(t.data() + (t[0] == '+' ? 1 : 0), t.data() + t.size(), v);
    return ec == std::errc() && p == t.data() + t.size() ? v : 0;
  }
  return ParseDecimal(t, &v) ? v : 0;
}

inline bool Contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// The interface block a line of the running configuration stands in: "interface X" opens one,
// any other line that is not indented, blank or "!" ends it. Returns true for the "interface"
// line itself.
struct InterfaceBlock {
  std::string current;
  bool Step(std::string_view line) {
    if (line.starts_with("interface ")) {
      current = std::string(Trim(line.substr(10)));
      return true;
    }
    std::string_view t = Trim(line);
    if (!Indented(line) && !t.empty() && t != "!") current.clear();
    return false;
  }
};

}  // namespace tarnwick::drivers::iosxe::detail
