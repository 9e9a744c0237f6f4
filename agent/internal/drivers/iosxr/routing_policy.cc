// Routing-policy blocks of the artifact and their payload in the policy-repository model.
#include <array>

#include "agent/internal/base/xml.h"
#include "agent/internal/drivers/iosxr/internal.h"
#include "agent/internal/drivers/iosxr/translate.h"
#include "agent/internal/netconf/readers.h"

namespace tarnwick::drivers::iosxr {
namespace {

// Cuts the RPL blocks out of a configuration text and wraps them in the XML of the
// policy-repository model. parseXRConfig walks the lines once, uses the kKinds table to recognise
// a header and its end word, and files the raw block under its name in the matching map of
// PolicyBlocks. buildRoutingPolicyXML then writes those maps out through appendSets and
// appendEntry. The two share text_bytes, which the parser keeps in step with the stored blocks and
// the builder uses to size its buffer.
struct Kind {
  std::string_view header;
  std::string_view end;
  std::map<std::string, std::string> PolicyBlocks::*map;
};

// Tried in this order: the first header that matches wins.
constexpr std::array<Kind, 5> kKinds = {{
    {"prefix-set", "end-set", &PolicyBlocks::prefix_sets},
    {"community-set", "end-set", &PolicyBlocks::community_sets},
    {"large-community-set", "end-set", &PolicyBlocks::large_community_sets},
    {"as-path-set", "end-set", &PolicyBlocks::as_path_sets},
    {"route-policy", "end-policy", &PolicyBlocks::route_policies},
}};

bool isOneWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') return false;
  }
  return true;
}

}  // namespace

// At most one block is open at a time, and open tells which state the scan is in: null while
// looking for a header, otherwise the kind whose end word is awaited. Text outside blocks is
// ignored.
PolicyBlocks parseXRConfig(std::string_view text) {
  PolicyBlocks out;
  const Kind* open = nullptr;
  std::string name;
  const char* block_start = nullptr;  // the block is one run of the text: kept as a view until it ends
  auto store = [&](const char* end) {
    std::string& text = (out.*(open->map))[name];
    // An empty string here means the map entry is new, so nothing is subtracted. If P held 40
    // bytes and is replaced by 30, the total goes from 41 to 0 to 31, counting the one-byte name.
    out.text_bytes -= text.empty() ? 0 : name.size() + text.size();  // a later block replaces it
    text.assign(block_start, end);
    out.text_bytes += name.size() + text.size();
    open = nullptr;
  };
  // Remembers where the latest line ended, for a block still open when the text runs out.
  const char* last_end = nullptr;
  detail::ForEachLine(text, [&](std::string_view line) {
    std::string_view t = base::TrimSpace(line);
    last_end = line.data() + line.size();
    if (open != nullptr) {
      // Inside a block just its own end word counts: a header-like line is body text, and
      // "end-set" does not close a route-policy.
      if (t == open->end) store(last_end);
      return;
    }
    for (const Kind& k : kKinds) {
      // The size test comes first so that indexing the character after the header stays in range.
      // Requiring a space there rejects longer words such as "prefix-sets".
      if (t.size() <= k.header.size() || !t.starts_with(k.header) || t[k.header.size()] != ' ') continue;
      std::string_view rest = base::TrimSpace(t.substr(k.header.size() + 1));
      if (!isOneWord(rest)) return;
      open = &k;
      name.assign(rest);
      // Starts at the untrimmed line, so the header's indentation is kept in the stored text.
      block_start = line.data();
      return;
    }
  });
  // A block without its end word is stored up to the last line.
  if (open != nullptr) store(last_end);
  return out;
}

namespace {

// One list entry: "<entry><key>name</key><body>text</body></entry>".
void appendEntry(std::string& out, std::string_view entry, std::string_view key, std::string_view body,
                 std::string_view name, std::string_view text) {
  out.append("<").append(entry).append("><").append(key).append(">");
  base::xml::AppendText(out, name);
  out.append("</").append(key).append("><").append(body).append(">");
  base::xml::AppendText(out, text);
  out.append("</").append(body).append("></").append(entry).append(">");
}

// The map's order makes the output sorted by name, so equal input gives equal XML. An empty map
// writes no list element.
void appendSets(std::string& out, const std::map<std::string, std::string>& m, std::string_view list,
                std::string_view entry, std::string_view body) {
  if (m.empty()) return;
  out.append("<").append(list).append(">");
  for (const auto& [name, text] : m) appendEntry(out, entry, "set-name", body, name, text);
  out.append("</").append(list).append(">");
}

}  // namespace

std::string buildRoutingPolicyXML(const PolicyBlocks& b) {
  if (b.empty()) return "";
  std::string out;
  // The texts with their tags and a little room for entities: one allocation for the payload.
  const size_t entries = b.prefix_sets.size() + b.community_sets.size() + b.large_community_sets.size() +
                         b.as_path_sets.size() + b.route_policies.size();
  // 17/16 allows one extra byte in sixteen for entities, and 96 covers the tags of one entry: 3200
  // bytes in 10 entries reserve 256 + 3400 + 960 = 4616. A larger payload still works, at the cost
  // of a reallocation.
  out.reserve(256 + b.text_bytes * 17 / 16 + entries * 96);
  out.append("<routing-policy xmlns=\"").append(detail::NS("Cisco-IOS-XR-policy-repository-cfg")).append("\">");
  // The sets wrapper is written if at least one kind of set exists, so a payload of route policies
  // alone has no empty wrapper.
  const bool sets = !b.prefix_sets.empty() || !b.community_sets.empty() || !b.large_community_sets.empty() ||
                    !b.as_path_sets.empty();
  if (sets) out += "<sets>";
  appendSets(out, b.prefix_sets, "prefix-sets", "prefix-set", "rpl-prefix-set");
  appendSets(out, b.community_sets, "community-sets", "community-set", "rpl-community-set");
  appendSets(out, b.large_community_sets, "large-community-sets", "large-community-set", "large-community-set-as-text");
  appendSets(out, b.as_path_sets, "as-path-sets", "as-path-set", "rplas-path-set");
  if (sets) out += "</sets>";
  if (!b.route_policies.empty()) {
    out += "<route-policies>";
    // Written without appendSets because the key element is route-policy-name, not set-name.
    for (const auto& [name, text] : b.route_policies) {
      appendEntry(out, "route-policy", "route-policy-name", "rpl-route-policy", name, text);
    }
    out += "</route-policies>";
  }
  out += "</routing-policy>";
  return out;
}

}  // namespace tarnwick::drivers::iosxr
