#include "agent/internal/netconf/readers.h"

#include <charconv>
#include <set>
#include <string_view>

#include "agent/internal/base/text.h"

namespace tarnwick::netconf {
namespace {

using base::TrimSpace;

// "<tag", "</tag>" and the like, built by appending (cheaper than chained concatenation).
std::string joined(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a);
  out.append(b);
  out.append(c);
  return out;
}

// Blocks as views into `s` (the exported SplitXMLBlocks copies them).
std::vector<std::string_view> blocks(std::string_view s, std::string_view tag) {
  std::vector<std::string_view> out;
  ForEachXMLBlock(s, tag, [&](std::string_view b) { out.push_back(b); });
  return out;
}

std::string_view value(std::string_view s, std::string_view tag) { return XMLValueView(s, tag); }

std::string trimmedValue(std::string_view s, std::string_view tag) { return std::string(TrimSpace(value(s, tag))); }

// Whether the element's text is "up", in any case.
bool isUp(std::string_view s, std::string_view tag) { return base::EqualFold(TrimSpace(value(s, tag)), "up"); }

// Appends `text` unless it is empty or already listed; `seen` holds what `out` lists.
void appendNew(std::vector<std::string>& out, std::set<std::string, std::less<>>& seen, std::string text) {
  if (text.empty() || seen.contains(text)) return;
  seen.insert(text);
  out.push_back(std::move(text));
}

// A decimal integer with an optional sign, the whole text; nullopt otherwise.
std::optional<int64_t> parseInt(std::string_view t) {
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t[0] == '-') return std::nullopt;  // one sign at most
  }
  if (t.empty() || t[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// The white space of the readers' patterns (\s): blank, tab, line feed, form feed, carriage return.
bool patternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The code point of a numeric reference body ("#65", "#x41"), or nullopt.
std::optional<uint32_t> numericRef(std::string_view body) {
  if (body.size() < 2 || body[0] != '#') return std::nullopt;
  int base = 10;
  body.remove_prefix(1);
  if (body[0] == 'x' || body[0] == 'X') {
    base = 16;
    body.remove_prefix(1);
  }
  if (body.empty() || body.size() > 8) return std::nullopt;
  uint32_t cp = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), cp, base);
  if (ec != std::errc() || p != body.data() + body.size()) return std::nullopt;
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

}  // namespace

std::string XMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (char c : s) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string XMLUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t amp = s.find('&', pos);
    if (amp == std::string_view::npos) break;
    out.append(s.substr(pos, amp - pos));
    const size_t semi = s.find(';', amp + 1);
    // References are short; a lone "&" stays as it is.
    if (semi == std::string_view::npos || semi - amp > 12) {
      out.push_back('&');
      pos = amp + 1;
      continue;
    }
    const std::string_view body = s.substr(amp + 1, semi - amp - 1);
    if (body == "amp") {
      out.push_back('&');
    } else if (body == "lt") {
      out.push_back('<');
    } else if (body == "gt") {
      out.push_back('>');
    } else if (body == "quot") {
      out.push_back('"');
    } else if (body == "apos") {
      out.push_back('\'');
    } else if (std::optional<uint32_t> cp = numericRef(body)) {
      appendUTF8(out, *cp);
    } else {
      out.push_back('&');
      pos = amp + 1;
      continue;
    }
    pos = semi + 1;
  }
  out.append(s.substr(pos));
  return out;
}

std::vector<std::string> SplitXMLBlocks(std::string_view s, std::string_view tag) {
  std::vector<std::string> out;
  ForEachXMLBlock(s, tag, [&](std::string_view b) { out.emplace_back(b); });
  return out;
}

std::string_view XMLValueView(std::string_view s, std::string_view tag) {
  const std::string open = joined("<", tag, ">");
  const size_t i = s.find(open);
  if (i == std::string_view::npos) return {};
  const size_t from = i + open.size();
  const size_t j = s.find(joined("</", tag, ">"), from);
  if (j == std::string_view::npos) return {};
  return s.substr(from, j - from);
}

std::string ExtractXMLValue(std::string_view s, std::string_view tag) { return std::string(XMLValueView(s, tag)); }

std::string ExtractJunosVersion(std::string_view reply) { return ExtractXMLValue(reply, "junos-version"); }
std::string ExtractJunosModel(std::string_view reply) { return ExtractXMLValue(reply, "product-model"); }

