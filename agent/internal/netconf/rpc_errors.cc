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
#include "agent/internal/base/xml.h"
#include "agent/internal/netconf/readers.h"

namespace tarnwick::netconf {
namespace {

namespace xml = base::xml;
constexpr size_t npos = std::string_view::npos;

bool endsName(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '>' || c == '/'; }

enum class Kind { kNone, kRPCError, kJunosError, kJunosWarning };

// What the element whose opening tag has its name end at `name_end` is (kNone when there is no
// opening tag there); *element receives it.
Kind kindAt(std::string_view s, size_t name_end, xml::Element* element) {
  if (name_end >= s.size() || !endsName(s[name_end])) return Kind::kNone;
  // Back to the "<": element names, prefix included, are short.
  const size_t lowest = name_end > 256 ? name_end - 256 : 0;
  size_t b = name_end;
  while (b > lowest && s[b - 1] != '<' && !endsName(s[b - 1])) --b;
  if (b == 0 || s[b - 1] != '<') return Kind::kNone;
  const std::string_view name = s.substr(b, name_end - b);
  Kind kind = Kind::kNone;
  if (xml::LocalName(name) == "rpc-error") {
    kind = Kind::kRPCError;
  } else if (name == "xnm:error") {
    kind = Kind::kJunosError;
  } else if (name == "xnm:warning") {
    kind = Kind::kJunosWarning;
  }
  if (kind == Kind::kNone) return kind;
  *element = xml::ElementAt(s, b - 1);  // a cut-off element runs to the end: its severity still counts
  return element->found() ? kind : Kind::kNone;
}

// Calls fn(kind, element text) for each error element in reply order (also warnings when
// `warnings`), until fn returns false. Every such element name ends in "error" or "warning", so
// one fast search per word finds the candidates.
template <class Fn>
void forEachErrorElement(std::string_view s, bool warnings, Fn&& fn) {
  constexpr std::string_view kError = "error", kWarning = "warning";
  size_t next_error = xml::Find(s, kError);
  size_t next_warning = warnings ? xml::Find(s, kWarning) : npos;
  while (next_error != npos || next_warning != npos) {
    const bool is_error = next_error <= next_warning;  // npos is the largest offset
    const size_t at = is_error ? next_error : next_warning;
    const size_t name_end = at + (is_error ? kError.size() : kWarning.size());
    size_t resume = name_end;
    xml::Element e;
    if (const Kind kind = kindAt(s, name_end, &e); kind != Kind::kNone) {
      resume = static_cast<size_t>(e.whole.data() - s.data()) + e.whole.size();
      if (!fn(kind, e.inner)) return;
    }
    if (next_error != npos && next_error < resume) next_error = xml::Find(s, kError, resume);
    if (next_warning != npos && next_warning < resume) next_warning = xml::Find(s, kWarning, resume);
  }
}

// The text of the first element inside `inner` whose local name is `local`, or nullopt.
std::optional<std::string_view> child(std::string_view inner, std::string_view local) {
  const xml::Element e = xml::First(inner, local, xml::Names::kLocal);
  if (!e.found()) return std::nullopt;
  return e.inner;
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
