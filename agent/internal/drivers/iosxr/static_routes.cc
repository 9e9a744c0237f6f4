// Static routes: the artifact's "router static" section and its payload in the static-route
// model, and the reader of that model's configuration.
#include <optional>
#include <unordered_set>

#include "agent/internal/base/xml.h"
#include "agent/internal/drivers/iosxr/internal.h"
#include "agent/internal/drivers/iosxr/readers.h"
#include "agent/internal/drivers/iosxr/translate.h"
#include "agent/internal/netconf/readers.h"

namespace tarnwick::drivers::iosxr {
namespace {

// Converts static routes in both directions: from the artifact's "router static" lines to the XML
// payload, and from a configuration reply to observed routes. On the way out, parseXRStaticSection
// tracks section, VRF and address family line by line, parseStaticStmt splits one route line, and
// buildXRStaticXML writes the routes grouped by family through appendPrefixes. On the way in,
// ParseIosXrStaticRoutesXML collects fields from a token stream and forms a route whenever a
// next-hop element closes. The payload covers the default VRF, while the reader also handles named
// VRFs.
bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<XRStaticRoute> parseStaticStmt(std::string_view line, bool v6) {
  std::string_view f[16];
  const size_t n = detail::Fields(line, f, 16);
  if (n < 2) return std::nullopt;
  size_t slash = f[0].find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  XRStaticRoute r;
  r.prefix = std::string(f[0].substr(0, slash));
  r.prefix_len = base::IntOrZero(f[0].substr(slash + 1));
  r.is_v6 = v6;
  // Stops one word early so that f[i + 1] exists; a trailing "tag" without a value is ignored. If
  // the keyword repeats, the last one wins.
  for (size_t i = 1; i + 1 < n; ++i) {
    if (f[i] == "tag") r.tag = base::IntOrZero(f[i + 1]);
  }
  if (isASCIILetter(f[1][0])) {
    r.interface = std::string(f[1]);
    // After an interface the third word is optional and may be a keyword, so it is taken as a next
    // hop only if it contains a dot or a colon: "Null0 tag 5" leaves the next hop empty.
    if (n >= 3 && f[2] != "bfd" && f[2] != "tag" && f[2] != "description" &&
        (detail::Contains(f[2], ".") || detail::Contains(f[2], ":"))) {
      r.next_hop = std::string(f[2]);
    }
  } else {
    r.next_hop = std::string(f[1]);
  }
  return r;
}

void appendPrefixes(std::string& out, const std::vector<XRStaticRoute>& routes, bool v6) {
  // A back_inserter refers to the string and not to a position in it, so it stays valid when out
  // is also appended to directly below.
  auto it = std::back_inserter(out);
  for (const XRStaticRoute& r : routes) {
    // Skips the other family, which is written by a second call over the same list. The
    // empty-prefix test matches the one in buildXRStaticXML, so a container opened there receives
    // at least one route.
    if (r.is_v6 != v6 || r.prefix.empty()) continue;
    fmt::format_to(it, "<vrf-prefix><prefix>{}</prefix><prefix-length>{}</prefix-length><vrf-route><vrf-next-hop-table>",
                   netconf::XMLEscape(r.prefix), r.prefix_len);
    // The tags take 11 of the 32 inline characters, which leaves 21 for the number before the
    // buffer needs the heap. Tag 0 stands for no tag and writes nothing.
    fmt::basic_memory_buffer<char, 32> tag;
    if (r.tag != 0) fmt::format_to(std::back_inserter(tag), "<tag>{}</tag>", r.tag);
    const std::string_view tag_text(tag.data(), tag.size());
    // The fields that are set choose the element, and the combined form must be tested first, or a
    // route with both would lose one of them.
    if (!r.interface.empty() && !r.next_hop.empty()) {
      fmt::format_to(it,
                     "<vrf-next-hop-interface-name-next-hop-address><interface-name>{}</interface-name>"
                     "<next-hop-address>{}</next-hop-address>{}</vrf-next-hop-interface-name-next-hop-address>",
                     netconf::XMLEscape(r.interface), netconf::XMLEscape(r.next_hop), tag_text);
    } else if (!r.interface.empty()) {
      fmt::format_to(it, "<vrf-next-hop-interface-name><interface-name>{}</interface-name>{}</vrf-next-hop-interface-name>",
                     netconf::XMLEscape(r.interface), tag_text);
    } else if (!r.next_hop.empty()) {
      fmt::format_to(it,
                     "<vrf-next-hop-next-hop-address><next-hop-address>{}</next-hop-address>{}"
                     "</vrf-next-hop-next-hop-address>",
                     netconf::XMLEscape(r.next_hop), tag_text);
    }
    out += "</vrf-next-hop-table></vrf-route></vrf-prefix>";
  }
}

}  // namespace

std::vector<XRStaticRoute> parseXRStaticSection(std::string_view text) {
  std::vector<XRStaticRoute> out;
  bool in_section = false, in_vrf = false, v6 = false;
  detail::ForEachLine(text, [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    if (line == "router static") {
      in_section = true;
      in_vrf = false;
      return;
    }
    if (!in_section) return;
    // The section's lines are indented: the first later line at column 0 (its own closing "!"
    // included) ends it, so what follows is never read as a route.
    if (!raw.empty() && raw[0] != ' ' && raw[0] != '\t' && raw[0] != '\r') {
      in_section = false;
      return;
    }
    // Remarks are skipped here, while a bare "!" passes on to the separator test below.
    if (line.empty() || line.starts_with("!!") || line.starts_with("! ")) return;
    if (line.starts_with("vrf ")) {
      // Stays set until the next "router static" line, because a "!" may close a nested block and
      // not the VRF. Routes under a VRF, and whatever follows it in the section, are therefore
      // left out.
      in_vrf = true;
      return;
    }
    if (line == "!" || in_vrf) return;
    if (line.starts_with("address-family ")) {
      // Applies to the route lines that follow, up to the next address-family line.
      v6 = detail::Contains(line, "ipv6");
      return;
    }
    if (line.starts_with("no ")) return;
    if (line.starts_with("router ")) {
      in_section = false;
      return;
    }
    if (std::optional<XRStaticRoute> r = parseStaticStmt(line, v6)) out.push_back(std::move(*r));
  });
  return out;
}

std::string buildXRStaticXML(const std::vector<XRStaticRoute>& routes) {
  // A first pass finds which families occur, so that no empty container is written and a list
  // without usable routes gives an empty string.
  bool v4 = false, v6 = false;
  for (const XRStaticRoute& r : routes) {
    if (r.prefix.empty()) continue;
    (r.is_v6 ? v6 : v4) = true;
  }
  if (!v4 && !v6) return "";
  // One buffer, sized for the usual route: the payload is several times the route lines.
  std::string out;
  out.reserve(256 + routes.size() * 400);
  fmt::format_to(std::back_inserter(out), "<router-static xmlns=\"{}\"><default-vrf><address-family>",
                 detail::NS("Cisco-IOS-XR-ip-static-cfg"));
  if (v4) {
    out += "<vrfipv4><vrf-unicast><vrf-prefixes>";
    appendPrefixes(out, routes, false);
    out += "</vrf-prefixes></vrf-unicast></vrfipv4>";
  }
  if (v6) {
    out += "<vrfipv6><vrf-unicast><vrf-prefixes>";
    appendPrefixes(out, routes, true);
    out += "</vrf-prefixes></vrf-unicast></vrfipv6>";
  }
  out += "</address-family></default-vrf></router-static>";
  return out;
}

// ---- the static-route model's configuration ----

std::optional<std::vector<ObservedStaticRoute>> ParseIosXrStaticRoutesXML(std::string_view reply) {
  if (!detail::Contains(reply, "router-static")) return std::nullopt;
  std::vector<ObservedStaticRoute> out;
  std::unordered_set<std::string> taken;  // routes equal in all four fields are taken once
  std::string text, vrf, addr, len, ifname, nh;
  base::xml::Tokenizer t(reply);
  // The element being closed is still last on the open stack, so its parent is second from the
  // end. The check keeps a "prefix" or "vrf-name" under some other element from being taken.
  auto parentIs = [&](std::string_view name) {
    const auto& open = t.open();
    return open.size() >= 2 && open[open.size() - 2] == name;
  };
  auto trimmed = [&] { return std::string(base::TrimSpace(netconf::XMLUnescape(text))); };
  // Turns the collected fields into one route. It needs both address and length, and gives up when
  // CanonicalPrefix returns an empty string.
  auto form = [&] {
    if (addr.empty() || len.empty()) return;
    std::string prefix = CanonicalPrefix(addr + "/" + len);
    if (prefix.empty()) return;
    ObservedStaticRoute r{vrf, std::move(prefix), "", ""};
    // The address takes precedence: with an interface also present the type is "address" and the
    // interface name is not recorded. With neither, type and next hop stay empty and the route is
    // still kept.
    if (!nh.empty()) {
      r.type = "address";
      r.next_hop = nh;
    } else if (base::EqualFold(ifname, "Null0")) {
      r.type = "discard";
    } else if (!ifname.empty()) {
      r.type = "interface";
      r.next_hop = ifname;
    }
    // The separator keeps field boundaries distinct, so "ab" then "c" does not equal "a" then
    // "bc".
    if (!taken.insert(fmt::format("{}\x1f{}\x1f{}\x1f{}", r.vrf, r.prefix, r.type, r.next_hop)).second) return;
    out.push_back(std::move(r));
  };
  // The loop also ends where the tokenizer cannot go on, and the routes formed by then are
  // returned.
  for (base::xml::Token tok; t.Next(tok);) {
    if (tok.kind == base::xml::TokenKind::kText) {
      text.append(tok.text);
      continue;
    }
    if (tok.kind == base::xml::TokenKind::kStart) {
      // Cleared at the start and not after a route, so several next hops under one prefix each
      // form a route with the same address and length, while the next prefix inherits nothing.
      if (tok.name == "vrf-prefix") addr.clear(), len.clear();
      text.clear();
      continue;
    }
    const std::string_view n = tok.name;
    if (n == "vrf-name" && parentIs("vrf")) {
      vrf = trimmed();
    } else if (n == "prefix" && parentIs("vrf-prefix")) {
      addr = trimmed();
    } else if (n == "prefix-length" && parentIs("vrf-prefix")) {
      len = trimmed();
    } else if (n == "interface-name") {
      ifname = trimmed();
    } else if (n == "next-hop-address") {
      nh = trimmed();
    } else if (n == "vrf-next-hop-next-hop-address" || n == "vrf-next-hop-interface-name" ||
               n == "vrf-next-hop-interface-name-next-hop-address") {
      form();
      // Reset after each next hop; otherwise an interface-only hop that follows would inherit the
      // previous address and be typed "address".
      ifname.clear();
      nh.clear();
    } else if (n == "vrf") {
      // Without this, a default-vrf section placed after the named VRFs would be recorded under
      // the last VRF's name.
      vrf.clear();
    }
    text.clear();
  }
  SortObservedStaticRoutes(out);
  return out;
}

}  // namespace tarnwick::drivers::iosxr