std::vector<std::string> extractAllTagValues(std::string_view s, std::string_view tag) {
  std::vector<std::string> out;
  const std::string open = joined("<", tag);
  const std::string close = joined("</", tag, ">");
  size_t pos = 0;
  for (;;) {
    const size_t i = s.find(open, pos);
    if (i == std::string_view::npos) break;
    const size_t after = i + open.size();
    if (after >= s.size()) break;
    const char c = s[after];
    if (c != '>' && c != ' ' && c != '\t' && c != '\n' && c != '/') {
      pos = after;  // a longer element name
      continue;
    }
    const size_t gt = s.find('>', after);
    if (gt == std::string_view::npos) break;
    if (s[gt - 1] == '/') {
      pos = gt + 1;  // self-closing: no text
      continue;
    }
    const size_t j = s.find(close, gt + 1);
    if (j == std::string_view::npos) break;
    out.emplace_back(s.substr(gt + 1, j - gt - 1));
    pos = j + close.size();
  }
  return out;
}

std::string extractAttrValue(std::string_view s, std::string_view tag, std::string_view attr) {
  const size_t i = s.find(joined("<", tag));
  if (i == std::string_view::npos) return "";
  const size_t gt = s.find('>', i);
  if (gt == std::string_view::npos) return "";
  const std::string_view opening = s.substr(i, gt - i);
  const std::string needle = joined(attr, "=\"");
  const size_t a = opening.find(needle);
  if (a == std::string_view::npos) return "";
  const size_t from = a + needle.size();
  const size_t q = opening.find('"', from);
  if (q == std::string_view::npos) return "";
  return std::string(opening.substr(from, q - from));
}

int64_t extractXMLInt(std::string_view s, std::string_view tag) {
  return parseInt(TrimSpace(value(s, tag))).value_or(0);
}

std::string normalizeJunosPeerAddress(std::string_view s) {
  std::string_view t = TrimSpace(s);
  if (size_t plus = t.find('+'); plus != std::string_view::npos) t = t.substr(0, plus);
  return std::string(t);
}

std::string collapse(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_space = false;
  for (char c : s) {
    if (patternSpace(c)) {
      if (!in_space) out.push_back(' ');
      in_space = true;
    } else {
      out.push_back(c);
      in_space = false;
    }
  }
  return std::string(TrimSpace(out));
}

std::string junosInterfaceKind(std::string_view name) {
  if (name.find('.') != std::string_view::npos) return "subinterface";
  if (name.starts_with("ae")) return "lag";
  if (name.starts_with("lo")) return "loopback";
  if (name.starts_with("fxp")) return "mgmt";
  return "physical";
}

namespace {

// Calls fn(peer address, block) for each "bgp-peer" block, in order; blocks without an address
// are skipped.
template <class Fn>
void forEachPeer(std::string_view reply, Fn&& fn) {
  ForEachXMLBlock(reply, "bgp-peer", [&](std::string_view b) {
    std::string peer = normalizeJunosPeerAddress(value(b, "peer-address"));
    if (!peer.empty()) fn(std::move(peer), b);
  });
}

}  // namespace

std::map<std::string, std::string> ParseBGPNeighbors(std::string_view reply) {
  std::map<std::string, std::string> out;
  forEachPeer(reply,
              [&](std::string peer, std::string_view b) { out[std::move(peer)] = trimmedValue(b, "peer-state"); });
  return out;
}

std::vector<BGPNeighborFull> ParseBGPNeighborsFull(std::string_view reply) {
  std::vector<BGPNeighborFull> out;
  forEachPeer(reply, [&](std::string peer, std::string_view b) {
    BGPNeighborFull row;
    row.peer_ip = std::move(peer);
    for (std::string_view rib : blocks(b, "bgp-rib")) {
      row.received_prefixes += extractXMLInt(rib, "accepted-prefix-count");
      row.advertised_prefixes += extractXMLInt(rib, "advertised-prefix-count");
    }
    row.vrf = trimmedValue(b, "peer-fwd-rti");
    if (row.vrf == "master") row.vrf.clear();
    row.state = trimmedValue(b, "peer-state");
    row.asn = trimmedValue(b, "peer-as");
    row.uptime = trimmedValue(b, "elapsed-time");
    out.push_back(std::move(row));
  });
  return out;
}

std::map<std::string, int64_t> ParseBGPSummaryUptimes(std::string_view reply) {
  std::map<std::string, int64_t> out;
  forEachPeer(reply, [&](std::string peer, std::string_view b) {
    const std::string secs = extractAttrValue(b, "elapsed-time", "junos:seconds");
    if (std::optional<int64_t> v = parseInt(TrimSpace(secs)); v && *v > 0) out[std::move(peer)] = *v;
  });
  return out;
}

