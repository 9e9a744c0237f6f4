// One RE2 match of a line-reading pattern, its whole match and groups handed back as views.
//
//   std::array<std::string_view, 5> g;
//   if (drivers::MatchGroups(re, line, g)) use(g[1]);   // anchored at the start of `line`
//
// Header-only: the readers that use it link RE2 themselves.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include <re2/re2.h>

namespace tarnwick::drivers {

// Matches `re` against `text` (from its start unless `anchor` says otherwise). On a match `g`
// holds the whole match at [0] and the groups after it, "" for a group that took no part, as
// views into `text`; groups past the array are not read. Without a match `g` is left as it was.
template <size_t N>
bool MatchGroups(const re2::RE2& re, std::string_view text, std::array<std::string_view, N>& g,
                 re2::RE2::Anchor anchor = re2::RE2::ANCHOR_START) {
  re2::StringPiece sub[N];
  const int n = std::min(static_cast<int>(N), re.NumberOfCapturingGroups() + 1);
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), anchor, sub, n)) return false;
  g = {};
  for (int i = 0; i < n; ++i) {
    if (sub[i].data() != nullptr) g[static_cast<size_t>(i)] = std::string_view(sub[i].data(), sub[i].size());
  }
  return true;
}

}  // namespace tarnwick::drivers
