#include "agent/internal/netconf/xml_scan.h"

#include <string.h>

#include <cstring>

namespace tarnwick::netconf::xmlscan {
namespace {

// The offset just after `terminator` at or after `pos`, or npos.
size_t after(std::string_view s, std::string_view terminator, size_t pos) {
  const size_t i = Find(s, terminator, pos);
  return i == npos ? npos : i + terminator.size();
}

}  // namespace

size_t Find(std::string_view s, std::string_view needle, size_t pos) {
  if (pos > s.size()) return npos;
  if (needle.empty()) return pos;
  const void* p = ::memmem(s.data() + pos, s.size() - pos, needle.data(), needle.size());
  return p == nullptr ? npos : static_cast<size_t>(static_cast<const char*>(p) - s.data());
}

namespace {

// The characters that end an element name, as a table: names are read a character at a time.
struct NameEnds {
  bool end[256] = {};
  constexpr NameEnds() {
    for (char c : {' ', '\t', '\n', '\r', '>', '/'}) end[static_cast<unsigned char>(c)] = true;
  }
};
constexpr NameEnds kNameEnds;

}  // namespace

bool TagAt(std::string_view s, size_t lt, Tag* tag) {
  const char* const d = s.data();
  const size_t n = s.size();
  if (lt + 1 >= n || d[lt] != '<') return false;
  size_t i = lt + 1;
  const bool closing = d[i] == '/';
  if (closing) ++i;
  const size_t name_begin = i;
  while (i < n && !kNameEnds.end[static_cast<unsigned char>(d[i])]) ++i;
  if (i == name_begin || i >= n) return false;
  const char first = d[name_begin];
  if (first == '!' || first == '?') return false;
  tag->name = std::string_view(d + name_begin, i - name_begin);
  tag->begin = lt;
  tag->closing = closing;
  tag->bare = !closing && d[i] == '>';
  if (d[i] == '>') {
    tag->self_closing = false;
    tag->end = i + 1;
    return true;
  }
  // The rest of the tag: attributes, whose quoted values may hold ">".
  for (; i < n; ++i) {
    const char c = d[i];
    if (c == '"' || c == '\'') {
      const void* q = std::memchr(d + i + 1, c, n - i - 1);
      if (q == nullptr) return false;
      i = static_cast<size_t>(static_cast<const char*>(q) - d);
    } else if (c == '>') {
      tag->self_closing = !closing && d[i - 1] == '/';
      tag->end = i + 1;
      return true;
    }
  }
  return false;
}

bool NextTag(std::string_view s, size_t pos, Tag* tag) {
  while (pos < s.size()) {
    const void* p = std::memchr(s.data() + pos, '<', s.size() - pos);
    if (p == nullptr) return false;
    const size_t lt = static_cast<size_t>(static_cast<const char*>(p) - s.data());
    const char c = lt + 1 < s.size() ? s[lt + 1] : '\0';
    if (c == '!' || c == '?') {
      const std::string_view rest = s.substr(lt);
      if (rest.starts_with("<!--")) {
        pos = after(s, "-->", lt + 4);
      } else if (rest.starts_with("<![CDATA[")) {
        pos = after(s, "]]>", lt + 9);
      } else if (c == '?') {
        pos = after(s, "?>", lt + 2);
      } else {
        pos = after(s, ">", lt + 2);
      }
    } else if (TagAt(s, lt, tag)) {
      return true;
    } else {
      pos = lt + 1;
    }
  }
  return false;
}

bool MatchingClose(std::string_view s, const Tag& open, Tag* close) {
  if (open.self_closing) {
    *close = open;
    return true;
  }
  int depth = 1;
  Tag t;
  for (size_t pos = open.end; NextTag(s, pos, &t); pos = t.end) {
    if (t.name != open.name || t.self_closing) continue;
    depth += t.closing ? -1 : 1;
    if (depth == 0) {
      *close = t;
      return true;
    }
  }
  return false;
}

std::string_view Inner(std::string_view s, const Tag& open) {
  Tag close;
  if (open.self_closing || !MatchingClose(s, open, &close)) return {};
  return s.substr(open.end, close.begin - open.end);
}

}  // namespace tarnwick::netconf::xmlscan
