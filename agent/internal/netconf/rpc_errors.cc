// The error elements of replies. Routers write them in several shapes: RFC 6241's
// <rpc-error> with the base namespace on the element or behind a prefix (<nc:rpc-error>), white
// space between and inside the elements, <error-message xml:lang="en">, and on Junos also
// <xnm:error> / <xnm:warning> with a <message> child. Elements are found by local name, so none
// of these shapes passes for success.
#include <optional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/text.h"
#include "agent/internal/netconf/readers.h"
#include "agent/internal/netconf/xml_scan.h"

namespace tarnwick::netconf {
namespace {

using xmlscan::Tag;

enum class Kind { kNone, kRPCError, kJunosError, kJunosWarning };

// What the opening tag whose name ends at `name_end` (or none there) is; *tag receives it.
Kind kindAt(std::string_view s, size_t name_end, Tag* tag) {
  if (name_end >= s.size() || !xmlscan::EndsName(s[name_end])) return Kind::kNone;
  // Back to the "<": element names, prefix included, are short.
  const size_t lowest = name_end > 256 ? name_end - 256 : 0;
  size_t b = name_end;
  while (b > lowest && s[b - 1] != '<' && !xmlscan::EndsName(s[b - 1])) --b;
  if (b == 0 || s[b - 1] != '<') return Kind::kNone;
  if (!xmlscan::TagAt(s, b - 1, tag) || tag->closing) return Kind::kNone;
  if (tag->Local() == "rpc-error") return Kind::kRPCError;
  if (tag->name == "xnm:error") return Kind::kJunosError;
  if (tag->name == "xnm:warning") return Kind::kJunosWarning;
  return Kind::kNone;
}

// Calls fn(kind, element text) for each error element in reply order (also warnings when
// `warnings`), until fn returns false. Every such element name ends in "error" or "warning", so
// one fast search per word finds the candidates.
template <class Fn>
void forEachErrorElement(std::string_view s, bool warnings, Fn&& fn) {
  constexpr std::string_view kError = "error", kWarning = "warning";
  size_t next_error = xmlscan::Find(s, kError);
  size_t next_warning = warnings ? xmlscan::Find(s, kWarning) : xmlscan::npos;
  while (next_error != xmlscan::npos || next_warning != xmlscan::npos) {
    const bool is_error = next_error <= next_warning;  // npos is the largest offset
    const size_t at = is_error ? next_error : next_warning;
    const size_t name_end = at + (is_error ? kError.size() : kWarning.size());
    size_t resume = name_end;
    Tag open;
    if (const Kind kind = kindAt(s, name_end, &open); kind != Kind::kNone) {
      Tag close;
      std::string_view inner;
      if (open.self_closing) {
        resume = open.end;
      } else if (xmlscan::MatchingClose(s, open, &close)) {
        inner = s.substr(open.end, close.begin - open.end);
        resume = close.end;
      } else {
        inner = s.substr(open.end);  // cut off: what there is still tells the severity
        resume = s.size();
      }
      if (!fn(kind, inner)) return;
    }
    if (next_error != xmlscan::npos && next_error < resume) next_error = xmlscan::Find(s, kError, resume);
    if (next_warning != xmlscan::npos && next_warning < resume) next_warning = xmlscan::Find(s, kWarning, resume);
  }
}

// The text of the first element inside `inner` whose local name is `local`, or nullopt.
std::optional<std::string_view> child(std::string_view inner, std::string_view local) {
  Tag t;
  for (size_t pos = 0; xmlscan::NextTag(inner, pos, &t); pos = t.end) {
    if (t.Opening() && t.Local() == local) return xmlscan::Inner(inner, t);
  }
  return std::nullopt;
}

}  // namespace

std::vector<RPCError> ReadRPCErrors(std::string_view reply) {
  std::vector<RPCError> out;
  forEachErrorElement(reply, true, [&](Kind kind, std::string_view inner) {
    RPCError e;
    if (kind == Kind::kRPCError) {
      e.severity = std::string(base::TrimSpace(child(inner, "error-severity").value_or("")));
      e.message = collapse(child(inner, "error-message").value_or(""));
      e.path = collapse(child(inner, "error-path").value_or(""));
    } else {
      e.severity = kind == Kind::kJunosError ? "error" : "warning";
      e.message = collapse(child(inner, "message").value_or(""));
    }
    out.push_back(std::move(e));
    return true;
  });
  return out;
}

bool HasRPCError(std::string_view reply) {
  bool failed = false;
  forEachErrorElement(reply, false, [&](Kind kind, std::string_view inner) {
    if (kind == Kind::kRPCError) {
      const std::optional<std::string_view> severity = child(inner, "error-severity");
      failed = !severity || !base::EqualFold(base::TrimSpace(*severity), "warning");
    } else {
      failed = kind == Kind::kJunosError;
    }
    return !failed;
  });
  return failed;
}

}  // namespace tarnwick::netconf
