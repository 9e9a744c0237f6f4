#include "agent/internal/netconf/readers.h"

#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

#include "agent/internal/base/text.h"
#include "agent/internal/base/xml.h"

namespace tarnwick::netconf {
namespace {

using base::TrimSpace;
namespace xml = base::xml;
using xml::Tag;
constexpr size_t npos = std::string_view::npos;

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

// A search text made of a tag name between two marks ("<" name ">"), kept on the stack for the
// short names routers use, so that a search allocates nothing.
class Needle {
 public:
  Needle(std::string_view before, std::string_view tag, std::string_view after) {
    size_ = before.size() + tag.size() + after.size();
    char* p = small_;
    if (size_ > sizeof small_) {
      big_.resize(size_);
      p = big_.data();
    }
    std::memcpy(p, before.data(), before.size());
    std::memcpy(p + before.size(), tag.data(), tag.size());
    std::memcpy(p + before.size() + tag.size(), after.data(), after.size());
  }
  std::string_view view() const { return big_.empty() ? std::string_view(small_, size_) : std::string_view(big_); }

 private:
  char small_[96];
  size_t size_ = 0;
  std::string big_;
};

// Whether the tag at `lt` is exactly "</name>".
bool closesAt(std::string_view s, size_t lt, std::string_view name) {
  return s.size() - lt >= name.size() + 3 && s[lt + 1] == '/' && s.compare(lt + 2, name.size(), name) == 0 &&
         s[lt + 2 + name.size()] == '>';
}

// The offset of the next "</name>" at or after `from`, or npos. The closing tag of a leaf is the
// next tag, so this looks at the tags in between rather than searching the rest of the text.
size_t closeOf(std::string_view s, size_t from, std::string_view name) {
  while (from < s.size()) {
    const void* p = std::memchr(s.data() + from, '<', s.size() - from);
    if (p == nullptr) return npos;
    const size_t i = static_cast<size_t>(static_cast<const char*>(p) - s.data());
    if (closesAt(s, i, name)) return i;
    from = i + 1;
  }
  return npos;
}

// A leaf's text: the text of an element opened by a bare tag and closed by the very next tag.
using Leaf = std::optional<std::string_view>;

// One forward pass over the tags of `s`: fn(tag, leaf) for each, until fn returns false. When the
// tag opens a leaf, the leaf's text comes with it and its closing tag is stepped over.
template <class Fn>
void forEachTag(std::string_view s, Fn&& fn) {
  Tag t;
  for (size_t pos = 0; xml::NextTag(s, pos, &t);) {
    pos = t.end;
    Leaf leaf;
    if (t.bare) {
      if (const void* p = std::memchr(s.data() + t.end, '<', s.size() - t.end); p != nullptr) {
        const size_t lt = static_cast<size_t>(static_cast<const char*>(p) - s.data());
        if (closesAt(s, lt, t.name)) {
          leaf = s.substr(t.end, lt - t.end);
          pos = lt + t.name.size() + 3;
        }
      }
    }
    if (!fn(t, leaf)) return;
  }
}

// The values of a few element names, each that of its first element written exactly "<name>",
// up to the next "</name>" inside the text given (ExtractXMLValue's rule), gathered while one pass
// offers every tag.
template <size_t N>
class FirstValues {
 public:
  explicit FirstValues(const std::array<std::string_view, N>& names) : names_(names) {}

  // Takes the value of `t` (a tag of `within`, with its leaf text when it opens a leaf) when it
  // is the first bare opening tag of a name.
  void Offer(std::string_view within, const Tag& t, Leaf leaf) {
    if (!t.bare || left_ == 0) return;
    for (size_t i = 0; i < N; ++i) {
      if (found_[i] || names_[i] != t.name) continue;
      if (leaf && t.end + leaf->size() + t.name.size() + 3 <= within.size()) {
        values_[i] = *leaf;
      } else if (const size_t close = closeOf(within, t.end, t.name); close != npos) {
        values_[i] = within.substr(t.end, close - t.end);
      }
      found_[i] = true;
      --left_;
      return;
    }
  }
  bool Complete() const { return left_ == 0; }
  std::string_view operator[](size_t i) const { return values_[i]; }
  std::string Trimmed(size_t i) const { return std::string(TrimSpace(values_[i])); }
  int64_t Int(size_t i) const { return parseInt(TrimSpace(values_[i])).value_or(0); }
  bool Up(size_t i) const { return base::EqualFold(TrimSpace(values_[i]), "up"); }

