/*
 * Walks one reply text from front to back with a single position, handing out values as they are
 * reached, so a caller can take what it wants without a tree. Every value goes through peek(),
 * which drops white space and shows the next byte; begin() opens a container, nextMember() and
 * nextItem() step through it, and skip() reads past what nobody wants. The first syntax fault is
 * kept and moves the position to the end, which stops the loops above it. A wrong type is also
 * such a fault, unless a scope is set: then it only marks bits. finish() must come last, since
 * trailing data is noticed only there.
 */
#include "agent/internal/drivers/srlinux/json_read.h"

#include <cstring>

#include <fmt/format.h>

namespace tarnwick::drivers::srlinux {
namespace {

// Deeper nesting than any router reply; bounds the recursion of skip and copy.
constexpr int kMaxDepth = 512;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `s` is exactly one JSON number.
bool isNumberText(std::string_view s) {
  // Walks the grammar once and accepts only if nothing is left over: "-0.5e+3" passes, while "012"
  // stops after its leading zero with i = 1 of 3 and is refused.
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (isDigit(s[i])) {
    while (i < s.size() && isDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    if (++i >= s.size() || !isDigit(s[i])) return false;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    if (++i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isDigit(s[i])) return false;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  return i == s.size();
}

// The offset in [p, p+n) of the first quote, backslash or control character, or n; eight bytes
// at a time.
size_t stringStop(const char* p, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  // High bit set in each byte of the result exactly where the byte of x is zero.
  auto zeroBytes = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    // The copy avoids an unaligned or aliasing read, as p + i can be at any address.
    std::memcpy(&x, p + i, 8);
    // Below 0x20: (x - 0x20..) & ~x has the high bit (exact for bytes below 0x80, and bytes of
    // 0x80 and up have their own high bit masked by ~x).
    uint64_t hit = ((x - 0x20 * kOnes) & ~x & kHigh) | zeroBytes(x ^ (0x22 * kOnes)) | zeroBytes(x ^ (0x5C * kOnes));
    // Counting trailing zeros finds the first byte in memory because the word is loaded
    // little-endian. For ab"cdefg the quote is byte 2, its flag is bit 23, and 23 / 8 gives 2.
    if (hit != 0) {
      // The borrows of the subtractions run upward only, so the lowest flagged byte is exact.
      return i + static_cast<size_t>(__builtin_ctzll(hit) / 8);
    }
  }
  // The last bytes, fewer than eight, are tested singly, since another whole load would read
  // beyond n.
  for (; i < n; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
  }
  return n;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lead byte carries the top bits and each following byte six more: 0x20AC takes the three-byte
// branch and becomes E2 82 AC.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

}  // namespace

// Returns a view into `name`, so it lives no longer than that text. With several colons the last
// one counts: "a:b:c" gives "c".
std::string_view WithoutModule(std::string_view name) {
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

void Reader::fail(std::string why) {
  // Later faults are mostly consequences of the first, so they don't replace it. An empty reason
  // gets a text, because ok() is judged by err_ being empty.
  if (err_.empty()) err_ = why.empty() ? "invalid JSON" : std::move(why);
  pos_ = s_.size();
}

void Reader::wsSlow() {
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    // Only the four JSON white space characters are passed; another control character stays in
    // place and is refused by whoever reads next.
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
    ++pos_;
  }
}

bool Reader::begin(char open, std::string_view what, std::string_view kind) {
  char c = peek();
  // A misspelt null has already recorded its fault in literal() and falls through to the branch
  // below, where fail() keeps that first reason.
  if (c == 'n' && literal("null")) return false;
  if (c != open) {
    // Running out of input is a syntax fault even inside a scope, so it is tested before the scope
    // is.
    if (!ok() || pos_ >= s_.size()) {
      fail("unexpected end of JSON");
    } else if (scope_ != 0) {
      // The wrong-typed value must be read past before returning, so that the caller finds the
      // comma or closing bracket next.
      skip();
      failed_ |= scope_;
    } else {
      fail(fmt::format("{}: expected {}", what, kind));
    }
    return false;
  }
  ++pos_;
  // more() takes this level off again when it meets the closing bracket. Since skip() recurses
  // through here, the limit also bounds the call stack.
  if (++depth_ > kMaxDepth) fail("JSON nested too deeply");
  first_ = true;
  return ok();
}

bool Reader::beginObject(std::string_view what) { return begin('{', what, "an object"); }
bool Reader::beginArray(std::string_view what) { return begin('[', what, "a list"); }


bool Reader::nextMember(std::string_view& name) {
  if (!more('}', "expected , or } in object")) return false;
  char c = peek();
  std::string_view raw;
  bool escaped = false;
  if (c != '"' || !rawString(raw, escaped)) {
    fail("expected a member name");
    return false;
  }
  if (escaped) {
    // One buffer serves all nesting levels. A name with escapes is overwritten by the next such
    // name, even one inside its own value, so it has to be used before that value is read.
    key_buf_.clear();
    unescape(raw, key_buf_);
    raw = key_buf_;
  }
  if (peek() != ':') {
    fail("expected : after a member name");
    return false;
  }
  ++pos_;
  name = WithoutModule(raw);
  return ok();
}

bool Reader::rawString(std::string_view& raw, bool& escaped) {
  // At the opening quote.
  size_t start = ++pos_;
  escaped = false;
  const char* base = s_.data();
  while (pos_ < s_.size()) {
    pos_ += stringStop(base + pos_, s_.size() - pos_);
    if (pos_ >= s_.size()) break;
    char c = s_[pos_];
    if (c == '\\') {
      escaped = true;
      // Jumping over the second byte keeps \" from ending the string. After a backslash that is
      // the last byte, the position passes the end, the loop stops and the string counts as
      // unterminated.
      pos_ += 2;  // the escape and the byte after it (checked by unescape)
      continue;
    }
    if (c != '"') {
      fail("control character in string");
      return false;
    }
    raw = s_.substr(start, pos_ - start);
    ++pos_;
    if (escaped) {
      // Check the escapes now, so that every string is validated whether or not it is kept.
      std::string scratch;
      unescape(raw, scratch);
    }
    return ok();
  }
  fail("unterminated string");
  return false;
}

void Reader::unescape(std::string_view raw, std::string& out) {
  out.reserve(out.size() + raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= raw.size()) return fail("bad escape in string");
    switch (raw[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&](size_t at, uint32_t& v) {
          if (at + 4 > raw.size()) return false;
          v = 0;
          for (size_t k = at; k < at + 4; ++k) {
            int h = hexValue(raw[k]);
            if (h < 0) return false;
            v = v * 16 + static_cast<uint32_t>(h);
          }
          return true;
        };
        uint32_t cp = 0;
        if (!hex4(i + 1, cp)) return fail("bad \\u escape in string");
        // Leaves i on the last hex digit; the loop's own ++i then moves to the next character.
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 2 < raw.size() && raw[i + 1] == '\\' && raw[i + 2] == 'u') {
          uint32_t lo = 0;
          if (hex4(i + 3, lo) && lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        appendUTF8(out, cp);
        break;
      }
      default:
        return fail("bad escape in string");
    }
  }
}

bool Reader::rawNumber(std::string_view& raw) {
  size_t start = pos_;
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    // Takes every byte that could belong to a number and judges the run as a whole, so "1-2" is
    // one invalid number and not a 1 followed by something else.
    if (!isDigit(c) && c != '-' && c != '+' && c != '.' && c != 'e' && c != 'E') break;
    ++pos_;
  }
  raw = s_.substr(start, pos_ - start);
  if (!isNumberText(raw)) {
    fail("invalid number");
    return false;
  }
  return true;
}

bool Reader::literal(std::string_view word) {
  // Compares just the word's own length; in "nullx" the x is left over and fails at the next
  // comma, bracket or end check.
  if (s_.substr(pos_, word.size()) != word) {
    fail("invalid literal");
    return false;
  }
  pos_ += word.size();
  return true;
}

bool Reader::null() {
  if (peek() == 'n') return literal("null");
  return false;
}

std::string Reader::text(std::string_view what) {
  char c = peek();
  if (c == 'n' && literal("null")) return "";
  if (c != '"') {
    if (ok()) {
      // Read past first, then charge the type: inside a scope the reading goes on from here. The
      // message is built only when no scope takes the fault.
      skip();
      typeFault([&] { return fmt::format("member {}: expected a string", what); });
    }
    return "";
  }
  std::string_view raw;
  bool escaped = false;
  if (!rawString(raw, escaped)) return "";
  if (!escaped) return std::string(raw);
  std::string out;
  unescape(raw, out);
  return out;
}

std::string Reader::num(std::string_view what) {
  char c = peek();
  if (c == 'n' && literal("null")) return "";
  std::string_view raw;
  if (c == '-' || isDigit(c)) {
    if (!rawNumber(raw)) return "";
    return std::string(raw);
  }
  if (c == '"') {
    bool escaped = false;
    if (!rawString(raw, escaped)) return "";
    // A string with escapes is refused even if it would decode to digits. The string is already
    // consumed at this point, whereas other types still need the skip() below.
    if (!escaped && isNumberText(raw)) return std::string(raw);
  } else {
    skip();
  }
  if (ok()) typeFault([&] { return fmt::format("member {}: expected a number", what); });
  return "";
}

std::vector<std::string> Reader::texts(std::string_view what) {
  std::vector<std::string> out;
  array(what, [&] {
    // Stricter than text(): a null item is a type fault here, not an empty string. Inside a scope
    // the bad item is left out and the remaining strings are still collected.
    if (peek() != '"') {
      skip();
      if (ok()) typeFault([&] { return fmt::format("member {}: expected a list of strings", what); });
      return;
    }
    out.push_back(text(what));
  });
  return out;
}

void Reader::skip() {
  char c = peek();
  std::string_view raw;
  bool escaped = false;
  switch (c) {
    case '{': {
      std::string_view name;
      // Cannot raise a type fault, as the opening bracket has just been seen; skipped values
      // therefore never mark a scope's bits.
      beginObject("");
      while (nextMember(name)) skip();
      return;
    }
    case '[':
      beginArray("");
      while (nextItem()) skip();
      return;
    case '"':
      rawString(raw, escaped);
      return;
    case 't': literal("true"); return;
    case 'f': literal("false"); return;
    case 'n': literal("null"); return;
    default:
      if (c == '-' || isDigit(c)) {
        rawNumber(raw);
        return;
      }
      fail(pos_ >= s_.size() ? "unexpected end of JSON" : "invalid JSON value");
  }
}

bool Reader::finish() {
  if (!ok()) return false;
  ws();
  // Catches a second value or a stray comma after the root, and also a root that was never read.
  if (pos_ != s_.size()) fail("data after the JSON value");
  return ok();
}

void Reader::copyValue(std::string& out, int depth) {
  if (depth > kMaxDepth) return fail("JSON nested too deeply");
  char c = peek();
  // Taken after peek(), so the white space before the value is not copied.
  size_t start = pos_;
  if (c == '{') {
    out.push_back('{');
    beginObject("");
    std::string_view name;
    bool first = true;
    while (nextMember(name)) {
      if (!first) out.push_back(',');
      first = false;
      // The name is written before the recursion, which may overwrite the buffer it points into.
      // {"m:a": 1} becomes {"a":1}.
      writeString(out, name);
      out.push_back(':');
      copyValue(out, depth + 1);
    }
    out.push_back('}');
  } else if (c == '[') {
    out.push_back('[');
    beginArray("");
    bool first = true;
    while (nextItem()) {
      if (!first) out.push_back(',');
      first = false;
      copyValue(out, depth + 1);
    }
    out.push_back(']');
  } else {
    skip();
    // Scalars are copied as raw text, which keeps escapes, number spelling and prefixes inside
    // values as received.
    out.append(s_.substr(start, pos_ - start));
  }
}

std::string StripModulePrefixes(std::string_view json) {
  Reader r(json);
  std::string out;
  out.reserve(json.size());
  r.copyValue(out, 0);
  // After a fault `out` holds a partial copy, so it is dropped and the input is returned.
  if (!r.finish()) return std::string(json);
  return out;
}

}  // namespace tarnwick::drivers::srlinux
