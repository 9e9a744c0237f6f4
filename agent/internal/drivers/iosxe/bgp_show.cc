// BGP neighbours from show commands and from the bgp-state-data operational reply; the
// neighbour detail and route lists of one peer.
#include <algorithm>
#include <unordered_map>

#include "agent/internal/base/xml.h"
#include "agent/internal/drivers/errors.h"
#include "agent/internal/drivers/iosxe/internal.h"
#include "agent/internal/drivers/iosxe/patterns.h"
#include "agent/internal/drivers/iosxe/readers.h"
#include "agent/internal/drivers/textread/textread.h"

namespace tarnwick::drivers::iosxe {

// Turns BGP output, as command text or as an XML reply, into neighbour records, prefix counts,
// route lists and the detail of one peer. The summary table and the XML reply fill the same record
// type and share one uptime parser, while small helpers bring state, family and capability labels
// to one spelling. Text covering several neighbours or families is first cut into sections, each
// ending where the next begins, and only then searched for counts. Apart from the VRF listing,
// which runs a command through its argument, the functions work only on the text passed in and
// keep nothing between calls.
std::vector<BGPNeighborState> parseIOSXEBGPSummary(std::string_view text, std::string_view vrf) {
  std::vector<BGPNeighborState> out;
  bool header = false;
  // A row whose address is longer than the column stands alone on its line and the other
  // columns follow on the next one; the two are read as one row.
  std::string_view pending;
  detail::ForEachLine(text, [&](std::string_view raw) {
    std::string_view line = detail::Trim(raw);
    // Lines before the first header are ignored. A repeated header also drops an address still
    // waiting for its columns, so it cannot join a row of the next table.
    if (line.starts_with("Neighbor")) {
      header = true;
      pending = {};
      return;
    }
    if (!header) return;
    std::vector<std::string_view> f = detail::Fields(line);
    if (f.size() == 1 && (detail::Contains(f[0], ".") || detail::Contains(f[0], ":"))) {
      pending = f[0];
      return;
    }
    // The waiting address is used only when this row has no address of its own at the front. It is
    // cleared right after, so it reaches no further than the next line, even if that line is
    // blank.
    if (!pending.empty() && !f.empty() && !detail::Contains(f[0], ".") && !detail::Contains(f[0], ":")) {
      f.insert(f.begin(), pending);
    }
    pending = {};
    if (f.size() < 5 || (!detail::Contains(f[0], ".") && !detail::Contains(f[0], ":"))) return;
    // "Idle (Admin)", "Idle (PfxCt)": a state of two words in the last column.
    std::string state(f.back());
    // Dropping the last word and blanking the one before keeps the column count of a normal row.
    // With "... never Idle (Admin)" the fields end in "never" and "", so the uptime is still next
    // to last.
    if (f.size() >= 6 && f.back().starts_with('(') && f.back().ends_with(')')) {
      state = std::string(f[f.size() - 2]) + " " + std::string(f.back());
      f.pop_back();
      f.back() = std::string_view();
    }
    BGPNeighborState n;
    n.peer_ip = base::ToLower(f[0]);
    n.vrf = std::string(vrf);
    n.asn = std::string(f[2]);
    std::string_view up = f.size() >= 2 ? f[f.size() - 2] : std::string_view();
    if (up != "never") {
      n.uptime = std::string(up);
      n.uptime_seconds = parseIOSXEUptimeSeconds(up);
    }
    int64_t count = 0;
    // The last column holds either a prefix count or a state: "12" means Established with 12
    // prefixes received, "Active" is the state itself, and the blank left above stands for the
    // two-word state already saved.
    if (f.back().empty()) {
      n.state = state;
    } else if (detail::ParseDecimal(f.back(), &count)) {
      n.state = "Established";
      n.received_prefixes = count;
    } else {
      n.state = std::string(f.back());
    }
    out.push_back(std::move(n));
  });
  return out;
}

// Two forms are read: clock form, where "01:02:03" gives 3723, and unit form, where "1w2d" gives
// 604800 + 172800 = 777600. Empty text and "never" give 0.
int64_t parseIOSXEUptimeSeconds(std::string_view text) {
  // Numbers beyond any uptime saturate instead of overflowing.
  constexpr int64_t kMaxNumber = 1'000'000'000;
  // This is the largest product of a capped number and the biggest unit. Adding two such values
  // still fits in 64 bits, so the sum below can be capped after the addition.
  constexpr int64_t kMaxTotal = kMaxNumber * 31536000;
  std::string_view t = detail::Trim(text);
  if (t.empty() || t == "never") return 0;
  if (std::count(t.begin(), t.end(), ':') == 2) {
    size_t a = t.find(':');
    size_t b = t.find(':', a + 1);
    auto part = [&](std::string_view p) {
      int64_t v = 0;
      return detail::ParseDecimal(p, &v) ? std::min(v, kMaxNumber) : 0;
    };
    return part(t.substr(0, a)) * 3600 + part(t.substr(a + 1, b - a - 1)) * 60 + part(t.substr(b + 1));
  }
  int64_t total = 0, num = 0;
  for (char c : t) {
    if (c >= '0' && c <= '9') {
      num = std::min(num * 10 + (c - '0'), kMaxNumber);
      continue;
    }
    int64_t unit = 0;
    switch (c) {
      case 'y': unit = 31536000; break;
      case 'w': unit = 604800; break;
      case 'd': unit = 86400; break;
      case 'h': unit = 3600; break;
      case 'm': unit = 60; break;
      case 's': unit = 1; break;
      default: break;
    }
    // A character that is not a known unit multiplies by 0 and so discards the number before it.
    // Digits with no unit after them are not added either: "45" gives 0.
    total = std::min(total + num * unit, kMaxTotal);
    num = 0;
  }
  return total;
}

// A failed command and an empty reply both give an empty list, so the caller cannot tell them
// apart.
std::vector<std::string> listIOSXEVRFs(const RunFn& run) {
  base::Result<std::string> out = run("show vrf brief");
  if (!out || out->empty()) return {};
  textread::FirstSeen names;
  detail::ForEachLine(*out, [&](std::string_view raw) {
    std::string_view line = detail::Trim(raw);
    if (line.empty() || line.starts_with('%')) return;
    // Taking the first field relies on the blank-line test above, since a blank line has no
    // fields.
    std::string_view word = detail::Fields(line)[0];
    if (base::EqualFold(word, "Name")) return;
    names.Add(word);
  });
  return names.Take();
}

// In each pair the first number is the accepted count and the second the advertised one, summed
// over the peer's families: advertised/accepted counts of 5/10 and 1/2 give {12, 6}. Keys are
// lower-cased addresses.
std::map<std::string, std::pair<int64_t, int64_t>> parseIOSXEAllNeighborsPrefixes(std::string_view text) {
  std::map<std::string, std::pair<int64_t, int64_t>> out;
  struct Section {
    std::string peer;
    size_t from;
    size_t to;
  };
  std::vector<Section> sections;
  ForEachMatchAll(kPatNeighborSection, text, [&](const Groups& g) {
    // The match is a view into the text, so the pointer difference is its offset.
    size_t start = static_cast<size_t>(g[0].data() - text.data());
    // The previous section is closed here; left open to the end of the text, it would also add up
    // the counts of later peers.
    if (!sections.empty()) sections.back().to = start;
    sections.push_back(Section{base::ToLower(g[1]), start + g[0].size(), text.size()});
  });
  for (const Section& s : sections) {
    // Indexing before the search keeps a peer without counts in the result, as {0, 0}.
    auto& counts = out[s.peer];
    ForEachMatchAll(kPatPrefixCounts, text.substr(s.from, s.to - s.from), [&](const Groups& g) {
      counts.second += detail::IntOrZero(g[1]);
      counts.first += detail::IntOrZero(g[2]);
    });
  }
  return out;
}

std::string xeSessionState(std::string_view state) {
  static const std::unordered_map<std::string_view, std::string_view> kStates = {
      {"fsm-idle", "Idle"},         {"fsm-connect", "Connect"},         {"fsm-active", "Active"},
      {"fsm-opensent", "OpenSent"}, {"fsm-openconfirm", "OpenConfirm"}, {"fsm-established", "Established"},
  };
  // A state that is not in the table is returned unchanged.
  auto it = kStates.find(state);
  return std::string(it == kStates.end() ? state : it->second);
}

std::vector<BGPNeighborState> parseXEBGPOper(std::string_view reply) {
  namespace xml = base::xml;
  std::vector<BGPNeighborState> out;
  xml::Element data = xml::First(reply, "bgp-state-data", xml::Names::kLocal);
  if (!data.found()) return out;
  auto text = [](std::string_view s, std::string_view name) {
    return detail::Trim(xml::Decode(xml::First(s, name, xml::Names::kLocal).inner));
  };
  // The AS numbers are gathered first because the neighbour loop looks them up by address. Both
  // sides lower-case the key, so IPv6 spellings that differ only in case still meet.
  std::unordered_map<std::string, std::string> as_of;
  xml::ForEach(data.inner, "bgp-neighbor-summary", [&](const xml::Element& e) {
    std::string id(text(e.inner, "id")), as(text(e.inner, "as"));
    if (!id.empty() && !as.empty()) as_of[base::ToLower(id)] = as;
  }, xml::Names::kLocal);
  xml::Element neighbors = xml::First(data.inner, "neighbors", xml::Names::kLocal);
  xml::ForEachChild(neighbors.inner, [&](const xml::Element& e) {
    if (xml::LocalName(e.name) != "neighbor") return;
    std::string afi(text(e.inner, "afi-safi"));
    // Records are per family, so a peer listed under both IPv4 and IPv6 unicast gives two; other
    // families are skipped.
    if (afi != "ipv4-unicast" && afi != "ipv6-unicast") return;
    BGPNeighborState n;
    n.peer_ip = base::ToLower(std::string(text(e.inner, "neighbor-id")));
    if (n.peer_ip.empty()) return;
    std::string vrf(text(e.inner, "vrf-name"));
    // The default VRF is written as an empty name.
    n.vrf = vrf == "default" ? "" : vrf;
    n.state = xeSessionState(std::string(text(e.inner, "session-state")));
    if (auto it = as_of.find(n.peer_ip); it != as_of.end()) n.asn = it->second;
    xml::Element activity = xml::First(e.inner, "prefix-activity", xml::Names::kLocal);
    // The count has the same element name in both directions, so the search is narrowed to
    // "received" or "sent" before it is read.
    n.received_prefixes =
        detail::IntOrZero(text(xml::First(activity.inner, "received", xml::Names::kLocal).inner, "current-prefixes"));
    n.advertised_prefixes =
        detail::IntOrZero(text(xml::First(activity.inner, "sent", xml::Names::kLocal).inner, "current-prefixes"));
    std::string up(text(e.inner, "up-time"));
    if (!up.empty() && up != "never") {
      n.uptime = up;
      n.uptime_seconds = parseIOSXEUptimeSeconds(up);
    }
    out.push_back(std::move(n));
  });
  return out;
}

std::vector<std::string> ParseIOSXEAdvertisedRoutes(std::string_view text) {
  textread::FirstSeen out;
  detail::ForEachLine(text, [&](std::string_view line) {
    size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    line.remove_prefix(i);
    if (!line.starts_with('*') && !line.starts_with('>')) return;
    for (std::string_view f : detail::Fields(line)) {
      if (detail::Contains(f, "/")) {
        out.Add(f);
        return;
      }
    }
  });
  return out.Take();
}

// "IPv4 Unicast" becomes "ipv4-unicast", while a label outside the two known families is only
// lower-cased: "VPNv4 Unicast" gives "vpnv4 unicast".
std::string iosxeAFToFamily(std::string_view label) {
  std::string l = base::ToLower(label);
  if (detail::Contains(l, "ipv4") && detail::Contains(l, "unicast")) return "ipv4-unicast";
  if (detail::Contains(l, "ipv6") && detail::Contains(l, "unicast")) return "ipv6-unicast";
  return l;
}

std::string iosxeCapabilityName(std::string_view label) {
  // 11 is the length of the suffix with its leading blank, so "Graceful Restart Capability" ends
  // as "graceful-restart".
  if (label.ends_with(" Capability")) label.remove_suffix(11);
  std::string s(label);
  for (char& c : s) {
    if (c == ' ') c = '-';
  }
  return base::ToLower(s);
}

base::Result<BGPNeighborDetail> ParseIOSXENeighborDetail(std::string_view text, std::string_view peer,
                                                         BGPNeighborDetail* partial) {
  BGPNeighborDetail d;
  d.peer_ip = std::string(peer);
  Groups g;
  auto fail = [&](std::string_view op) -> base::Result<BGPNeighborDetail> {
    // Both failures come before anything is parsed into the record, so the partial result carries
    // just the peer address. It is left untouched on success.
    if (partial) *partial = d;
    return std::unexpected(ErrUnsupported(op, "iosxe"));
  };
  if (!FindFirst(kPatNeighborSection, text, g)) return fail("GetNeighborDetail (peer not present)");
  if (!base::EqualFold(g[1], peer)) return fail("GetNeighborDetail (peer mismatch)");
  // The searches below reuse the same groups, so these values must be copied out before the next
  // one runs.
  d.peer_asn = std::string(g[2]);
  if (FindFirst(kPatDescription, text, g)) d.peer_description = std::string(detail::Trim(g[1]));
  if (FindFirst(kPatRouterID, text, g)) d.peer_router_id = std::string(g[1]);
  // This pattern is tried first because it also yields the uptime; the plain state pattern is the
  // fallback.
  if (FindFirst(kPatEstablished, text, g)) {
    d.state = std::string(g[1]);
    d.uptime = std::string(g[2]);
  } else if (FindFirst(kPatState, text, g)) {
    d.state = std::string(g[1]);
  }
  if (FindFirst(kPatHoldTime, text, g)) {
    d.hold_time_negotiated = detail::IntOrZero(g[1]);
    d.keepalive_negotiated = detail::IntOrZero(g[2]);
  }
  detail::ForEachLine(text, [&](std::string_view raw) {
    std::string_view line = detail::Trim(raw);
    if (!detail::Contains(line, "advertised and received")) return;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return;
    std::string_view label = detail::Trim(line.substr(0, colon));
    // A label ending in "capabilities" is a heading over the list, not a capability.
    if (label.ends_with("capabilities")) return;
    d.capabilities.push_back(iosxeCapabilityName(label));
  });
  struct AF {
    std::string family;
    size_t from, to;
  };
  std::vector<AF> afs;
  ForEachMatchAll(kPatAddressFamilyLabel, text, [&](const Groups& m) {
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    if (!afs.empty()) afs.back().to = start;
    afs.push_back(AF{iosxeAFToFamily(detail::Trim(m[1])), start + m[0].size(), text.size()});
  });
  for (const AF& af : afs) {
    // Only the first pair of counts in a family's section is used, and a family without counts is
    // left out.
    if (FindFirst(kPatPrefixCounts, text.substr(af.from, af.to - af.from), g)) {
      BGPNeighborAF a;
      a.family = af.family;
      a.accepted = detail::IntOrZero(g[2]);
      a.advertised = detail::IntOrZero(g[1]);
      d.address_families.push_back(std::move(a));
    }
  }
  return d;
}

}  // namespace tarnwick::drivers::iosxe
