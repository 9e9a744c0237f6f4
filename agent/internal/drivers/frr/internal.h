// Line and word helpers of the FRR readers.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/expr_cursor.h"
#include "agent/internal/drivers/frr/readers.h"

namespace tarnwick::drivers::frr::detail {

// White space as isspace takes it in the C locale, looked up by byte.
struct BlankTable {
  bool blank[256] = {};
  constexpr BlankTable() {
    for (char c : {' ', '\t', '\r', '\n', '\v', '\f'}) blank[static_cast<unsigned char>(c)] = true;
  }
};
inline constexpr BlankTable kBlanks{};
inline bool IsBlank(char c) { return kBlanks.blank[static_cast<unsigned char>(c)]; }

#ifdef __SSE2__
// Bit i set where byte i of the sixteen at `p` is not blank (a space or "\t\n\v\f\r", 9 to 13).
inline uint32_t WordBytes(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('\t'));
  const __m128i blank =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(4)), d));
  return ~static_cast<uint32_t>(_mm_movemask_epi8(blank)) & 0xFFFFu;
}
#endif

#ifdef __SSE2__
// Bit k set where byte at + k of the line `base`, `n` bytes long (sixteen at least), is not blank,
// for the up to 64 bytes from `at`; the bits past the line's end are clear. The last bytes are
// read with the sixteen that end the line.
[[gnu::always_inline]] inline uint64_t WordBytes64(const char* base, size_t n, size_t at) {
  uint64_t m = 0;
  size_t k = 0;
  for (; k < 64 && at + k + 16 <= n; k += 16) m |= uint64_t{WordBytes(base + at + k)} << k;
  if (k < 64 && at + k < n) m |= uint64_t{WordBytes(base + n - 16) >> (16 - (n - at - k))} << k;
  return m;
}
#endif

// The pieces of `line` between runs of white space, each handed to out.emplace_back(data, size)
// in order. A line of sixteen bytes or more is classified 64 bytes at a time, the word boundaries
// read off the bit masks; a shorter line one byte at a time.
template <class Out>
inline void SplitWordsTo(std::string_view line, Out& out) {
  const char* const base = line.data();
  const size_t n = line.size();
#ifdef __SSE2__
  if (n >= 16) {
    size_t start = 0;
    bool in_word = false;
    for (size_t i = 0; i < n; i += 64) {
      const uint64_t word = WordBytes64(base, n, i);
      const uint64_t before = (word << 1) | (in_word ? 1u : 0u);
      uint64_t starts = word & ~before;
      // A word that reaches the end of a shorter last block ends at the clear bit after it.
      uint64_t ends = ~word & before;
      // Starts and ends alternate: a word open from the block before ends first, then each
      // start is followed by its end unless the word runs on into the next block.
      if (in_word && ends != 0) {
        out.emplace_back(base + start, i + static_cast<size_t>(__builtin_ctzll(ends)) - start);
        ends &= ends - 1;
      }
      for (; starts != 0; starts &= starts - 1) {
        start = i + static_cast<size_t>(__builtin_ctzll(starts));
        if (ends == 0) break;
        out.emplace_back(base + start, i + static_cast<size_t>(__builtin_ctzll(ends)) - start);
        ends &= ends - 1;
      }
      in_word = (word >> 63) != 0;
    }
    // A word that fills the last of whole 64-byte blocks.
    if (in_word) out.emplace_back(base + start, n - start);
    return;
  }
#endif
  for (size_t i = 0; i < n;) {
    while (i < n && IsBlank(base[i])) ++i;
    size_t j = i;
    while (j < n && !IsBlank(base[j])) ++j;
    if (j > i) out.emplace_back(base + i, j - i);
    i = j;
  }
}

inline void SplitWords(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  SplitWordsTo(line, out);
}

// The words of one line, held in place up to kInline of them (a longer line's in a vector kept
// for the next one): cutting a line allocates nothing.
class LineWords {
 public:
  static constexpr size_t kInline = 48;

  LineWords() = default;
  LineWords(const LineWords&) = delete;
  LineWords& operator=(const LineWords&) = delete;

  void Split(std::string_view line) {
    n_ = 0;
#ifdef __SSE2__
    // Most lines are one block shorter than 64 bytes: each word's start pairs with the next end.
    if (const size_t n = line.size(); n >= 16 && n < 64) {
      const uint64_t word = WordBytes64(line.data(), n, 0);
      uint64_t starts = word & ~(word << 1), ends = ~word & (word << 1);
      size_t k = 0;
      for (; starts != 0; starts &= starts - 1, ends &= ends - 1) {
        const size_t from = static_cast<size_t>(__builtin_ctzll(starts));
        inline_[k++] = std::string_view(line.data() + from, static_cast<size_t>(__builtin_ctzll(ends)) - from);
      }
      n_ = k;
      data_ = inline_.data();
      return;
    }
#endif
    SplitWordsTo(line, *this);
    if (n_ <= kInline) {
      data_ = inline_.data();
      return;
    }
    SplitWords(line, spill_);
    data_ = spill_.data();
  }
  size_t size() const { return n_; }
  std::string_view operator[](size_t i) const { return data_[i]; }
  const std::string_view* begin() const { return data_; }
  const std::string_view* end() const { return data_ + n_; }

  // The splitter's output: counts every word, keeps the first kInline.
  void emplace_back(const char* p, size_t n) {
    if (n_ < kInline) inline_[n_] = std::string_view(p, n);
    ++n_;
  }

 private:
  std::array<std::string_view, kInline> inline_;
  std::vector<std::string_view> spill_;
  const std::string_view* data_ = inline_.data();
  size_t n_ = 0;
};

inline std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> w;
  SplitWords(line, w);
  return w;
}

using base::IntOrZero;

// IntOrZero of a word without blanks around it: plain decimal digits read here, anything else as
// IntOrZero reads it.
inline int64_t WordInt(std::string_view w) {
  if (w.empty() || w.size() > 18) return IntOrZero(w);
  int64_t v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return IntOrZero(w);
    v = v * 10 + (c - '0');
  }
  return v;
}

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
// MatchASCII into groups that are all empty: on a match the groups that take part are set (the
// others stay empty), without one `g` is left as it was; no copy of the groups is made.
bool MatchASCIIFresh(FrrPatternID id, std::string_view line, Groups& g);

}  // namespace tarnwick::drivers::frr::detail