BGPNeighborInfo ParseBGPNeighborDetail(std::string_view reply) {
  BGPNeighborInfo info;
  std::vector<std::string_view> peers = blocks(reply, "bgp-peer");
  if (peers.empty()) return info;
  const std::string_view b = peers.front();
  info.peer_address = normalizeJunosPeerAddress(value(b, "peer-address"));
  info.local_address = normalizeJunosPeerAddress(value(b, "local-address"));
  info.peer_as = trimmedValue(b, "peer-as");
  info.peer_router_id = trimmedValue(b, "peer-id");
  info.description = trimmedValue(b, "description");
  info.peer_group = trimmedValue(b, "peer-group");
  info.local_as = trimmedValue(b, "local-as");
  info.local_router_id = trimmedValue(b, "local-id");
  info.state = trimmedValue(b, "peer-state");
  info.elapsed_time = trimmedValue(b, "elapsed-time");
  info.last_error = trimmedValue(b, "last-error");
  info.flap_count = extractXMLInt(b, "flap-count");
  info.negotiated_hold_time = extractXMLInt(b, "active-holdtime");
  info.keepalive_interval = extractXMLInt(b, "keepalive-interval");
  if (std::vector<std::string_view> opts = blocks(b, "bgp-option-information"); !opts.empty()) {
    info.configured_hold_time = extractXMLInt(opts.front(), "holdtime");
  }
  for (std::string_view rib : blocks(b, "bgp-rib")) {
    BGPNeighborAF af;
    af.family = trimmedValue(rib, "name");
    af.accepted = extractXMLInt(rib, "accepted-prefix-count");
    af.advertised = extractXMLInt(rib, "advertised-prefix-count");
    af.received = extractXMLInt(rib, "received-prefix-count");
    af.active_prefix_count = extractXMLInt(rib, "active-prefix-count");
    info.address_families.push_back(std::move(af));
  }
  return info;
}

std::vector<std::string> ParseReceivedPrefixes(std::string_view reply) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (std::string_view b : blocks(reply, "rt")) appendNew(out, seen, trimmedValue(b, "rt-destination"));
  return out;
}

std::vector<InterfaceInfo> ParseInterfaces(std::string_view reply) {
  std::vector<InterfaceInfo> out;
  for (std::string_view phys : blocks(reply, "physical-interface")) {
    std::string name = trimmedValue(phys, "name");
    if (name.empty()) continue;
    InterfaceInfo row;
    row.kind = junosInterfaceKind(name);
    row.admin_up = isUp(phys, "admin-status");
    row.oper_up = isUp(phys, "oper-status");
    row.name = name;
    out.push_back(std::move(row));
    for (std::string_view logical : blocks(phys, "logical-interface")) {
      std::string lname = trimmedValue(logical, "name");
      if (lname.empty()) continue;
      InterfaceInfo l;
      l.name = std::move(lname);
      l.kind = "subinterface";
      l.parent = name;
      l.admin_up = isUp(logical, "admin-status");
      l.oper_up = isUp(logical, "oper-status");
      for (const std::string& raw : extractAllTagValues(logical, "ifa-local")) {
        std::string addr(TrimSpace(raw));
        if (addr.empty()) continue;
        (addr.find(':') != std::string::npos ? l.ipv6 : l.ipv4).push_back(std::move(addr));
      }
      out.push_back(std::move(l));
    }
  }
  return out;
}

std::vector<std::string> ParsePolicyNames(std::string_view reply) {
  std::vector<std::string> out;
  for (std::string_view b : blocks(reply, "policy-statement")) {
    // A blank name would stand for every policy statement in a later delete: left out.
    std::string name = trimmedValue(b, "name");
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> ParsePrefixListNames(std::string_view reply) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (std::string_view tag : {std::string_view("prefix-list"), std::string_view("route-filter-list")}) {
    for (std::string_view b : blocks(reply, tag)) appendNew(out, seen, trimmedValue(b, "name"));
  }
  return out;
}

std::vector<std::string> ParseRPCWarnings(std::string_view reply) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (RPCError& e : ReadRPCErrors(reply)) {
    // Only this exact severity is a warning here; "Warning" is neither read nor taken for success.
    if (e.severity != "warning" || e.message.empty()) continue;
    std::string text = std::move(e.message);
    if (!e.path.empty()) text += joined(" [", e.path, "]");
    appendNew(out, seen, std::move(text));
  }
  return out;
}

bool IsStatementNotFound(std::string_view text) {
  return base::ToLower(text).find("statement not found") != std::string::npos;
}

}  // namespace tarnwick::netconf
