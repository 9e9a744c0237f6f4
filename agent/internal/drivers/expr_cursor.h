// A cursor over one line for matchers written by hand in place of an RE2 expression. Each step
// reads what the piece of the expression named beside it reads on ASCII text: "\s" is space, tab,
// "\n", "\f" and "\r" (not "\v"), "\S" every other byte. A matcher built from these steps agrees
// with its expression only on ASCII lines; lines with other bytes go to the expression.
//
//   drivers::ExprCursor a{line};
//   std::string_view name;
//   if (a.Lit("set policy route-map ") && a.Run(name)) use(name, a.Upto());
//
// Header-only, no state beyond the view and the position. ForEachLine cuts a text into lines for
// such readers without an iterator object; ForEachLineBlocks cuts the same lines finding the line
// breaks sixteen bytes at a time, and RunEnd finds where a run of non-blanks ends the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tarnwick::drivers {

// RE2's "\s".
inline bool IsExprSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
inline bool IsExprDigit(char c) { return c >= '0' && c <= '9'; }
// RE2's "\w" on ASCII: [0-9A-Za-z_].
inline bool IsExprWord(char c) {
  return IsExprDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

inline bool IsExprHex(char c) { return IsExprDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether a run of "[\w.:]" bytes is one of the neighbour address forms
// "\d[\w.:]*|[0-9a-fA-F:]+:[\w.:]*": a digit first, or hex digits and colons with a colon after
// the first byte.
inline bool IsPeerAddressRun(std::string_view run) {
  if (run.empty()) return false;
  if (IsExprDigit(run[0])) return true;
  if (!IsExprHex(run[0]) && run[0] != ':') return false;
  for (size_t i = 1; i < run.size() && (IsExprHex(run[i]) || run[i] == ':'); ++i) {
    if (run[i] == ':') return true;
  }
  return false;
}

// Whether every byte of `s` is ASCII (below 0x80), eight bytes at a time.
inline bool IsASCII(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    __builtin_memcpy(&w, p, 8);
    high |= w;
  }
  for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ull) == 0;
}

// Whether `c` stands in `s`: sixteen bytes at a time (the last sixteen overlapping the ones
// before) with no call, for lines of a few dozen bytes where a call to find it costs more.
inline bool HasByte(std::string_view s, char c) {
  const char* const p = s.data();
  const size_t n = s.size();
#ifdef __SSE2__
  if (n >= 16) {
    const __m128i b = _mm_set1_epi8(c);
    __m128i hit = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), b));
    }
    if (i < n) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)), b));
    return _mm_movemask_epi8(hit) != 0;
  }
#endif
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == c) return true;
  }
  return false;
}

// Whether the N - 1 bytes at `p` are those of the literal `lit`: eight bytes at a time as whole
// words (the last word overlapping the one before), so no call and no loop over bytes. `p` must
// have N - 1 readable bytes.
template <size_t N>
[[gnu::always_inline]] inline bool SameBytes(const char* p, const char (&lit)[N]) {
  constexpr size_t n = N - 1;
  if constexpr (n < 8) {
    return __builtin_memcmp(p, lit, n) == 0;
  } else {
    uint64_t diff = 0;
    for (size_t i = 0; i + 8 <= n; i += 8) {
      uint64_t a, b;
      __builtin_memcpy(&a, p + i, 8);
      __builtin_memcpy(&b, lit + i, 8);
      diff |= a ^ b;
    }
    if constexpr (n % 8 != 0) {
      uint64_t a, b;
      __builtin_memcpy(&a, p + n - 8, 8);
      __builtin_memcpy(&b, lit + n - 8, 8);
      diff |= a ^ b;
    }
    return diff == 0;
  }
}

// Whether `s` begins with the literal `lit` (a comparison of known length, made inline).
template <size_t N>
inline bool StartsWith(std::string_view s, const char (&lit)[N]) {
  return s.size() >= N - 1 && SameBytes(s.data(), lit);
}

// Whether `s` is the literal `lit`.
template <size_t N>
inline bool Is(std::string_view s, const char (&lit)[N]) {
  return s.size() == N - 1 && SameBytes(s.data(), lit);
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

// fn(i) for each i at which `text` holds a "\n", in order, the breaks found sixteen bytes at a
// time: most configuration lines are short, and a call to find each one costs more than the line.
template <class Fn>
inline void ForEachLineBreak(std::string_view text, Fn&& fn) {
  const char* const begin = text.data();
  const size_t n = text.size();
  size_t i = 0;
#ifdef __SSE2__
  const __m128i nl = _mm_set1_epi8('\n');
  auto breaks = [&](size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin + at));
    return uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)))};
  };
  // Sixty-four bytes a step, about one line of a configuration, then sixteen.
  for (; i + 64 <= n; i += 64) {
    uint64_t m = breaks(i) | breaks(i + 16) << 16 | breaks(i + 32) << 32 | breaks(i + 48) << 48;
    for (; m != 0; m &= m - 1) fn(i + static_cast<size_t>(__builtin_ctzll(m)));
  }
  for (; i + 16 <= n; i += 16) {
    for (uint64_t m = breaks(i); m != 0; m &= m - 1) fn(i + static_cast<size_t>(__builtin_ctzll(m)));
  }
