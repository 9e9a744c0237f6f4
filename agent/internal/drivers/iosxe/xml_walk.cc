/*
 * Turns the tokenizer's output into walker callbacks, dropping text that lies outside every open
 * element, such as a line break after the root's end tag.
 */
#include "agent/internal/drivers/iosxe/xml_walk.h"

#include <string>

#include "agent/internal/base/xml.h"

namespace tarnwick::drivers::iosxe {

bool WalkXML(std::string_view doc, XMLWalker& w) {
  namespace xml = base::xml;
  xml::Tokenizer t(doc);
  std::string decoded;
  for (xml::Token tok; t.Next(tok);) {
    switch (tok.kind) {
      case xml::TokenKind::kStart:
        w.Start(tok.name);
        break;
      case xml::TokenKind::kEnd:
        w.End(tok.name);
        break;
      case xml::TokenKind::kText:
        if (t.open().empty()) break;
        if (tok.text.find('&') == std::string_view::npos) {
          w.Text(tok.text);
        } else {
          // The view points into `decoded`, which the next such text overwrites, so a walker must
          // copy what it keeps.
          decoded = xml::Decode(tok.text);
          w.Text(decoded);
        }
        break;
    }
  }
  return t.ok();
}

}  // namespace tarnwick::drivers::iosxe
