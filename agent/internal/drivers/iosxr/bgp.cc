// The "router bgp" section of the artifact and its payload in the BGP configuration model.
#include <optional>

#include "agent/internal/drivers/iosxr/internal.h"
#include "agent/internal/drivers/iosxr/translate.h"
#include "agent/internal/netconf/readers.h"

namespace tarnwick::drivers::iosxr {
namespace {

// Digits only, no sign or blank. Ten digits are enough for the largest limit used here,
// 4294967295, and the length cap keeps `v` far from overflowing 64 bits. `*out` is written only on
// success.
bool parseUint(std::string_view s, uint64_t max, int64_t* out) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

// "10.0.0.0/24" -> ("10.0.0.0", 24); no "/" -> ("", 0).
std::pair<std::string_view, int64_t> splitPrefix(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return {{}, 0};
  return {s.substr(0, slash), base::IntOrZero(s.substr(slash + 1))};
}

// "address-family ipv4 unicast" -> "ipv4-unicast" (only the first blank becomes "-").
std::string familyName(std::string_view rest) {
  std::string out(rest);
  if (size_t sp = out.find(' '); sp != std::string::npos) out[sp] = '-';
  return out;
}

// The caller must already have matched `keyword` at the start of `line`; substr throws if the line
// is shorter than the keyword.
std::string_view after(std::string_view line, std::string_view keyword) {
  return base::TrimSpace(line.substr(keyword.size()));
}

}  // namespace

// Reads plain and dotted notation: "1.10" is 1 * 65536 + 10 = 65546. Each half must fit 16 bits,
// and a second dot fails because the low half is then not all digits.
bool parseASNumber(std::string_view s, int64_t* out) {
  size_t dot = s.find('.');
  if (dot == std::string_view::npos) return parseUint(s, 0xFFFFFFFFu, out);
  int64_t hi = 0, lo = 0;
  if (!parseUint(s.substr(0, dot), 0xFFFF, &hi) || !parseUint(s.substr(dot + 1), 0xFFFF, &lo)) return false;
  *out = (hi << 16) | lo;
  return true;
}

// A state machine over the lines. Each open block sits in an optional and moves into its parent at
// its closing "!", or when a line opens the next block. The tests run in a fixed order: the
// skipping of templates and VRFs comes before the tests for neighbours and families, so that lines
// inside those blocks are not taken for the default VRF's own.
base::Result<XRBGPConfig> parseXRBGPSection(std::string_view text) {
  XRBGPConfig cfg;
  bool router = false, vrf_seen = false;
  std::optional<XRRPKIServer> rpki;
  std::optional<XRNeighbor> nbr;
  std::optional<XRNeighborAF> naf;
  std::optional<std::string> gaf;
  // Inside a neighbor-group, af-group or session-group: the blocks still open in it.
  int template_depth = 0;
  // Set by readAS at the first AS number it cannot read. The remaining lines are then ignored, and
  // the whole parse fails rather than return a configuration with a wrong AS.
  base::Error err;

  // The family has to move into its neighbour before the neighbour moves into `cfg`. The resets
  // are needed because an optional still holds a value after a move, and the next "!" would push
  // that emptied entry again.
  auto closeAll = [&] {
    if (rpki) cfg.rpki_servers.push_back(std::move(*rpki));
    if (naf && nbr) nbr->afs.push_back(std::move(*naf));
    if (nbr) cfg.neighbors.push_back(std::move(*nbr));
    rpki.reset();
    naf.reset();
    nbr.reset();
  };
  // An AS number read into `field`; the line is refused when it holds one this parser cannot read.
  auto readAS = [&](std::string_view line, std::string_view keyword, int64_t& field) {
    std::string_view words[1];
    if (detail::Fields(after(line, keyword), words, 1) == 0) return;
    if (!parseASNumber(words[0], &field)) {
      err = base::Errorf("cannot read the AS number {} in the line {}", base::Quote(words[0]), base::Quote(line));
    }
  };

  detail::ForEachLine(text, [&](std::string_view raw) {
    if (!err.ok()) return;
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with("!!")) return;
    if (line.starts_with("router bgp ")) {
      readAS(line, "router bgp ", cfg.asn);
      router = true;
      return;
    }
    // Lines before "router bgp" and after the "!" that ends the section belong to other parts of
    // the artifact.
    if (!router) return;
    // A neighbor-group with one address family goes 1, 2, and back to 0 over its two "!" lines.
    // Without the count, the family's "!" would end the skipping early, and the group's own "!"
    // would find nothing open and end the router section.
    if (template_depth > 0) {
      if (line == "!") {
        --template_depth;
      } else if (line.starts_with("address-family ")) {
        ++template_depth;
      }
      return;
    }
    if (line.starts_with("vrf ")) {
      closeAll();
      vrf_seen = true;
      return;
    }
    // The flag is never cleared, so no neighbour, network or RPKI server after the first vrf is
    // read; those of the default VRF have to come before it.
    if (vrf_seen) return;
    if (line.starts_with("neighbor-group ") || line.starts_with("af-group ") || line.starts_with("session-group ")) {
      // Templates are not neighbours: their lines and their own closing "!" are skipped.
      closeAll();
      template_depth = 1;
      return;
    }
    if (line.starts_with("bgp router-id ")) {
      cfg.router_id = std::string(after(line, "bgp router-id "));
      return;
    }
    if (line.starts_with("rpki server ")) {
      closeAll();
      rpki.emplace().address = std::string(after(line, "rpki server "));
      return;
    }
    // Only the server's own lines are taken here. Others fall through to the tests below, which is
    // how "!" reaches the code that closes the server.
    if (rpki) {
      if (line.starts_with("transport tcp port ")) {
        std::string_view words[1];
        int64_t port = 0;
        // A port that does not parse leaves the field as it was, and buildXRBGPXML writes a port
        // only when it is above zero.
        if (detail::Fields(after(line, "transport tcp port "), words, 1) == 1 && base::ParseInt64(words[0], &port)) {
          rpki->port = port;
        }
        return;
      }
      if (line.starts_with("bind-source interface ")) {
        rpki->source_interface = std::string(after(line, "bind-source interface "));
        return;
      }
      if (line.starts_with("preference ")) return;
    }
    if (line.starts_with("neighbor ")) {
      closeAll();
      nbr.emplace().address = std::string(after(line, "neighbor "));
      return;
    }
    if (line.starts_with("address-family ")) {
      std::string fam = familyName(after(line, "address-family "));
      // The same line opens a neighbour's family or a global one, depending on whether a neighbour
      // is open. A family still open in that neighbour is stored first, so two families in a row
      // without a "!" between them are both kept.
      if (nbr) {
        if (naf) nbr->afs.push_back(std::move(*naf));
        naf.emplace().family = std::move(fam);
      } else {
        // A repeated global family is listed once but still becomes the current one, so the
        // networks and aggregates after it are filed under it.
        bool known = false;
        for (const std::string& f : cfg.global_afs) known = known || f == fam;
        if (!known) cfg.global_afs.push_back(fam);
        gaf = std::move(fam);
      }
      return;
    }
    std::string_view f[8];
    const size_t nf = detail::Fields(line, f, 8);
    if (gaf && (line.starts_with("network ") || line.starts_with("aggregate-address "))) {
      if (nf < 2) return;
      auto [prefix, len] = splitPrefix(f[1]);
      if (prefix.empty()) return;
      if (line.starts_with("network ")) {
        cfg.networks.push_back({*gaf, std::string(prefix), len});
      } else {
        cfg.aggregates.push_back({*gaf, std::string(prefix), len, detail::Contains(line, "summary-only"),
                                  detail::Contains(line, "as-set")});
      }
      return;
    }
    if (nbr && line.starts_with("remote-as ")) {
      readAS(line, "remote-as ", nbr->remote_as);
      return;
    }
    if (nbr && line.starts_with("description ")) {
      nbr->description = std::string(after(line, "description "));
      return;
    }
    if (naf && line.starts_with("route-policy ")) {
      if (nf < 3) return;
      // The second word is the policy and the last word the direction: "route-policy PASS in" sets
      // policy_in to PASS. Any other last word changes nothing.
      std::string_view last = f[nf - 1];
      if (last == "in") naf->policy_in = std::string(f[1]);
      if (last == "out") naf->policy_out = std::string(f[1]);
      return;
    }
    // "maximum-prefix 1000 80 discard-extra-paths" gives a limit of 1000, a percentage of 80 and
    // the discard flag.
    if (naf && line.starts_with("maximum-prefix ")) {
      if (nf >= 2) naf->max_prefix = base::IntOrZero(f[1]);
      if (nf >= 3) naf->max_pfx_pct = base::IntOrZero(f[2]);
      naf->discard_extra = detail::Contains(line, "discard-extra-paths");
      return;
    }
    // A "!" closes one block, the innermost first, so a neighbour with one family takes two. With
    // nothing open it ends the router section itself. Lines that no test above recognised are
    // dropped here without an error.
    if (line != "!") return;
    if (naf) {
      if (nbr) nbr->afs.push_back(std::move(*naf));
      naf.reset();
    } else if (gaf) {
      gaf.reset();
    } else if (nbr) {
      cfg.neighbors.push_back(std::move(*nbr));
      nbr.reset();
    } else if (rpki) {
      cfg.rpki_servers.push_back(std::move(*rpki));
      rpki.reset();
    } else {
      router = false;
    }
  });
  if (!err.ok()) return base::Fail(err);
  // Keeps the blocks still open when the text ends without their closing "!".
  closeAll();
  return cfg;
}