 private:
  std::array<std::string_view, N> names_;
  std::array<std::string_view, N> values_{};
  std::array<bool, N> found_{};
  size_t left_ = N;
};

// The inner blocks of one block as ForEachXMLBlock finds them (an opening tag whose name begins
// with `name`, up to the next "</name>"), followed along the block's one pass of tags.
class InnerBlocks {
 public:
  InnerBlocks(std::string_view block, std::string_view name, bool first_only = false)
      : block_(block), name_(name), close_("</", name, ">"), first_only_(first_only) {}

  // Moves to tag `t`. True when an inner block ended before it: its values are complete.
  bool EndsBefore(const Tag& t) {
    if (end_ == npos || t.begin < end_) return false;
    end_ = npos;
    return true;
  }
  // True when `t` begins an inner block (after EndsBefore).
  bool Opens(const Tag& t) {
    if (end_ != npos || done_ || t.closing || !t.name.starts_with(name_)) return false;
    const size_t close = xml::Find(block_, close_.view(), t.begin);
    done_ = close == npos || first_only_;
    if (close == npos) return false;
    end_ = close + close_.view().size();
    return true;
  }
  bool Inside() const { return end_ != npos; }
  // The text that values inside the current inner block are looked for in.
  std::string_view Within() const { return block_.substr(0, end_); }
  // At the end of the pass: true when an inner block was still open.
  bool Finish() {
    const bool open = end_ != npos;
    end_ = npos;
    return open;
  }

