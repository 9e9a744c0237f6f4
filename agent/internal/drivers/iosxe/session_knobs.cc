// "session_knobs": default-originate per neighbour and address family.
#include "agent/internal/drivers/iosxe/internal.h"
#include "agent/internal/drivers/iosxe/patterns.h"
#include "agent/internal/drivers/iosxe/readers.h"
#include "agent/internal/drivers/textread/textread.h"

namespace tarnwick::drivers::iosxe {

// Walks the text line by line, remembering the last address family matched, and turns each
// neighbor line that matches the default-originate pattern into one string. Matches found before
// an address family are skipped, and the collected strings pass through FirstSeen before they are
// returned.
std::vector<std::string> ParseIosXeSessionKnobs(std::string_view text) {
  text = detail::Trim(text);
  if (text.empty()) return {};
  const re2::RE2& af = Pat(kPatAddressFamily);
  const re2::RE2& knob = Pat(kPatDefaultOriginate);
  std::string_view family;
  std::vector<std::string> knobs;
  detail::ForEachLine(text, [&](std::string_view line) {
    std::string_view head = detail::Trim(line);
    re2::StringPiece g1;
    const re2::StringPiece l(line.data(), line.size());
    if (head.starts_with("address-family ") && re2::RE2::PartialMatch(l, af, &g1)) {
      // A 6 anywhere in the captured name decides the family, so a capture of vpnv6 gives ipv6 and
      // vpnv4 gives ipv4.
      family = std::string_view(g1.data(), g1.size()).find('6') != std::string_view::npos ? "ipv6" : "ipv4";
      return;
    }
    if (family.empty() || !head.starts_with("neighbor ") || !re2::RE2::PartialMatch(l, knob, &g1)) return;
    std::string k(g1.data(), g1.size());
    (((k += '/') += family) += "|default-originate");
    knobs.push_back(std::move(k));
  });
  textread::FirstSeen out;
  for (const std::string& k : knobs) out.Add(k);
  return out.Take();
}

}  // namespace tarnwick::drivers::iosxe
