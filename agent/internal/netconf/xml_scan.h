// Tag-level reading of XML text without a parser: the next tag, an element's matching closing tag
// by depth, element names with or without their namespace prefix.
//
//   xmlscan::Tag t;
//   for (size_t pos = 0; xmlscan::NextTag(reply, pos, &t); pos = t.end) {
//     if (!t.closing && t.Local() == "rpc-error") ...     // "<nc:rpc-error xmlns:nc=...>" too
//   }
//
// Comments, CDATA sections, processing instructions and declarations are stepped over; quoted
// attribute values may hold ">". Nothing is copied: every text is a view into the input.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick::netconf::xmlscan {

inline constexpr size_t npos = std::string_view::npos;

// The characters that end an element name inside a tag.
inline bool EndsName(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '>' || c == '/'; }

// The offset of `needle` in `s` at or after `pos`, or npos. Fast on long texts.
size_t Find(std::string_view s, std::string_view needle, size_t pos = 0);

struct Tag {
  std::string_view name;      // the qualified name as written ("nc:rpc-error")
  size_t begin = 0;           // the "<"
  size_t end = 0;             // just after the ">"
  bool closing = false;       // "</name>"
  bool self_closing = false;  // "<name .../>"
  bool bare = false;          // written exactly "<name>": no attributes, no blanks

  // The name without its namespace prefix.
  std::string_view Local() const {
    const size_t colon = name.rfind(':');
    return colon == npos ? name : name.substr(colon + 1);
  }
  bool Opening() const { return !closing; }
};

// The first element tag (opening, closing or self-closing) that begins at or after `pos`; false
// when there is none or the text ends inside it.
bool NextTag(std::string_view s, size_t pos, Tag* tag);

// Reads the tag that begins with the "<" at `lt`; false when there is no element tag there.
bool TagAt(std::string_view s, size_t lt, Tag* tag);

// The closing tag of the element that `open` opens, matched by depth among the elements of the
// same qualified name; false when the text ends first. A self-closing tag is its own end.
bool MatchingClose(std::string_view s, const Tag& open, Tag* close);

// The text between an opening tag and its matching closing tag; empty for a self-closing or an
// unclosed element.
std::string_view Inner(std::string_view s, const Tag& open);

}  // namespace tarnwick::netconf::xmlscan
