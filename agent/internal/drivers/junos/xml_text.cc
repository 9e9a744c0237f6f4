#include "agent/internal/drivers/junos/xml_text.h"

#include "agent/internal/base/text.h"

namespace tarnwick::drivers::junos::xml {

namespace detail {

size_t NextTag(std::string_view s, std::string_view tag, size_t from, bool* closing, bool* self_closing,
               size_t* tag_end) {
  for (;;) {
    const size_t lt = s.find('<', from);
    if (lt == std::string_view::npos) return std::string_view::npos;
    size_t i = lt + 1;
    const bool is_close = i < s.size() && s[i] == '/';
    if (is_close) ++i;
    from = lt + 1;
    if (s.compare(i, tag.size(), tag) != 0) continue;
    i += tag.size();
    if (i >= s.size()) return std::string_view::npos;
    const char c = s[i];
    if (c != '>' && c != '/' && c != ' ' && c != '\t' && c != '\n' && c != '\r') continue;
    const size_t gt = s.find('>', i);
    if (gt == std::string_view::npos) return std::string_view::npos;
    *closing = is_close;
    *self_closing = !is_close && s[gt - 1] == '/';
    *tag_end = gt + 1;
    return lt;
  }
}

}  // namespace detail

std::string_view FirstBlock(std::string_view s, std::string_view tag) {
  std::string open = "<" + std::string(tag);
  std::string close = "</" + std::string(tag) + ">";
  size_t b = s.find(open);
  if (b == std::string_view::npos) return {};
  size_t e = s.find(close, b);
  if (e == std::string_view::npos) return {};
  return s.substr(b, e + close.size() - b);
}

std::vector<std::string> AllValues(std::string_view s, std::string_view tag) {
  std::vector<std::string> out;
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  size_t pos = 0;
  while (true) {
    size_t b = s.find(open, pos);
    if (b == std::string_view::npos) break;
    b += open.size();
    size_t e = s.find(close, b);
    if (e == std::string_view::npos) break;
    std::string_view v = base::TrimSpace(s.substr(b, e - b));
    if (!v.empty()) out.emplace_back(v);
    pos = e + close.size();
  }
  return out;
}

}  // namespace tarnwick::drivers::junos::xml