 private:
  std::string_view block_;
  std::string_view name_;
  Needle close_;
  bool first_only_;
  bool done_ = false;
  size_t end_ = npos;
};

// The value of attribute `attr` inside an opening tag's text, or empty.
std::string_view attrIn(std::string_view opening, std::string_view attr) {
  const Needle needle("", attr, "=\"");
  const size_t a = opening.find(needle.view());
  if (a == npos) return {};
  const size_t from = a + needle.view().size();
  const size_t q = opening.find('"', from);
  if (q == npos) return {};
  return opening.substr(from, q - from);
}

// Appends `text` unless it is empty or already listed; `seen` holds what `out` lists.
void appendNew(std::vector<std::string>& out, std::set<std::string, std::less<>>& seen, std::string text) {
  if (text.empty() || seen.contains(text)) return;
  seen.insert(text);
  out.push_back(std::move(text));
}

// The first value of `field` in each block of `tag`, trimmed, in reply order.
template <class Fn>
void forEachFirstValue(std::string_view reply, std::string_view tag, std::string_view field, Fn&& fn) {
  ForEachXMLBlock(reply, tag, [&](std::string_view b) {
    FirstValues<1> v({field});
    forEachTag(b, [&](const Tag& t, Leaf leaf) {
      v.Offer(b, t, leaf);
      return !v.Complete();
    });
    fn(v.Trimmed(0));
  });
}

}  // namespace

std::string XMLEscape(std::string_view s, bool quotes) { return quotes ? xml::Encode(s) : xml::EncodeText(s); }

std::string XMLUnescape(std::string_view s) { return xml::Decode(s); }

XMLSpan NextXMLBlock(std::string_view s, std::string_view tag, size_t pos) {
  const Needle open("<", tag, ""), close("</", tag, ">");
  const size_t i = xml::Find(s, open.view(), pos);
  if (i == npos) return {};
  const size_t j = xml::Find(s, close.view(), i);
  if (j == npos) return {};
  return {i, j + close.view().size()};
}

std::vector<std::string> SplitXMLBlocks(std::string_view s, std::string_view tag) {
  std::vector<std::string> out;
  ForEachXMLBlock(s, tag, [&](std::string_view b) { out.emplace_back(b); });
  return out;
}

std::string_view XMLValueView(std::string_view s, std::string_view tag) {
  const Needle open("<", tag, ">"), close("</", tag, ">");
  const size_t i = xml::Find(s, open.view());
  if (i == npos) return {};
  const size_t from = i + open.view().size();
  const size_t j = xml::Find(s, close.view(), from);
  if (j == npos) return {};
  return s.substr(from, j - from);
}

std::string ExtractXMLValue(std::string_view s, std::string_view tag) { return std::string(XMLValueView(s, tag)); }

std::string ExtractJunosVersion(std::string_view reply) { return ExtractXMLValue(reply, "junos-version"); }
std::string ExtractJunosModel(std::string_view reply) { return ExtractXMLValue(reply, "product-model"); }

std::vector<std::string> extractAllTagValues(std::string_view s, std::string_view tag) {
  std::vector<std::string> out;
  const Needle open("<", tag, ""), close("</", tag, ">");
  size_t pos = 0;
  for (;;) {
    const size_t i = xml::Find(s, open.view(), pos);
    if (i == npos) break;
    const size_t after = i + open.view().size();
    if (after >= s.size()) break;
    const char c = s[after];
    if (c != '>' && c != ' ' && c != '\t' && c != '\n' && c != '/') {
      pos = after;  // a longer element name
      continue;
    }
    const size_t gt = s.find('>', after);
    if (gt == npos) break;
    if (s[gt - 1] == '/') {
      pos = gt + 1;  // self-closing: no text
      continue;
    }
    const size_t j = xml::Find(s, close.view(), gt + 1);
    if (j == npos) break;
    out.emplace_back(s.substr(gt + 1, j - gt - 1));
    pos = j + close.view().size();
  }
  return out;
}

std::string extractAttrValue(std::string_view s, std::string_view tag, std::string_view attr) {
  const size_t i = xml::Find(s, Needle("<", tag, "").view());
  if (i == npos) return "";
  const size_t gt = s.find('>', i);
  if (gt == npos) return "";
  return std::string(attrIn(s.substr(i, gt - i), attr));
}

int64_t extractXMLInt(std::string_view s, std::string_view tag) {
  return parseInt(TrimSpace(XMLValueView(s, tag))).value_or(0);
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

// The Junos readers below read each block in one forward pass over its tags, with the results of
// the search functions above: the first exact "<name>" of a field anywhere in its block, inner
// blocks matched by name prefix up to their first closing tag.

namespace {

// Calls fn(peer address, block) for each "bgp-peer" block, in order, with the block's first
// values of `fields` (fields[0] must be "peer-address"); blocks without an address are skipped.
template <size_t N, class Fn>
void forEachPeer(std::string_view reply, const std::array<std::string_view, N>& fields, Fn&& fn) {
  ForEachXMLBlock(reply, "bgp-peer", [&](std::string_view b) {
    FirstValues<N> v(fields);
    forEachTag(b, [&](const Tag& t, Leaf leaf) {
      v.Offer(b, t, leaf);
      return !v.Complete();
    });
    std::string peer = normalizeJunosPeerAddress(v[0]);
    if (!peer.empty()) fn(std::move(peer), v);
  });
}

}  // namespace

std::map<std::string, std::string> ParseBGPNeighbors(std::string_view reply) {
  std::map<std::string, std::string> out;
  forEachPeer<2>(reply, {"peer-address", "peer-state"},
                 [&](std::string peer, const FirstValues<2>& v) { out[std::move(peer)] = v.Trimmed(1); });
  return out;
}

std::vector<BGPNeighborFull> ParseBGPNeighborsFull(std::string_view reply) {
  std::vector<BGPNeighborFull> out;
  ForEachXMLBlock(reply, "bgp-peer", [&](std::string_view b) {
    enum { kAddress, kState, kAS, kUptime, kInstance };
    FirstValues<5> peer({"peer-address", "peer-state", "peer-as", "elapsed-time", "peer-fwd-rti"});
    InnerBlocks ribs(b, "bgp-rib");
    FirstValues<2> rib({"accepted-prefix-count", "advertised-prefix-count"});
    BGPNeighborFull row;
    auto endRib = [&] {
      row.received_prefixes += rib.Int(0);
      row.advertised_prefixes += rib.Int(1);
      rib = FirstValues<2>({"accepted-prefix-count", "advertised-prefix-count"});
    };
    forEachTag(b, [&](const Tag& t, Leaf leaf) {
      if (ribs.EndsBefore(t)) endRib();
      ribs.Opens(t);
      peer.Offer(b, t, leaf);
      if (ribs.Inside()) rib.Offer(ribs.Within(), t, leaf);
      return true;
    });
    if (ribs.Finish()) endRib();
    row.peer_ip = normalizeJunosPeerAddress(peer[kAddress]);
    if (row.peer_ip.empty()) return;
    row.vrf = peer.Trimmed(kInstance);
    if (row.vrf == "master") row.vrf.clear();
    row.state = peer.Trimmed(kState);
    row.asn = peer.Trimmed(kAS);
    row.uptime = peer.Trimmed(kUptime);
    out.push_back(std::move(row));
  });
  return out;
}

std::map<std::string, int64_t> ParseBGPSummaryUptimes(std::string_view reply) {
  std::map<std::string, int64_t> out;
  ForEachXMLBlock(reply, "bgp-peer", [&](std::string_view b) {
    FirstValues<1> address({"peer-address"});
    std::optional<std::string_view> seconds;
    forEachTag(b, [&](const Tag& t, Leaf leaf) {
      address.Offer(b, t, leaf);
      if (!seconds && !t.closing && t.name.starts_with("elapsed-time")) {
        seconds = attrIn(b.substr(t.begin, t.end - t.begin), "junos:seconds");
      }
      return !(address.Complete() && seconds);
    });
    std::string peer = normalizeJunosPeerAddress(address[0]);
    if (peer.empty() || !seconds) return;
    if (std::optional<int64_t> v = parseInt(TrimSpace(*seconds)); v && *v > 0) out[std::move(peer)] = *v;
  });
  return out;
}

BGPNeighborInfo ParseBGPNeighborDetail(std::string_view reply) {
  BGPNeighborInfo info;
  const XMLSpan span = NextXMLBlock(reply, "bgp-peer", 0);
  if (span.begin == npos) return info;
  const std::string_view b = reply.substr(span.begin, span.end - span.begin);
  enum {
    kAddress, kLocalAddress, kAS, kID, kDescription, kGroup, kLocalAS, kLocalID, kState, kElapsed, kLastError,
    kFlaps, kHold, kKeepalive
  };
  FirstValues<14> peer({"peer-address", "local-address", "peer-as", "peer-id", "description", "peer-group",
                        "local-as", "local-id", "peer-state", "elapsed-time", "last-error", "flap-count",
                        "active-holdtime", "keepalive-interval"});
  InnerBlocks options(b, "bgp-option-information", /*first_only=*/true);
  FirstValues<1> option({"holdtime"});
  constexpr std::array<std::string_view, 5> kRibFields = {"name", "accepted-prefix-count", "advertised-prefix-count",
                                                          "received-prefix-count", "active-prefix-count"};
  InnerBlocks ribs(b, "bgp-rib");
  FirstValues<5> rib(kRibFields);
  auto endRib = [&] {
    info.address_families.push_back({rib.Trimmed(0), rib.Int(1), rib.Int(2), rib.Int(3), rib.Int(4)});
    rib = FirstValues<5>(kRibFields);
  };
  forEachTag(b, [&](const Tag& t, Leaf leaf) {
    if (ribs.EndsBefore(t)) endRib();
    options.EndsBefore(t);
    ribs.Opens(t);
    options.Opens(t);
    peer.Offer(b, t, leaf);
    if (options.Inside()) option.Offer(options.Within(), t, leaf);
    if (ribs.Inside()) rib.Offer(ribs.Within(), t, leaf);
    return true;
  });
  if (ribs.Finish()) endRib();
  info.peer_address = normalizeJunosPeerAddress(peer[kAddress]);
  info.local_address = normalizeJunosPeerAddress(peer[kLocalAddress]);
  info.peer_as = peer.Trimmed(kAS);
  info.peer_router_id = peer.Trimmed(kID);
  info.description = peer.Trimmed(kDescription);
  info.peer_group = peer.Trimmed(kGroup);
  info.local_as = peer.Trimmed(kLocalAS);
  info.local_router_id = peer.Trimmed(kLocalID);
  info.state = peer.Trimmed(kState);
  info.elapsed_time = peer.Trimmed(kElapsed);
  info.last_error = peer.Trimmed(kLastError);
  info.flap_count = peer.Int(kFlaps);
  info.negotiated_hold_time = peer.Int(kHold);
  info.keepalive_interval = peer.Int(kKeepalive);
  info.configured_hold_time = option.Int(0);
  return info;
}

std::vector<std::string> ParseReceivedPrefixes(std::string_view reply) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  forEachFirstValue(reply, "rt", "rt-destination",
                    [&](std::string prefix) { appendNew(out, seen, std::move(prefix)); });
  return out;
}

std::vector<InterfaceInfo> ParseInterfaces(std::string_view reply) {
  std::vector<InterfaceInfo> out;
  ForEachXMLBlock(reply, "physical-interface", [&](std::string_view phys) {
    enum { kName, kAdmin, kOper };
    constexpr std::array<std::string_view, 3> kFields = {"name", "admin-status", "oper-status"};
    // The physical row comes first, its logical rows after it; the physical values are those of the
    // whole block, so the row is completed at its end.
    const size_t first = out.size();
    out.emplace_back();
    FirstValues<3> physical(kFields);
    InnerBlocks logicals(phys, "logical-interface");
    FirstValues<3> logical(kFields);
    InterfaceInfo l;
    auto endLogical = [&] {
      l.name = logical.Trimmed(kName);
      if (!l.name.empty()) {
        l.kind = "subinterface";
        l.admin_up = logical.Up(kAdmin);
        l.oper_up = logical.Up(kOper);
        out.push_back(std::move(l));
      }
      l = InterfaceInfo{};
      logical = FirstValues<3>(kFields);
    };
    forEachTag(phys, [&](const Tag& t, Leaf leaf) {
      if (logicals.EndsBefore(t)) endLogical();
      logicals.Opens(t);
      physical.Offer(phys, t, leaf);
      if (!logicals.Inside()) return true;
      const std::string_view within = logicals.Within();
      logical.Offer(within, t, leaf);
      // Every ifa-local element with text (attributes allowed, empty ones give nothing).
      if (!t.closing && !t.self_closing && t.name == "ifa-local") {
        if (const size_t close = closeOf(within, t.end, t.name); close != npos) {
          std::string addr(TrimSpace(within.substr(t.end, close - t.end)));
          if (!addr.empty()) (addr.find(':') != std::string::npos ? l.ipv6 : l.ipv4).push_back(std::move(addr));
        }
      }
      return true;
    });
    if (logicals.Finish()) endLogical();
    std::string name = physical.Trimmed(kName);
    if (name.empty()) {
      out.resize(first);
      return;
    }
    for (size_t i = first + 1; i < out.size(); ++i) out[i].parent = name;
    InterfaceInfo& row = out[first];
    row.kind = junosInterfaceKind(name);
    row.admin_up = physical.Up(kAdmin);
    row.oper_up = physical.Up(kOper);
    row.name = std::move(name);
  });
  return out;
}

std::vector<std::string> ParsePolicyNames(std::string_view reply) {
  std::vector<std::string> out;
  // A blank name would stand for every policy statement in a later delete: left out.
  forEachFirstValue(reply, "policy-statement", "name", [&](std::string name) {
    if (!name.empty()) out.push_back(std::move(name));
  });
  return out;
}

std::vector<std::string> ParsePrefixListNames(std::string_view reply) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (std::string_view tag : {std::string_view("prefix-list"), std::string_view("route-filter-list")}) {
    forEachFirstValue(reply, tag, "name", [&](std::string name) { appendNew(out, seen, std::move(name)); });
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
    if (!e.path.empty()) text.append(" [").append(e.path).append("]");
    appendNew(out, seen, std::move(text));
  }
  return out;
}

bool IsStatementNotFound(std::string_view text) {
  return base::ToLower(text).find("statement not found") != std::string::npos;
}

}  // namespace tarnwick::netconf
