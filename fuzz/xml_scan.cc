// The XML scanner over any bytes: every element found lies inside the text, its parts nest
// (open tag and inner inside the whole), elements of one walk come in order without overlap, the
// tags of a forward pass likewise, and decoding what was encoded gives the text back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/internal/base/xml.h"

namespace xml = tarnwick::base::xml;

namespace {

bool inside(std::string_view outer, std::string_view part) {
  return part.data() >= outer.data() && part.data() + part.size() <= outer.data() + outer.size();
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  for (xml::Names how : {xml::Names::kExact, xml::Names::kAttributes, xml::Names::kLocal}) {
    const char* last_end = s.data();
    xml::ForEach(s, "a", [&](const xml::Element& e) {
      check(inside(s, e.whole) && inside(e.whole, e.open_tag) && inside(e.whole, e.inner));
      check(e.whole.data() >= last_end);
      last_end = e.whole.data() + e.whole.size();
      (void)xml::Attr(e.open_tag, "b");
      xml::ForEachChild(e.inner, [&](const xml::Element& c) { check(inside(e.inner, c.whole)); });
    }, how);
  }
  // A forward pass: tags in order, each inside the text, beginning with "<" and ending with ">".
  xml::Tag t;
  size_t last_end = 0;
  for (size_t pos = 0; xml::NextTag(s, pos, &t); pos = t.end) {
    check(t.begin >= last_end && t.begin < t.end && t.end <= s.size());
    check(s[t.begin] == '<' && s[t.end - 1] == '>' && !t.name.empty());
    check(inside(s.substr(t.begin, t.end - t.begin), t.name));
    check(!(t.bare && (t.closing || t.self_closing)));
    last_end = t.end;
  }
  const std::string decoded = xml::Decode(s);
  check(decoded.size() <= s.size());
  check(xml::Decode(xml::Encode(s)) == s);
  check(xml::Decode(xml::EncodeText(s)) == s);
  return 0;
}
