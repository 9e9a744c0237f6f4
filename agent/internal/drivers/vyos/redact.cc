// Secret leaves of a VyOS configuration, in each of its three written forms, replaced by a mark.
#include <array>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/textread/textread.h"
#include "agent/internal/drivers/vyos/readers.h"

namespace tarnwick::drivers::vyos {
namespace {

constexpr std::string_view kMark = "<redacted>";

// Leaf names whose value is a secret: BGP and OSPF passwords and keys, login passwords, IPsec
// and WireGuard keys, API keys, RADIUS and TACACS secrets, SNMP communities.
constexpr std::array<std::string_view, 13> kSecretLeaves = {
    "password",      "encrypted-password", "plaintext-password", "secret",         "key",
    "private-key",   "md5-key",            "pre-shared-secret",  "preshared-key", "shared-secret",
    "authentication-key", "community",     "psk"};

bool secretLeaf(std::string_view w) {
  for (std::string_view s : kSecretLeaves) {
    if (w == s) return true;
  }
  return false;
}

// One word of a set line and where it lies, quotes included.
struct Span {
  std::string word;  // without quotes
  size_t begin, end;
};

// The words of a set line as the router's splitter cuts them (single quotes group and are
// dropped), with their places in the line.
std::vector<Span> spans(std::string_view line) {
  std::vector<Span> out;
  Span cur{"", 0, 0};
  bool quoted = false, open = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ' && !quoted) {
      if (open) out.push_back(std::move(cur));
      cur = {"", 0, 0};
      open = false;
      continue;
    }
    if (!open) {
      cur.begin = i;
      open = true;
    }
    cur.end = i + 1;
    if (c == '\'') {
      quoted = !quoted;
    } else {
      cur.word += c;
    }
  }
  if (open) out.push_back(std::move(cur));
  return out;
}

// A set line with the value after a secret leaf name replaced.
void redactSetLine(std::string_view line, std::string& out) {
  std::vector<Span> w = spans(line);
  size_t at = 0;
  for (size_t i = 1; i + 1 < w.size(); ++i) {
    // "community" is a secret only as SNMP's node (policy community lists are not).
    if (w[i].word == "community" && w[i - 1].word != "snmp") continue;
    if (!secretLeaf(w[i].word)) continue;
    out.append(line.substr(at, w[i + 1].begin - at)).append("'").append(kMark).append("'");
    at = w[i + 1].end;
    ++i;
  }
  out.append(line.substr(at));
}

// A brace-form statement "leaf value": the value replaced.
bool redactBraceLine(std::string_view line, std::string& out) {
  size_t lead = 0;
  while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
  std::string_view body = line.substr(lead);
  size_t sp = body.find(' ');
  if (sp == std::string_view::npos || body.ends_with("{")) return false;
  std::string_view leaf = body.substr(0, sp);
  if (!secretLeaf(leaf) || leaf == "community") return false;
  out.append(line.substr(0, lead)).append(leaf).append(" ").append(kMark);
  return true;
}

void redactJSON(nlohmann::json& node) {
  if (node.is_object()) {
    for (auto& [k, v] : node.items()) {
      if (secretLeaf(k) && k != "community" && (v.is_string() || v.is_number())) {
        v = std::string(kMark);
      } else {
        redactJSON(v);
      }
    }
  } else if (node.is_array()) {
    for (auto& v : node) redactJSON(v);
  }
}

}  // namespace

std::string RedactSecrets(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.starts_with("{")) {
    nlohmann::json j = nlohmann::json::parse(t, nullptr, /*allow_exceptions=*/false);
    if (j.is_object()) {
      redactJSON(j);
      return j.dump(2);
    }
  }
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.starts_with("set ")) {
      redactSetLine(line, out);
    } else if (!redactBraceLine(line, out)) {
      out.append(line);
    }
    if (nl != std::string_view::npos) out += '\n';
    pos = end + 1;
  }
  return out;
}

}  // namespace tarnwick::drivers::vyos