#endif
  for (; i < n; ++i) {
    if (begin[i] == '\n') fn(i);
  }
}

// fn(line) for each line of `text` as ForEachLine cuts them (each ends at "\n", a "\r"
// before it dropped; a last line without "\n" is one; a final "\n" adds no empty line), the line
// breaks found by ForEachLineBreak.
template <class Fn>
inline void ForEachLineBlocks(std::string_view text, Fn&& fn) {
  const char* const begin = text.data();
  const size_t n = text.size();
  size_t start = 0;
  auto line = [&](size_t eol) {
    std::string_view l(begin + start, eol - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    start = eol + 1;
    fn(l);
  };
  ForEachLineBreak(text, line);
  if (start < n) line(n);
}

// Whether `c` is a blank or `stop`: one test for the bytes above the blanks, which most are.
inline bool StopsRun(char c, char stop) { return c == stop || (static_cast<unsigned char>(c) <= ' ' && IsExprSpace(c)); }

#ifdef __SSE2__
// Bit i set where byte i of the sixteen at `p` is an expression blank (" \t\n\f\r", not "\v") or
// `stop`.
inline uint32_t RunStops(const char* p, char stop) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('\t'));
  const __m128i low = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\v')),
                                       _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(4)), d));
  const __m128i hit = _mm_or_si128(_mm_or_si128(low, _mm_cmpeq_epi8(v, _mm_set1_epi8(' '))),
                                   _mm_cmpeq_epi8(v, _mm_set1_epi8(stop)));
  return static_cast<uint32_t>(_mm_movemask_epi8(hit));
}
#endif

// The end of the run from `at` of bytes of `s` that StopsRun(c, stop) lets through:
// sixteen bytes a step on a line of sixteen or more (its last bytes read with the sixteen that
// end it), byte by byte on a shorter one.
[[gnu::always_inline]] inline size_t RunEnd(std::string_view s, size_t at, char stop) {
  const char* const p = s.data();
  const size_t n = s.size();
#ifdef __SSE2__
  if (n >= 16) {
    for (; at + 16 <= n; at += 16) {
      if (const uint32_t m = RunStops(p + at, stop); m != 0) return at + static_cast<size_t>(__builtin_ctz(m));
    }
    if (at >= n) return n;
    const uint32_t m = RunStops(p + n - 16, stop) >> (at + 16 - n);
    return m != 0 ? at + static_cast<size_t>(__builtin_ctz(m)) : n;
  }
#endif
  while (at < n && !StopsRun(p[at], stop)) ++at;
  return at;
}

struct ExprCursor {
  std::string_view s;
  size_t p = 0;

  bool end() const { return p >= s.size(); }
  template <size_t N>
  bool Peek(const char (&lit)[N]) const {
    return s.size() - p >= N - 1 && SameBytes(s.data() + p, lit);
  }
  // Takes `lit` when the text continues with it.
  template <size_t N>
  bool Lit(const char (&lit)[N]) {
    if (!Peek(lit)) return false;
    p += N - 1;
    return true;
  }
  // "c?": takes one `c` when it stands here.
  bool Opt(char c) {
    if (p >= s.size() || s[p] != c) return false;
    ++p;
    return true;
  }
  // "\s*"
  void SkipS() {
    while (p < s.size() && IsExprSpace(s[p])) ++p;
  }
  // "\s*$"
  bool SpacesToEnd() {
    SkipS();
    return end();
  }
  // "(\S+)": the run of non-blanks from here.
  bool Run(std::string_view& out) { return RunBefore(' ', out); }
  // "([^X\s]+)": the run of bytes that are neither blanks nor `stop` (a blank stops it anyway).
  bool RunBefore(char stop, std::string_view& out) {
    const size_t b = p;
    p = RunEnd(s, b, stop);
    out = std::string_view(s.data() + b, p - b);
    return p > b;
  }
  // "(\d+)"
  bool Digits(std::string_view& out) {
    const size_t b = p;
    while (p < s.size() && IsExprDigit(s[p])) ++p;
    out = std::string_view(s.data() + b, p - b);
    return p > b;
  }
  // "lit\b" for a `lit` that ends in a word character: takes it when no word character follows.
  template <size_t N>
  bool WordEnd(const char (&lit)[N]) {
    if (!Peek(lit) || (p + N - 1 < s.size() && IsExprWord(s[p + N - 1]))) return false;
    p += N - 1;
    return true;
  }
  // The line up to the cursor: the whole match of an expression anchored at the start.
  std::string_view Upto() const { return std::string_view(s.data(), p); }
};

}  // namespace tarnwick::drivers
