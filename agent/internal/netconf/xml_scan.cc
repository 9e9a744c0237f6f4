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

bool TagAt(std::string_view s, size_t lt, Tag* tag) {
  if (lt + 1 >= s.size() || s[lt] != '<') return false;
  size_t i = lt + 1;
  const bool closing = s[i] == '/';
  if (closing) ++i;
  const size_t name_begin = i;
  while (i < s.size() && !EndsName(s[i])) ++i;
  if (i == name_begin || i >= s.size()) return false;
  const char first = s[name_begin];
  if (first == '!' || first == '?') return false;
  tag->name = s.substr(name_begin, i - name_begin);
  tag->begin = lt;
  tag->closing = closing;
  tag->bare = !closing && s[i] == '>';
  // The rest of the tag: attributes, whose quoted values may hold ">".
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      const void* q = std::memchr(s.data() + i + 1, c, s.size() - i - 1);
      if (q == nullptr) return false;
      i = static_cast<size_t>(static_cast<const char*>(q) - s.data());
    } else if (c == '>') {
      tag->self_closing = !closing && s[i - 1] == '/';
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
    const std::string_view rest = s.substr(lt);
    if (rest.starts_with("<!--")) {
      pos = after(s, "-->", lt + 4);
    } else if (rest.starts_with("<![CDATA[")) {
      pos = after(s, "]]>", lt + 9);
    } else if (rest.starts_with("<?")) {
      pos = after(s, "?>", lt + 2);
    } else if (rest.starts_with("<!")) {
      pos = after(s, ">", lt + 2);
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
