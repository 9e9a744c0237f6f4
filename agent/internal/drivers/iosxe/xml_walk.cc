#include "agent/internal/drivers/iosxe/xml_walk.h"

#include <string>

#include "agent/internal/base/text.h"
#include "agent/internal/base/xml.h"

namespace tarnwick::drivers::iosxe {
namespace {

bool NameChar(char c) {
  return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '/' && c != '>' && c != '=' && c != '<';
}

// Attributes of a start tag: name="..." or name='...' pairs separated by blanks.
bool ValidAttributes(std::string_view a) {
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (i < a.size()) {
    while (i < a.size() && blank(a[i])) ++i;
    if (i >= a.size()) break;
    size_t n = i;
    while (i < a.size() && NameChar(a[i]) && a[i] != '"' && a[i] != '\'') ++i;
    if (i == n) return false;
    while (i < a.size() && blank(a[i])) ++i;
    if (i >= a.size() || a[i] != '=') return false;
    ++i;
    while (i < a.size() && blank(a[i])) ++i;
    if (i >= a.size() || (a[i] != '"' && a[i] != '\'')) return false;
    char q = a[i++];
    size_t close = a.find(q, i);
    if (close == std::string_view::npos || a.substr(i, close - i).find('<') != std::string_view::npos) return false;
    i = close + 1;
    if (i < a.size() && !blank(a[i])) return false;
  }
  return true;
}

}  // namespace

bool WalkXML(std::string_view doc, XMLWalker& w) {
  std::vector<std::string_view> open;  // qualified names
  std::string decoded;
  size_t pos = 0;
  while (pos < doc.size()) {
    size_t lt = doc.find('<', pos);
    if (lt == std::string_view::npos) lt = doc.size();
    if (lt > pos) {
      std::string_view raw = doc.substr(pos, lt - pos);
      if (!open.empty()) {
        if (raw.find('&') == std::string_view::npos) {
          w.Text(raw);
        } else {
          decoded = base::xml::Decode(raw);
          w.Text(decoded);
        }
      }
      pos = lt;
      if (pos >= doc.size()) break;
    }
    std::string_view rest = doc.substr(pos);
    if (rest.starts_with("<!--")) {
      size_t e = rest.find("-->", 4);
      if (e == std::string_view::npos) return false;
      pos += e + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      size_t e = rest.find("]]>", 9);
      if (e == std::string_view::npos) return false;
      if (!open.empty()) w.Text(rest.substr(9, e - 9));
      pos += e + 3;
      continue;
    }
    if (rest.starts_with("<?") || rest.starts_with("<!")) {
      size_t e = rest.find('>');
      if (e == std::string_view::npos) return false;
      pos += e + 1;
      continue;
    }
    size_t gt = rest.find('>');
    if (gt == std::string_view::npos) return false;
    std::string_view tag = rest.substr(1, gt - 1);
    pos += gt + 1;
    if (tag.starts_with('/')) {
      std::string_view name = base::TrimSpace(tag.substr(1));
      if (open.empty() || open.back() != name) return false;
      open.pop_back();
      w.End(base::xml::LocalName(name));
      continue;
    }
    bool self = tag.ends_with('/');
    if (self) tag.remove_suffix(1);
    size_t n = 0;
    while (n < tag.size() && NameChar(tag[n]) && tag[n] != '"' && tag[n] != '\'') ++n;
    if (n == 0 || !ValidAttributes(tag.substr(n))) return false;
    std::string_view name = tag.substr(0, n);
    std::string_view local = base::xml::LocalName(name);
    if (local.empty()) return false;
    w.Start(local);
    if (self) {
      w.End(local);
    } else {
      open.push_back(name);
    }
  }
  return open.empty();
}

}  // namespace tarnwick::drivers::iosxe
