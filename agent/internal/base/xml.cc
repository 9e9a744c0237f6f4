/*
 * Scans XML text for tags and elements, and converts entities both ways, without building a tree.
 * One routine decides where a comment, CDATA section, instruction or tag ends. Element lookup, the
 * forward tag pass and the token stream all step through the text with it. The name search settles
 * on an opening tag and hands its offset to the element matcher, which pairs it with its closing
 * tag by counting depth. The elements, tags and tokens returned are views, so the scanned text
 * must outlive them. Only the tokenizer keeps state between calls.
 */
#include "agent/internal/base/xml.h"

#include <string.h>  // memmem

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tarnwick::base::xml {
namespace {

bool isNameEnd(char c) { return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end (one past ">") of the markup starting at s[pos] == '<', stepping over comments, CDATA,
// processing instructions and declarations; npos when it does not end.
size_t markupEnd(std::string_view s, size_t pos) {
  std::string_view at = s.substr(pos);
  // The search for the closer starts after the opener, so the two cannot share characters: "<!-->"
  // is still an open comment, not a finished one.
  auto after = [&](std::string_view closer, size_t from) {
    size_t e = s.find(closer, pos + from);
    return e == std::string_view::npos ? std::string_view::npos : e + closer.size();
  };
  if (at.starts_with("<!--")) return after("-->", 4);
  if (at.starts_with("<![CDATA[")) return after("]]>", 9);
  if (at.starts_with("<?")) return after("?>", 2);
  // A tag: the first '>' outside quoted attribute values.
  char quote = 0;
  for (size_t i = pos + 1; i < s.size(); ++i) {
    char c = s[i];
    // Only the quote character that opened a value closes it, so the '>' and the apostrophe in
    // x="it's > 1" do not end the tag. A quote left open makes the result npos.
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The tag name of the tag at s[pos] ("<name" or "</name").
std::string_view tagName(std::string_view s, size_t pos) {
  size_t i = pos + 1;
  if (i < s.size() && s[i] == '/') ++i;
  size_t j = i;
  while (j < s.size() && !isNameEnd(s[j])) ++j;
  return s.substr(i, j - i);
}

bool nameMatches(std::string_view written, std::string_view open_tag, std::string_view name, Names how) {
  switch (how) {
    // The two extra characters are '<' and '>': for "a", "<a>" has size 3 and matches, while
    // "<a/>" and "<a >" have size 4 and do not.
    case Names::kExact: return written == name && open_tag.size() == name.size() + 2;  // "<name>"
    case Names::kAttributes: return written == name;
    case Names::kLocal: return LocalName(written) == name;
  }
  return false;
}

}  // namespace

std::string_view LocalName(std::string_view qualified) {
  // Cuts at the first colon, so "nc:rpc-error" gives "rpc-error"; a name without a colon comes
  // back whole.
  size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

Element ElementAt(std::string_view s, size_t pos) {
  if (pos + 1 >= s.size() || s[pos] != '<') return {};
  char c = s[pos + 1];
  if (c == '/' || c == '!' || c == '?') return {};
  size_t open_end = markupEnd(s, pos);
  if (open_end == std::string_view::npos) return {};
  Element e;
  e.name = tagName(s, pos);
  if (e.name.empty()) return {};
  e.open_tag = s.substr(pos, open_end - pos);
  if (e.open_tag.size() >= 2 && e.open_tag[e.open_tag.size() - 2] == '/') {
    e.self_closing = true;
    e.whole = e.open_tag;
    // An empty view placed just past the tag, so inner still points into the text.
    e.inner = s.substr(open_end, 0);
    return e;
  }
  // Match the closing tag by depth over tags of the same written name.
  int depth = 1;
  // Tags with other names are passed over unchecked, so bad nesting among them goes unnoticed. For
  // "<a><a>x</a></a>" the depth goes 1, 2, 1, 0 and inner is "<a>x</a>".
  size_t i = open_end;
  for (;;) {
    i = s.find('<', i);
    if (i == std::string_view::npos) {
      e.inner = s.substr(open_end);
      e.whole = s.substr(pos);
      return e;
    }
    size_t end = markupEnd(s, i);
    // Unfinished markup counts as reaching the end of the text, which also ends the loop.
    // "<a>x</a" therefore still closes, with "x" as inner.
    if (end == std::string_view::npos) end = s.size();
    const bool closing = i + 1 < s.size() && s[i + 1] == '/';
    const char k = i + 1 < s.size() ? s[i + 1] : 0;
    // Names are compared as written, prefix included: "<nc:a>" is closed by "</nc:a>" and not by
    // "</a>".
    if (k != '!' && k != '?' && tagName(s, i) == e.name) {
      if (closing) {
        if (--depth == 0) {
          e.inner = s.substr(open_end, i - open_end);
          e.whole = s.substr(pos, end - pos);
          return e;
        }
      } else if (s[end - 2] != '/') {
        ++depth;
      }
    }
    i = end;
  }
}

Element First(std::string_view s, std::string_view name, Names how) {
  size_t pos = 0;
  // The next comment or CDATA section: a name found beyond its start is looked at only after it.
  // Searched only as far as the candidate (a search to the end on every call would make a walk
  // over many elements quadratic); `clear` is where the text is known to hold none.
  size_t hidden = std::string_view::npos;
  // Text before this offset has been searched for "<!", so each stretch is searched once however
  // many candidates turn up.
  size_t clear = 0;
  for (;;) {
    if (how == Names::kLocal) {
      pos = s.find('<', pos);
    } else {
      // "<name" followed by the end of the name.
      for (;;) {
        pos = s.find(name, pos);
        if (pos == std::string_view::npos) return {};
        if (hidden == std::string_view::npos && clear < pos) {
          hidden = s.substr(0, pos).find("<!", clear);
          clear = hidden == std::string_view::npos ? pos : hidden;
        }
        if (hidden != std::string_view::npos && pos > hidden) {
          size_t end = markupEnd(s, hidden);
          if (end == std::string_view::npos) return {};
          // The candidate may already lie past the section's end, and then it is kept. It is
          // looked up again so that the stretch from the end to the candidate is checked for
          // another section. In "<!--a--><a>" the hit at 4 moves to 8, and the next hit, at 9, is
          // the real tag.
          pos = std::max(pos, end);
          hidden = std::string_view::npos;
          clear = end;
          continue;
        }
        // The name must fill the whole tag name: searching for "peer" passes over "<peer-state>",
        // where '-' follows, and "</peer>", where '/' comes before.
        if (pos > 0 && s[pos - 1] == '<' && pos + name.size() < s.size() && isNameEnd(s[pos + name.size()])) break;
        pos += 1;
      }
      // Steps back from the name to its '<', where the kLocal branch also leaves pos.
      pos -= 1;
    }
    if (pos == std::string_view::npos) return {};
    const char k = pos + 1 < s.size() ? s[pos + 1] : 0;
    if (k == '!' || k == '?') {
      size_t end = markupEnd(s, pos);
      if (end == std::string_view::npos) return {};
      pos = end;  // a name inside a comment or CDATA is no element
      continue;
    }
    if (k != '/') {
      size_t open_end = markupEnd(s, pos);
      if (open_end == std::string_view::npos) return {};
      std::string_view written = tagName(s, pos);
      if (nameMatches(written, s.substr(pos, open_end - pos), name, how)) return ElementAt(s, pos);
    }
    pos += 2;  // past "<" and the name's first character
  }
}

std::string_view Attr(std::string_view open_tag, std::string_view attr) {
  size_t pos = 0;
  while ((pos = open_tag.find(attr, pos)) != std::string_view::npos) {
    const size_t after = pos + attr.size();
    // A blank must come before the name, so looking for "id" does not stop inside "uid".
    const bool starts = pos > 0 && (open_tag[pos - 1] == ' ' || open_tag[pos - 1] == '\t' ||
                                    open_tag[pos - 1] == '\n' || open_tag[pos - 1] == '\r');
    size_t i = after;
    while (i < open_tag.size() && (open_tag[i] == ' ' || open_tag[i] == '\t')) ++i;
    if (starts && i < open_tag.size() && open_tag[i] == '=') {
      ++i;
      while (i < open_tag.size() && (open_tag[i] == ' ' || open_tag[i] == '\t')) ++i;
      if (i < open_tag.size() && (open_tag[i] == '"' || open_tag[i] == '\'')) {
        size_t close = open_tag.find(open_tag[i], i + 1);
        // The value is returned as written, with its entities still encoded.
        if (close != std::string_view::npos) return open_tag.substr(i + 1, close - i - 1);
      }
      return {};
    }
    pos = after;
  }
  return {};
}

namespace {

// Expects a code point that numericRef has accepted, as nothing is checked here. 0x20AC takes the
// three-byte form and gives E2 82 AC.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code point of a numeric reference body ("#65", "#x41"); false when it is none.
bool numericRef(std::string_view body, uint32_t& cp) {
  if (body.size() < 2 || body[0] != '#') return false;
  const bool hex = body[1] == 'x' || body[1] == 'X';
  std::string_view digits = body.substr(hex ? 2 : 1);
  // Leading zeros count toward the eight digits. Eight hex digits reach at most 0xFFFFFFFF, so the
  // 64-bit sum cannot overflow before the range check.
  if (digits.empty() || digits.size() > 8) return false;
  uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
  }
  // Not a character: zero, surrogates, beyond Unicode.
  if (v == 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return false;
  cp = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

std::string Decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (;;) {
    size_t amp = s.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(s.substr(pos));
      return out;
    }
    out.append(s.substr(pos, amp - pos));
    size_t semi = s.find(';', amp + 1);
    // The longest numeric reference accepted, "#x" and eight digits, puts the ';' 11 places after
    // the '&', so the limit cuts off no valid one.
    if (semi == std::string_view::npos || semi - amp > 12) {
      out += '&';
      pos = amp + 1;
      continue;
    }
    std::string_view body = s.substr(amp + 1, semi - amp - 1);
    uint32_t cp = 0;
    if (body == "amp") {
      out += '&';
    } else if (body == "lt") {
      out += '<';
    } else if (body == "gt") {
      out += '>';
    } else if (body == "quot") {
      out += '"';
    } else if (body == "apos") {
      out += '\'';
    } else if (numericRef(body, cp)) {
      appendUTF8(out, cp);
    } else {
      // Only the '&' is written and the scan resumes right after it, so a reference further on is
      // still found: "&x&lt;" becomes "&x<". Output is never scanned again, so "&amp;lt;" gives
      // "&lt;".
      out += '&';
      pos = amp + 1;
      continue;
    }
    pos = semi + 1;
  }
}

namespace {

std::string encode(std::string_view s, bool quotes) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (quotes) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
  return out;
}

// isNameEnd as a table: a forward pass reads every name a character at a time.
struct NameEnds {
  bool end[256] = {};
  constexpr NameEnds() {
    // Must hold the same characters as isNameEnd, or TagAt and tagName would cut names
    // differently. The index is cast to unsigned because a plain char may be negative.
    for (char c : {' ', '\t', '\n', '\r', '>', '/'}) end[static_cast<unsigned char>(c)] = true;
  }
};
constexpr NameEnds kNameEnds;

}  // namespace

// The view must not point into out itself, since an append may move that buffer while the rest of
// the view is still to be read.
void AppendText(std::string& out, std::string_view s) {
  for (;;) {
    const size_t i = s.find_first_of("&<>");
    if (i == std::string_view::npos) {
      out.append(s);
      return;
    }
    out.append(s.substr(0, i));
    out.append(s[i] == '&' ? "&amp;" : s[i] == '<' ? "&lt;" : "&gt;");
    s.remove_prefix(i + 1);
  }
}

// Apostrophes are kept, so the result fits an attribute value only between double quotes. Text
// that is already encoded is encoded again: "&lt;" becomes "&amp;lt;".
std::string Encode(std::string_view s) { return encode(s, true); }
std::string EncodeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendText(out, s);
  return out;
}

size_t Find(std::string_view s, std::string_view needle, size_t pos) {
  // Without this check the length passed to memmem would wrap around to a huge value.
  if (pos > s.size()) return std::string_view::npos;
  if (needle.empty()) return pos;
  const void* p = ::memmem(s.data() + pos, s.size() - pos, needle.data(), needle.size());
  return p == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(p) - s.data());
}

// On false the tag may already be partly overwritten, so its fields count only after true.
bool TagAt(std::string_view s, size_t lt, Tag* tag) {
  const char* const d = s.data();
  const size_t n = s.size();
  if (lt + 1 >= n || d[lt] != '<') return false;
  size_t i = lt + 1;
  const bool closing = d[i] == '/';
  if (closing) ++i;
  const size_t name_begin = i;
  while (i < n && !kNameEnds.end[static_cast<unsigned char>(d[i])]) ++i;
  // Refuses "<>", "</>" and a '<' followed by a blank, as well as a name cut off by the end of the
  // text.
  if (i == name_begin || i >= n) return false;
  if (d[name_begin] == '!' || d[name_begin] == '?') return false;
  tag->name = std::string_view(d + name_begin, i - name_begin);
  tag->begin = lt;
  tag->closing = closing;
  tag->bare = !closing && d[i] == '>';
  // With '>' right after the name there are no quotes to step over, so the slower markupEnd scan
  // is skipped.
  if (d[i] == '>') {
    tag->self_closing = false;
    tag->end = i + 1;
    return true;
  }
  const size_t end = markupEnd(s, lt);
  if (end == std::string_view::npos) return false;
  tag->self_closing = !closing && d[end - 2] == '/';
  tag->end = end;
  return true;
}

bool NextTag(std::string_view s, size_t pos, Tag* tag) {
  while (pos < s.size()) {
    const void* p = std::memchr(s.data() + pos, '<', s.size() - pos);
    if (p == nullptr) return false;
    const size_t lt = static_cast<size_t>(static_cast<const char*>(p) - s.data());
    const char k = lt + 1 < s.size() ? s[lt + 1] : '\0';
    if (k == '!' || k == '?') {
      // If the markup never ends, pos becomes npos, the largest size_t, and the loop condition
      // fails.
      pos = markupEnd(s, lt);  // a comment, CDATA section, instruction or declaration
    } else if (TagAt(s, lt, tag)) {
      return true;
    } else {
      // A '<' that begins no tag costs one character: in "1 < 2 <c>" the scan goes on and finds
      // "<c>".
      pos = lt + 1;
    }
  }
  return false;
}

bool Tokenizer::Next(Token& out) {
  // The pop waits for the call after an end token, so open() still lists the element while the
  // caller handles that token. For "<a><b/></a>" open() is a, then a b at both the start and the
  // end of b, then a.
  if (pop_) {
    open_.pop_back();
    pop_ = false;
  }
  if (pending_end_) {
    pending_end_ = false;
    out = Token{TokenKind::kEnd, open_.back(), {}};
    pop_ = true;
    return true;
  }
  while (!failed_ && pos_ < s_.size()) {
    if (s_[pos_] != '<') {
      size_t lt = s_.find('<', pos_);
      if (lt == std::string_view::npos) lt = s_.size();
      out = Token{TokenKind::kText, {}, s_.substr(pos_, lt - pos_)};
      pos_ = lt;
      return true;
    }
    const size_t end = markupEnd(s_, pos_);
    if (end == std::string_view::npos) return fail();
    std::string_view tag = s_.substr(pos_, end - pos_);
    pos_ = end;
    if (tag.starts_with("<![CDATA[")) {
      // Drops the 9-character opener and the 3-character closer: "<![CDATA[a<b]]>" has 15
      // characters and gives "a<b". Nothing in the token tells this raw content from ordinary
      // encoded text.
      out = Token{TokenKind::kText, {}, tag.substr(9, tag.size() - 12)};
      return true;
    }
    // Must follow the CDATA test, because a CDATA section also starts with "<!".
    if (tag.starts_with("<!") || tag.starts_with("<?")) continue;
    std::string_view name = LocalName(tagName(tag, 0));
    if (name.empty()) return fail();
    if (tag[1] == '/') {
      // Both sides are local names, so an end tag with another prefix still closes the element.
      if (open_.empty() || open_.back() != name) return fail();
      out = Token{TokenKind::kEnd, name, {}};
      pop_ = true;
      return true;
    }
    open_.push_back(name);
    pending_end_ = tag.size() >= 2 && tag[tag.size() - 2] == '/';
    out = Token{TokenKind::kStart, name, {}};
    return true;
  }
  // Running out of text is not a fault, even with elements still open; ok() stays true and open()
  // still names them.
  return false;
}

// Moving to the end makes later calls return false too. The open elements are left alone, so
// open() shows where reading stopped.
bool Tokenizer::fail() {
  failed_ = true;
  pos_ = s_.size();
  return false;
}

}  // namespace tarnwick::base::xml
