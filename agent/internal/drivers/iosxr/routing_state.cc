// VRFs, MPLS and IGP instances of the configuration models, and the token-stream helpers they
// read with.
#include "agent/internal/base/xml.h"
#include "agent/internal/drivers/iosxr/internal.h"
#include "agent/internal/drivers/iosxr/readers.h"
#include "agent/internal/drivers/textread/textread.h"
#include "agent/internal/netconf/readers.h"

namespace tarnwick::drivers::iosxr {
namespace {

namespace xml = base::xml;

// Reads VRF names, MPLS protocols with their interfaces, and IGP instances out of configuration
// replies. The parsers first look for the model's root tag as plain text, then gather names either
// through the two token-stream collectors or, for VRFs, block by block. The collectors gather raw
// text across tokens and pass it to textOf, which trims it, decodes entities if an ampersand is
// present, and trims again because decoding can expose outer spaces. MPLS and IGP results are
// normalised before they are returned.
std::string textOf(const std::string& raw) {
  std::string_view t = base::TrimSpace(raw);
  return t.find('&') == std::string_view::npos ? std::string(t) : std::string(base::TrimSpace(xml::Decode(t)));
}

}  // namespace

// Text counts at any depth inside the element, so a name with a child element yields the joined
// text of both. Results keep document order and duplicates.
std::vector<std::string> xrCollectElementText(std::string_view reply, std::string_view name) {
  std::vector<std::string> out;
  int depth = 0;
  std::string buf;
  xml::Tokenizer t(reply);
  for (xml::Token tok; t.Next(tok);) {
    switch (tok.kind) {
      case xml::TokenKind::kStart:
        if (tok.name == name) {
          ++depth;
          buf.clear();
        }
        break;
      case xml::TokenKind::kText:
        if (depth > 0) buf.append(tok.text);
        break;
      case xml::TokenKind::kEnd:
        if (tok.name == name && depth > 0) {
          if (std::string s = textOf(buf); !s.empty()) out.push_back(std::move(s));
          --depth;
        }
        break;
    }
  }
  return out;
}

std::vector<std::string> xrCollectInterfaceNames(std::string_view reply) {
  std::vector<std::string> out;
  std::string buf;
  xml::Tokenizer t(reply);
  for (xml::Token tok; t.Next(tok);) {
    if (tok.kind == xml::TokenKind::kText) {
      buf.append(tok.text);
      continue;
    }
    if (tok.kind == xml::TokenKind::kEnd && tok.name == "name") {
      const auto& open = t.open();
      // While an end tag is handled, its element is still last on the open stack, so the parent is
      // the entry before it. The size check covers a "name" at the root.
      if (open.size() >= 2 && open[open.size() - 2] == "interface") {
        if (std::string s = textOf(buf); !s.empty()) out.push_back(std::move(s));
      }
    }
    // Clearing at each tag leaves only the text directly before the closing "name"; text tokens
    // skip this through the continue above.
    buf.clear();
  }
  return out;
}

std::optional<std::vector<std::string>> ParseIosXrVrfDefinitions(std::string_view reply) {
  // Keeps a reply without the model (nullopt) apart from a model without VRFs (an empty list).
  if (!detail::Contains(reply, "<vrfs")) return std::nullopt;
  textread::FirstSeen out;
  netconf::ForEachXMLBlock(reply, "vrf", [&](std::string_view v) {
    std::string_view name = base::TrimSpace(netconf::XMLValueView(v, "vrf-name"));
    out.Add(name);
  });
  return out.Take();
}

ObservedMPLS ParseIosXrMPLS(std::string_view ldp, std::string_view rsvp) {
  std::vector<std::string> protocols, interfaces;
  // The tag is matched without its closing bracket, so a root that carries a namespace attribute
  // is found too.
  if (detail::Contains(ldp, "<mpls-ldp")) {
    protocols.emplace_back("ldp");
    interfaces = xrCollectElementText(ldp, "interface-name");
  }
  if (detail::Contains(rsvp, "<rsvp")) {
    protocols.emplace_back("rsvp");
    // RSVP interfaces are keyed by "name" inside "interface", not by "interface-name" as for LDP,
    // hence the other collector.
    for (std::string& i : xrCollectInterfaceNames(rsvp)) interfaces.push_back(std::move(i));
  }
  return NormalizeObservedMPLS(std::move(protocols), std::move(interfaces));
}

std::vector<ObservedIGP> ParseIosXrIGP(std::string_view ospf, std::string_view ospfv3, std::string_view isis) {
  struct Proto {
    std::string_view protocol, root, instance;
    std::string_view reply;
  };
  const Proto protos[] = {{"ospf", "<ospf", "process-name", ospf},
                          {"ospfv3", "<ospfv3", "process-name", ospfv3},
                          {"isis", "<isis", "instance-name", isis}};
  std::vector<ObservedIGP> out;
  for (const Proto& p : protos) {
    if (!detail::Contains(p.reply, p.root)) continue;
    std::vector<std::string> names = xrCollectElementText(p.reply, p.instance);
    // Interfaces are gathered over the whole reply, not per instance: with processes 1 and 2 and
    // interfaces A and B, both records list A and B.
    std::vector<std::string> ifaces = xrCollectElementText(p.reply, "interface-name");
    // A root without an instance name still gives one record, with an empty name, so the protocol
    // and its interfaces are not lost.
    if (names.empty()) names.emplace_back();
    for (std::string& n : names) out.push_back({std::string(p.protocol), std::move(n), ifaces});
  }
  return NormalizeObservedIGPs(std::move(out));
}

}  // namespace tarnwick::drivers::iosxr
