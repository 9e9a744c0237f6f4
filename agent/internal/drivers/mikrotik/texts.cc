// Small readers of RouterOS attribute texts.
#include <algorithm>
#include <charconv>
#include <limits>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/mikrotik/readers.h"

namespace tarnwick::drivers::mikrotik {

int64_t atoiOrZero(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return 0;
  bool neg = false;
  std::string_view digits = t;
  if (digits.front() == '+' || digits.front() == '-') {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Checking the digits first rejects texts such as "4x" or "+-5" before any conversion, so an
  // out-of-range result below can only come from a true number.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  int64_t v = 0;
  // from_chars accepts a leading minus but not a plus, so only the plus is skipped.
  auto [p, ec] = std::from_chars(t.data() + (t.front() == '+' ? 1 : 0), t.data() + t.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ec == std::errc() && p == t.data() + t.size() ? v : 0;
}

// Digits gather in `pending` until a letter gives them a unit: "1h2m3s" adds 3600, 120 and 3 to
// make 3723. Digits left at the end are never added.
int64_t mtParseDurationSeconds(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  int64_t total = 0, pending = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c >= '0' && c <= '9') {
      // Once `pending` reaches a tenth of the 64-bit limit, further digits are ignored, so this
      // multiplication cannot overflow.
      if (pending < std::numeric_limits<int64_t>::max() / 10) pending = pending * 10 + (c - '0');
      continue;
    }
    int64_t n = pending;
    pending = 0;
    switch (c) {
      case 'm':
        // "m" alone means minutes, so the next character must be checked first; otherwise "500ms"
        // would count as 500 minutes and the "s" would be read on its own.
        if (i + 1 < t.size() && t[i + 1] == 's') {
          ++i;  // milliseconds
        } else {
          total += n * 60;
        }
        break;
      case 'w': total += n * 604800; break;
      case 'd': total += n * 86400; break;
      case 'h': total += n * 3600; break;
      case 's': total += n; break;
      default: break;
    }
  }
  return total;
}

bool mtBool(std::string_view text) {
  std::string t = base::ToLower(base::TrimSpace(text));
  return t == "yes" || t == "true";
}

StringList splitCommaList(std::string_view text) {
  StringList out;
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t == "none") return out;
  while (true) {
    size_t c = t.find(',');
    // When no comma is left, `c` is npos and substr takes the whole rest, so the last part is
    // handled before the loop ends.
    std::string_view part = base::TrimSpace(t.substr(0, c));
    if (!part.empty()) out.emplace_back(part);
    if (c == std::string_view::npos) break;
    t.remove_prefix(c + 1);
  }
  return out;
}

std::string_view stripValue(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  // Trimming comes last, so spaces inside the quotes go too, while a space outside them shields
  // the quotes from removal. The result is a view into the argument.
  return base::TrimSpace(text);
}

std::string_view remoteAddress(const rosapi::Row& row) {
  for (std::string_view k : {"remote.address", "remote-address", "address"}) {
    // An attribute that is present but empty does not stop the search; the next spelling is tried.
    if (std::string_view v = row.Get(k); !v.empty()) return v;
  }
  return {};
}

bool readOnlyAttr(std::string_view name) {
  static constexpr std::string_view kReadOnly[] = {"dynamic", "invalid", "inactive", "builtin", "default",
                                                   "running", "active", "established", "creation-time"};
  // An empty name and any name starting with a dot count as read-only without being in the table.
  return name.empty() || name.front() == '.' ||
         std::find(std::begin(kReadOnly), std::end(kReadOnly), name) != std::end(kReadOnly);
}

std::string_view needsRecreate(std::string_view note) {
  std::string lower = base::ToLower(note);
  for (std::string_view phrase : {"prefix limit", "missing or disabled template"}) {
    // Returns the literal and not a part of `lower`, which is destroyed on return.
    if (lower.find(phrase) != std::string::npos) return phrase;
  }
  return {};
}

}  // namespace tarnwick::drivers::mikrotik
