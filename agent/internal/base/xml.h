// Reading XML replies by scanning their text: elements found by name, nested elements of the
// same name matched to their own closing tags, attributes and entity decoding, all as views
// into the reply (nothing is copied but a decoded text).
//
//   xml::ForEach(reply, "bgp-peer", [&](const xml::Element& peer) {
//     std::string_view state = xml::Text(peer.inner, "peer-state");            // untrimmed, encoded
//     std::string name = xml::Decode(xml::Text(peer.inner, "description"));
//   });
//   xml::Element err = xml::First(reply, "rpc-error", xml::Names::kLocal);       // "<nc:rpc-error>" too
//   std::string_view sev = xml::Attr(item.open_tag, "severity");
//   xml::ForEachChild(config.inner, [&](const xml::Element& child) { ... });   // depth 1 only
//   xml::Tokenizer t(reply); for (xml::Token tok; t.Next(tok);) { ... }        // token stream
//
// How a name is compared with an element's tag:
//   kExact       "<name>" only: no attributes, no prefix;
//   kAttributes  "<name>" or "<name a=...>" or "<name/>": attributes allowed, no prefix;
//   kLocal       the name after any "prefix:", attributes allowed.
// Comments, processing instructions, CDATA sections and DOCTYPEs are stepped over while closing
// tags are matched and children walked (a kLocal search steps over them too). The scanner
// does not check well-formedness: an element whose closing tag is missing runs to the end of
// the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::base::xml {

enum class Names { kExact, kAttributes, kLocal };

// One element: `whole` from "<" of its opening tag to ">" of its closing tag (or of the
// self-closing tag), `open_tag` the opening tag, `inner` what lies between the tags. An element
// not found is all empty (found() false).
struct Element {
  std::string_view whole{};
  std::string_view open_tag{};
  std::string_view inner{};
  std::string_view name{};  // as written, prefix included
  bool self_closing = false;
  bool found() const { return whole.data() != nullptr; }
};

// The first element of `name` in `s`, searched from its start (at any depth).
Element First(std::string_view s, std::string_view name, Names how = Names::kAttributes);

// The inner text of First (untrimmed, entities encoded); empty when absent or self-closing.
inline std::string_view Text(std::string_view s, std::string_view name, Names how = Names::kAttributes) {
  return First(s, name, how).inner;
}

// The element that starts at s[pos] == '<' (an opening or self-closing tag), with its closing
// tag matched by depth; not found when s[pos] does not open an element.
Element ElementAt(std::string_view s, size_t pos);

// fn(element) for each element of `name` in document order; the search goes on after each
// element's end (elements of the same name inside it are not reported apart).
template <class Fn>
void ForEach(std::string_view s, std::string_view name, Fn&& fn, Names how = Names::kAttributes) {
  for (;;) {
    Element e = First(s, name, how);
    if (!e.found()) return;
    fn(static_cast<const Element&>(e));
    const size_t end = static_cast<size_t>(e.whole.data() - s.data()) + e.whole.size();
    s.remove_prefix(end);
  }
}

// fn(child) for each element directly inside `inner` (depth 1), in document order.
template <class Fn>
void ForEachChild(std::string_view inner, Fn&& fn) {
  size_t pos = 0;
  for (;;) {
    pos = inner.find('<', pos);
    if (pos == std::string_view::npos) return;
    Element e = ElementAt(inner, pos);
    if (!e.found()) {
      ++pos;  // a closing tag, a comment, a declaration
      continue;
    }
    fn(static_cast<const Element&>(e));
    pos = static_cast<size_t>(e.whole.data() - inner.data()) + e.whole.size();
  }
}

// The value of attribute `attr` in an opening tag (exact name, either quote); empty when absent.
std::string_view Attr(std::string_view open_tag, std::string_view attr);

// The name after any "prefix:".
std::string_view LocalName(std::string_view qualified);

// The text with the five predefined entities and numeric character references decoded (a
// reference that is none of those stays as written).
std::string Decode(std::string_view s);

// "&", "<", ">" (and in attributes '"') written as entities.
std::string Encode(std::string_view s);
// "&", "<" and ">" written as entities: the text of an element, quotes kept as they are.
std::string EncodeText(std::string_view s);

// ---- One forward pass over the tags of a text ----
//
//   xml::Tag t;
//   for (size_t pos = 0; xml::NextTag(reply, pos, &t); pos = t.end) {
//     if (!t.closing && xml::LocalName(t.name) == "rpc-error") ...
//   }

// One tag: an opening, closing or self-closing tag.
struct Tag {
  std::string_view name{};    // as written, prefix included
  size_t begin = 0;           // the "<"
  size_t end = 0;             // just after the ">"
  bool closing = false;       // "</name>"
  bool self_closing = false;  // "<name .../>"
  bool bare = false;          // written exactly "<name>": no attributes, no blanks
};

// The first tag that begins at or after `pos` (comments, CDATA sections, processing
// instructions and declarations stepped over); false when there is none or the text ends inside
// it.
bool NextTag(std::string_view s, size_t pos, Tag* tag);
// The tag that begins with the "<" at s[lt]; false when no tag begins there.
bool TagAt(std::string_view s, size_t lt, Tag* tag);

// The offset of `needle` in `s` at or after `pos`, or npos: one search that stays fast over
// replies of many megabytes (where a search by first character stops at every "<").
size_t Find(std::string_view s, std::string_view needle, size_t pos = 0);

// Appends `s` as element text: "&", "<" and ">" written as entities, quotes as they are (the
// text can neither close an element nor form "]]>]]>"). Runs without those characters are
// copied whole.
void AppendText(std::string& out, std::string_view s);

// ---- Token stream ----

// One token of a document: a start tag (also for a self-closing tag, which is followed by its
// end), an end tag, or character data (raw, entities encoded; CDATA sections give their content).
enum class TokenKind { kStart, kEnd, kText };
struct Token {
  TokenKind kind = TokenKind::kText;
  std::string_view name{};  // local name (prefix dropped) of a start or end tag
  std::string_view text{};  // character data
};

// Reads a document token by token, comments, processing instructions and declarations stepped
// over. It stops at the end of the text or at the first malformed token (markup without its
// end, an end tag that does not close the open element), so a reader keeps what came before:
//
//   xml::Tokenizer t(reply);
//   for (xml::Token tok; t.Next(tok);) { ... }
//   if (!t.ok()) ...;                      // the text ended in a fault
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view s) : s_(s) {}
  // The next token; false at the end or at a fault.
  bool Next(Token& out);
  bool ok() const { return !failed_; }
  // Local names of the open elements, outermost first (the element of a kEnd token is popped
  // after the token).
  const std::vector<std::string_view>& open() const { return open_; }

 private:
  bool fail();

  std::string_view s_;
  size_t pos_ = 0;
  bool failed_ = false;
  bool pending_end_ = false;  // a self-closing tag's end comes next
  bool pop_ = false;          // the last token was an end tag
  std::vector<std::string_view> open_;
};

}  // namespace tarnwick::base::xml