// Gives an empty string when there is no AS number or nothing to configure under it; a router ID
// or global families alone do not produce a payload.
std::string buildXRBGPXML(const XRBGPConfig& c) {
  if (c.asn == 0 ||
      (c.neighbors.empty() && c.aggregates.empty() && c.networks.empty() && c.rpki_servers.empty())) {
    return "";
  }
  auto out_it = [](std::string& s) { return std::back_inserter(s); };
  std::string out = fmt::format(
      "<bgp xmlns=\"{}\"><instance><instance-name>default</instance-name><instance-as><as>0</as><four-byte-as>"
      "<as>{}</as><bgp-running/><default-vrf><global>",
      detail::NS("Cisco-IOS-XR-ipv4-bgp-cfg"), c.asn);
  if (!c.router_id.empty()) fmt::format_to(out_it(out), "<router-id>{}</router-id>", netconf::XMLEscape(c.router_id));
  // The views borrow from `c`. Families from global_afs come first, then those named only by an
  // aggregate or a network; without the second group such an entry would have no global-af element
  // to be written in.
  std::vector<std::string_view> fams(c.global_afs.begin(), c.global_afs.end());
  auto addFam = [&](std::string_view f) {
    for (std::string_view g : fams) {
      if (g == f) return;
    }
    fams.push_back(f);
  };
  for (const XRAggregate& a : c.aggregates) addFam(a.family);
  for (const XRNetwork& n : c.networks) addFam(n.family);
  if (!fams.empty()) {
    out += "<global-afs>";
    for (std::string_view fam : fams) {
      fmt::format_to(out_it(out), "<global-af><af-name>{}</af-name><enable/>", netconf::XMLEscape(fam));
      // `any` opens the wrapper at the first match and closes it only if it was opened, so a
      // family without networks gets no empty element. It is reset below to do the same for
      // aggregates.
      bool any = false;
      for (const XRNetwork& n : c.networks) {
        if (n.family != fam) continue;
        if (!any) out += "<sourced-networks>";
        any = true;
        fmt::format_to(out_it(out),
                       "<sourced-network><network-addr>{}</network-addr><network-prefix>{}</network-prefix>"
                       "</sourced-network>",
                       netconf::XMLEscape(n.prefix), n.prefix_len);
      }
      if (any) out += "</sourced-networks>";
      any = false;
      for (const XRAggregate& a : c.aggregates) {
        if (a.family != fam) continue;
        if (!any) out += "<aggregate-addresses>";
        any = true;
        fmt::format_to(out_it(out),
                       "<aggregate-address><aggregate-addr>{}</aggregate-addr><aggregate-prefix>{}</aggregate-prefix>",
                       netconf::XMLEscape(a.prefix), a.prefix_len);
        if (a.as_set) out += "<generate-set-info>true</generate-set-info>";
        if (a.summary_only) out += "<summary-only>true</summary-only>";
        out += "</aggregate-address>";
      }
      if (any) out += "</aggregate-addresses>";
      out += "</global-af>";
    }
    out += "</global-afs>";
  }
  if (!c.rpki_servers.empty()) {
    out += "<rpki-servers>";
    for (const XRRPKIServer& r : c.rpki_servers) {
      if (r.address.empty()) continue;
      fmt::format_to(out_it(out), "<rpki-server><server>{}</server>", netconf::XMLEscape(r.address));
      if (!r.source_interface.empty()) {
        fmt::format_to(out_it(out), "<bindsrc><bindsrc-type>interface</bindsrc-type><bind-src>{}</bind-src></bindsrc>",
                       netconf::XMLEscape(r.source_interface));
      }
      out += "<transport><transport>tcp</transport>";
      if (r.port > 0) fmt::format_to(out_it(out), "<port>{}</port>", r.port);
      out += "</transport><enable/></rpki-server>";
    }
    out += "</rpki-servers>";
  }
  out += "</global><bgp-entity><neighbors>";
  for (const XRNeighbor& n : c.neighbors) {
    if (n.address.empty()) continue;
    fmt::format_to(out_it(out), "<neighbor><neighbor-address>{}</neighbor-address><create/>",
                   netconf::XMLEscape(n.address));
    // The peer's AS is split into 16-bit halves, while the instance above carries its own AS
    // whole: 65546 becomes as-xx 1 and as-yy 10, and 65001 becomes 0 and 65001. Zero stands for no
    // AS and is left out.
    if (n.remote_as != 0) {
      fmt::format_to(out_it(out), "<remote-as><as-xx>{}</as-xx><as-yy>{}</as-yy></remote-as>",
                     (n.remote_as >> 16) & 65535, n.remote_as & 65535);
    }
    if (!n.description.empty()) {
      fmt::format_to(out_it(out), "<description>{}</description>", netconf::XMLEscape(n.description));
    }
    if (!n.afs.empty()) {
      out += "<neighbor-afs>";
      for (const XRNeighborAF& af : n.afs) {
        fmt::format_to(out_it(out), "<neighbor-af><af-name>{}</af-name><activate/>", netconf::XMLEscape(af.family));
        // Without a positive limit the whole element is left out, and with it the discard flag. A
        // percentage of 0 counts as not given and is written as 75.
        if (af.max_prefix > 0) {
          fmt::format_to(out_it(out),
                         "<maximum-prefixes><prefix-limit>{}</prefix-limit><warning-percentage>{}</warning-percentage>",
                         af.max_prefix, af.max_pfx_pct == 0 ? 75 : af.max_pfx_pct);
          if (af.discard_extra) out += "<discard-extra-paths>true</discard-extra-paths>";
          out += "</maximum-prefixes>";
        }
        if (!af.policy_in.empty()) {
          fmt::format_to(out_it(out), "<route-policy-in>{}</route-policy-in>", netconf::XMLEscape(af.policy_in));
        }
        if (!af.policy_out.empty()) {
          fmt::format_to(out_it(out), "<route-policy-out>{}</route-policy-out>", netconf::XMLEscape(af.policy_out));
        }
        out += "</neighbor-af>";
      }
      out += "</neighbor-afs>";
    }
    out += "</neighbor>";
  }
  out += "</neighbors></bgp-entity></default-vrf></four-byte-as></instance-as></instance></bgp>";
  return out;
}

}  // namespace tarnwick::drivers::iosxr
