// The XML scanner over any bytes: every element found lies inside the text, its parts nest
// (open tag and inner inside the whole), elements of one walk come in order without overlap, and
// decoding what was encoded gives the text back.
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
  const std::string decoded = xml::Decode(s);
  check(decoded.size() <= s.size());
  check(xml::Decode(xml::Encode(s)) == s);
  return 0;
}
