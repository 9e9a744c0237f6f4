// Every command-line configuration reader in one pass, each reader also on its own.
#include "agent/internal/drivers/iosxe/config_readers.h"

#include <algorithm>
#include <array>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <tuple>
#include <unordered_set>
#include <utility>

#include "agent/internal/base/text.h"
#include "agent/internal/bgpcanon/bgpcanon.h"
#include "agent/internal/drivers/iosxe/internal.h"
#include "agent/internal/drivers/iosxe/readers.h"
#include "agent/internal/prefixcanon/prefixcanon.h"

namespace tarnwick::drivers::iosxe {
namespace {

std::string_view stripQuotes(std::string_view name) {
  auto quote = [](char c) { return c == '\'' || c == '"'; };
  while (!name.empty() && quote(name.front())) name.remove_prefix(1);
  while (!name.empty() && quote(name.back())) name.remove_suffix(1);
  return name;
}

// The line without its leading "\s" (the blanks a "^\s*" pattern skips).
std::string_view body(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && cli::Scan::Space(line[i])) ++i;
  return line.substr(i);
}

// detail::Trim's white space (isspace in the C locale), without a call per character.
bool cSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimLine(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && cSpace(s[b])) ++b;
  while (e > b && cSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Whether `s` begins with the literal: a compare of a known size, which the compiler does in place.
template <size_t N>
bool startsWith(std::string_view s, const char (&lit)[N]) {
  return s.size() >= N - 1 && std::memcmp(s.data(), lit, N - 1) == 0;
}

// The first words of `t` (split at detail::IsSpace, as detail::Fields does) into f, and how many
// there are, counted up to f.size().
template <size_t N>
size_t firstWords(std::string_view t, std::array<std::string_view, N>& f) {
  size_t n = 0, i = 0;
  while (n < N) {
    while (i < t.size() && detail::IsSpace(t[i])) ++i;
    if (i == t.size()) break;
    const size_t b = i;
    while (i < t.size() && !detail::IsSpace(t[i])) ++i;
    f[n++] = t.substr(b, i - b);
  }
  return n;
}

// What follows "neighbor <token> " at the start of `b`, or empty.
std::string_view afterPeer(std::string_view b) {
  if (!startsWith(b, "neighbor ")) return {};
  size_t i = 9;
  while (i < b.size() && !cli::Scan::Space(b[i])) ++i;
  if (i == 9 || i + 1 >= b.size() || b[i] != ' ') return {};
  return b.substr(i + 1);
}

// The first "\n" in [p, end), or end. The top bits of the bytes looked at (the line's, and
// perhaps some after it) are gathered in `high`: none set, the line is ASCII.
const char* findNewline(const char* p, const char* end, unsigned& high) {
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    high |= static_cast<unsigned>(_mm_movemask_epi8(v));
    const int m = _mm_movemask_epi8(_mm_cmpeq_epi8(v, nl));
    if (m != 0) return p + __builtin_ctz(static_cast<unsigned>(m));
  }
#endif
  for (; p < end && *p != '\n'; ++p) high |= static_cast<unsigned char>(*p) & 0x80u;
  return p;
}

// Compares a with b by bytes, as std::string does, given that their eight bytes from `at` (the
// head) are equal.
int compareAfterHead(std::string_view a, std::string_view b, size_t at) {
  // Within the head the two differ at most in length (a zero byte and the padding look alike).
  if (a.size() <= at + 8 || b.size() <= at + 8) return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  return a.substr(at + 8).compare(b.substr(at + 8));
}

using Ordered = NameHeads::Item;

// Frees a container's room (assigning "{}" to a vector empties it but keeps its room).
template <class T>
void release(T& v) {
  T().swap(v);
}

// Asks for a name's bytes ahead of their copy (names are views into a text long out of the
// cache, or strings the reader made).
constexpr size_t kAhead = 8;
void prefetch(const std::string_view& name) { __builtin_prefetch(name.data()); }
void prefetch(const std::string& name) { __builtin_prefetch(&name); }

// Whether the names of two byte-ordered items are equal.
bool sameName(const std::vector<std::string_view>& names, const Ordered& a, const Ordered& b) {
  return a.head == b.head && names[a.index] == names[b.index];
}

}  // namespace

std::vector<NameHeads::Item> NameHeads::Order(const std::vector<std::string_view>& names) && {
  // Heads taken before the names' common beginning grew shorter are taken again.
  for (size_t i = 0; i < exact_from_ && i < names.size(); ++i) heads_[i] = textread::ByteHeadAt(names[i], common_);
  std::vector<Item> items(names.size());
  for (uint32_t i = 0; i < items.size(); ++i) items[i] = {heads_[i], i};
  release(heads_);
  textread::SortByHead(items);
  // Runs of one head: by the bytes after it, then as added.
  for (size_t b = 0, e = 0; b < items.size(); b = e) {
    e = b + 1;
    while (e < items.size() && items[e].head == items[b].head) ++e;
    if (e - b < 2) continue;
    std::sort(items.begin() + static_cast<ptrdiff_t>(b), items.begin() + static_cast<ptrdiff_t>(e),
              [&](const Item& x, const Item& y) {
                const int c = compareAfterHead(names[x.index], names[y.index], common_);
                return c != 0 ? c < 0 : x.index < y.index;
              });
  }
  return items;
}

template <class Name>
std::vector<std::string> NameLog<Name>::TakeSorted() && {
  const std::vector<std::string_view> views(names_.begin(), names_.end());
  const std::vector<Ordered> order = std::move(heads_).Order(views);
  // Which to keep is found before any name moves (the views may be into the names).
  std::vector<uint32_t> kept;
  kept.reserve(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    if (k == 0 || !sameName(views, order[k], order[k - 1])) kept.push_back(order[k].index);
  }
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k + kAhead < kept.size()) prefetch(names_[kept[k + kAhead]]);
    out.emplace_back(std::move(names_[kept[k]]));
  }
  release(names_);
  return out;
}

template <class Name>
std::vector<std::string> NameLog<Name>::TakeFirstSeen() && {
  // The first of each run of equal names in byte order is the one met first.
  const std::vector<std::string_view> views(names_.begin(), names_.end());
  const std::vector<Ordered> order = std::move(heads_).Order(views);
  std::vector<uint8_t> first(names_.size());
  size_t n = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    if (k == 0 || !sameName(views, order[k], order[k - 1])) {
      first[order[k].index] = 1;
      ++n;
    }
  }
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < names_.size(); ++i) {
    if (i + kAhead < names_.size()) prefetch(names_[i + kAhead]);
    if (first[i]) out.emplace_back(std::move(names_[i]));
  }
  release(names_);
  return out;
}

template class NameLog<std::string_view>;
template class NameLog<std::string>;

MemberMap MemberLog::Take() && {
  std::vector<std::string_view> names(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) names[i] = entries_[i].name;
  const std::vector<Ordered> order = std::move(heads_).Order(names);
  MemberMap out;
  // Each run of one name, in the order met; a long run is kept distinct through a set.
  for (size_t b = 0, e = 0; b < order.size(); b = e) {
    if (b + kAhead < order.size()) {
      prefetch(names[order[b + kAhead].index]);
      __builtin_prefetch(&entries_[order[b + kAhead].index]);
    }
    const std::string_view name = names[order[b].index];
    e = b + 1;
    while (e < order.size() && sameName(names, order[e], order[b])) ++e;
    constexpr size_t kScanUpTo = 16;
    const bool long_run = e - b > kScanUpTo;
    std::vector<std::string> members;
    members.reserve(e - b);  // the set views the kept members: they must not move
    std::unordered_set<std::string_view> seen;
    for (size_t k = b; k < e; ++k) {
      std::string& m = entries_[order[k].index].member;
      if (long_run ? seen.contains(m) : std::find(members.begin(), members.end(), m) != members.end()) continue;
      members.push_back(std::move(m));
      if (long_run) seen.insert(members.back());
    }
    out.emplace_hint(out.end(), std::string(name), std::move(members));
  }
  release(entries_);
  return out;
}

void ConfigReaders::Read(std::string_view text) {
  // The trimmed text's lines are the text's lines from the first non-blank character to the
  // last one.
  const std::string_view trimmed = detail::Trim(text);
  const char* const tb = trimmed.data();
  const char* const te = trimmed.data() + trimmed.size();
  // Every piece between "\n"s, the last one too (empty after a final "\n").
  const char* const end = text.data() + text.size();
  for (const char* p = text.data();; ++p) {
    unsigned high = 0;
    const char* const eol = findNewline(p, end, high);
    const std::string_view line(p, static_cast<size_t>(eol - p));
    const std::string_view t = trimLine(line);
    blockLine(line, t);
    if (!trimmed.empty() && line.data() < te && line.data() + line.size() >= tb) {
      const char* b = std::max(line.data(), tb);
      const char* e = std::min(line.data() + line.size(), te);
      const std::string_view part(b, static_cast<size_t>(e - b));
      trimmedLine(part, part.size() == line.size() ? t : trimLine(part), high == 0);
    }
    if (eol == end) break;
    p = eol;
  }
}

void ConfigReaders::trimmedLine(std::string_view raw, std::string_view head, bool ascii) {
  Line l{.raw = raw, .body = body(raw), .head = head};
  if (ascii) l.ascii = 1;
  if (!l.body.empty() && l.body[0] == 'n') l.after_peer = afterPeer(l.body);
  Groups& g = g_;
  switch (l.body.empty() ? '\0' : l.body[0]) {
    case 'n':
      neighborLine(l);
      break;
    case 'i':
      ipLine(l);
      break;
    case 'r':
      if (startsWith(l.body, "route-map ") && l.match(kPatRouteMapName, g)) policies_.Add(g[1]);
      break;
    case 'v':
      if (l.match(kPatVRFDefinition, g)) vrfs_.Add(g[1]);
      break;
    default:
      break;
  }
  firewallLine(l);
  knobLine(l);
}

void ConfigReaders::neighborLine(const Line& l) {
  // The keyword after the neighbour's word tells which patterns can match.
  const std::string_view kw = l.after_peer;
  Groups& g = g_;
  if (startsWith(kw, "peer-group")) {
    if (l.match(kPatPeerGroupDecl, g)) {
      groups_[g[1]];
    } else if (l.match(kPatPeerGroupMember, g)) {
      // A group's members are mostly written one after another.
      if (group_last_ == nullptr || group_last_->first != g[2]) group_last_ = &*groups_.try_emplace(g[2]).first;
      group_last_->second.push_back(g[1]);
    }
  } else if (startsWith(kw, "remote-as")) {
    if (l.match(kPatRemoteAS, g)) neighbors_.Add(g[1]);
  } else if (startsWith(kw, "route-map ")) {
    if (l.match(kPatNeighborRouteMap, g)) bindings_.Add(cli::BindingKey(g[1], g[3], g[2]));
  }
}

void ConfigReaders::ipLine(const Line& l) {
  // "ip " or "ipv6 ", then the keyword whose first letter tells which patterns can match.
  const std::string_view b = l.body;
  size_t k;
  if (startsWith(b, "ip ")) {
    k = 3;
  } else if (startsWith(b, "ipv6 ")) {
    k = 5;
  } else {
    return;
  }
  if (k >= b.size()) return;
  // The patterns that begin at the line's start.
  const bool top = b.size() == l.raw.size();
  const std::string_view rest = b.substr(k);
  Groups& g = g_;
  switch (b[k]) {
    case 'p':
      if (l.match(kPatPrefixListName, g)) prefix_lists_.Add(g[1]);
      if (top && l.match(kPatPrefixListEntry, g)) {
        prefix_entries_.Add(g[1], prefixcanon::Key(g[2], detail::IntOrZero(g[3]), detail::IntOrZero(g[4])));
      }
      break;
    case 'c':
    case 'l':
      if (l.match(kPatCommunityName, g)) communities_.Add(stripQuotes(g[1]));
      if (top && l.match(kPatCommunityMember, g)) {
        community_members_.Add(g[1], bgpcanon::Community(detail::Trim(g[2])));
      }
      break;
    case 'a': {
      if (k == 3 && startsWith(rest, "as-path access-list ")) {
        if (l.match(kPatAsPathName, g)) as_paths_.Add(stripQuotes(g[1]));
        if (top && l.match(kPatAsPathMember, g)) as_path_members_.Add(g[1], std::string(detail::Trim(g[2])));
      }
      const bool acl = k == 3 ? startsWith(rest, "access-list extended ") : startsWith(rest, "access-list ");
      if (acl && l.match(kPatACL, g)) {
        std::string_view family = startsWith(g[1], "ipv6") ? "ipv6" : "ipv4";
        std::string key;
        key.reserve(family.size() + 1 + g[2].size());
        key.append(family).append(1, '/').append(g[2]);
        filter_keys_.Add(std::move(key));
      }
      break;
    }
    case 'r':
      if (top && k == 3 && l.match(kPatIPRoute, g)) {
        if (int len = xeMaskToLen(g[3]); len >= 0) {
          std::string p(g[2]);
          (p += '/') += std::to_string(len);
          staticRoute(g[1], CanonicalPrefix(p), g[4], g[5]);
        }
      }
      if (top && k == 5 && l.match(kPatIPv6Route, g)) staticRoute(g[1], CanonicalPrefix(g[2]), g[3], g[4]);
      break;
    default:
      break;
  }
}

void ConfigReaders::staticRoute(std::string_view vrf, std::string prefix, std::string_view hop, std::string_view extra) {
  if (prefix.empty()) return;
  // Made in place: each string is moved once.
  ObservedStaticRoute& r = routes_.emplace_back();
  std::tie(r.type, r.next_hop) = xeClassify(hop);
  if (r.type == "interface" && !extra.empty() && base::ParseIP(extra)) {
    r.type = "address";
    r.next_hop = extra;
  }
  r.vrf = vrf;
  r.prefix = std::move(prefix);
}

void ConfigReaders::firewallLine(const Line& l) {
  const std::string_view head = l.head;
  Groups& g = g_;
  const char h0 = head.empty() ? '\0' : head[0];
  if (h0 == 'i' && startsWith(head, "interface ") && l.match(kPatInterface, g)) {
    fw_interface_ = g[1];
    return;
  }
  if (!head.empty() && !detail::Indented(l.raw)) {
    fw_interface_ = {};
    return;
  }
  if (fw_interface_.empty() || h0 != 'i' || !startsWith(head, "ip")) return;
  if (!startsWith(l.body, "ip access-group ") && !startsWith(l.body, "ipv6 traffic-filter ")) return;
  if (!l.match(kPatAccessGroup, g)) return;
  firewall_.bindings.push_back(ObservedBinding{std::string(fw_interface_), g[3] == "out" ? "out" : "in", std::string(g[2])});
}

void ConfigReaders::knobLine(const Line& l) {
  Groups& g = g_;
  const char h0 = l.head.empty() ? '\0' : l.head[0];
  if (h0 != 'a' && (h0 != 'n' || family_.empty())) return;
  if (h0 == 'a' && startsWith(l.head, "address-family ") && l.match(kPatAddressFamily, g)) {
    family_ = cli::FamilyOf(g[1]);
    return;
  }
  if (family_.empty() || !startsWith(l.head, "neighbor ") || !startsWith(l.after_peer, "default-originate") ||
      !l.match(kPatDefaultOriginate, g)) {
    return;
  }
  std::string key;
  key.reserve(g[1].size() + family_.size() + 19);
  key.append(g[1]).append(1, '/').append(family_).append("|default-originate");
  knobs_.Add(std::move(key));
}

void ConfigReaders::blockLine(std::string_view line, std::string_view t) {
  // The interface block: "interface X" opens it; a line that is not indented, blank or "!"
  // ends it.
  // Each test below is guarded by the first character its literal needs.
  const char c0 = line.empty() ? '\0' : line[0];
  if (c0 == 'i' && startsWith(line, "interface ")) {
    block_interface_ = trimLine(line.substr(10));
    return;
  }
  if (t.empty()) return;
  const bool indented = c0 == ' ' || c0 == '\t';
  if (!indented && (t.size() != 1 || t[0] != '!')) block_interface_ = {};
  const std::string_view current = block_interface_;
  // MPLS: an indented line cannot begin with a keyword.
  auto protocol = [&](std::string_view p) {
    if (std::find(mpls_protocols_.begin(), mpls_protocols_.end(), p) == mpls_protocols_.end()) {
      mpls_protocols_.emplace_back(p);
    }
  };
  if (indented) {
    if (t.size() == 7 && startsWith(t, "mpls ip") && !current.empty()) {
      protocol("ldp");
      mpls_interfaces_.Add(current);
    }
  } else if (c0 == 'm') {
    if (startsWith(line, "mpls ldp")) {
      protocol("ldp");
    } else if (startsWith(line, "mpls traffic-eng")) {
      protocol("rsvp");
    }
  } else if (c0 == 's' && startsWith(line, "segment-routing mpls")) {
    protocol("segment-routing");
  }
  // IGP: the lines that name a process or attach an interface to one.
  const bool router = c0 == 'r' && startsWith(line, "router ");
  const bool attaching = !router && indented && !current.empty() && (t[0] == 'i' || t[0] == 'o') &&
                         (startsWith(t, "ip ospf ") || startsWith(t, "ospfv3 ") || startsWith(t, "ip router isis"));
  if (!router && !attaching) return;
  std::array<std::string_view, 4> f;
  const size_t nf = firstWords(t, f);
  auto attach = [&](std::string_view proto, std::string_view instance) {
    const IGPKey key{proto, instance};
    if (igp_last_ == nullptr || igp_last_key_ != key) {
      igp_last_ = &igp_attached_[key];
      igp_last_key_ = key;
    }
    igp_last_->Add(current);
  };
  if (startsWith(line, "router ospfv3")) {
    igp_.push_back(ObservedIGP{"ospfv3", std::string(f[2]), {}});
  } else if (startsWith(line, "router ospf")) {
    igp_.push_back(ObservedIGP{"ospf", std::string(f[2]), {}});
  } else if (startsWith(line, "router isis")) {
    igp_.push_back(ObservedIGP{"isis", std::string(f[2]), {}});
  } else if (attaching) {
    if (startsWith(t, "ip ospf ") && nf >= 4 && f[3].size() == 4 && startsWith(f[3], "area")) {
      attach("ospf", f[2]);
    } else if (startsWith(t, "ospfv3 ") && nf >= 3) {
      attach("ospfv3", f[1]);
    } else if (startsWith(t, "ip router isis")) {
      attach("isis", nf >= 4 ? f[3] : std::string_view());
    }
  }
}

ObservedFirewall ConfigReaders::TakeFirewall() && {
  // The filters each once, as first written.
  std::vector<std::string> keys = std::move(filter_keys_).TakeFirstSeen();
  firewall_.policies.reserve(keys.size());
  for (std::string& k : keys) firewall_.policies.push_back(ObservedFilter{k.substr(5), k.substr(0, 4)});
  return std::move(firewall_);
}

std::vector<ObservedStaticRoute> ConfigReaders::TakeStaticRoutes() && { return SortedDistinctStaticRoutes(std::move(routes_)); }

MemberMap ConfigReaders::TakeGroups() && {
  MemberMap out;
  for (auto& [group, members] : groups_) {
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    out.emplace_hint(out.end(), std::string(group), std::vector<std::string>(members.begin(), members.end()));
  }
  groups_.clear();
  group_last_ = nullptr;
  return out;
}

ObservedMPLS ConfigReaders::TakeMPLS() && {
  // The protocols are each logged once.
  std::sort(mpls_protocols_.begin(), mpls_protocols_.end());
  return ObservedMPLS{std::exchange(mpls_protocols_, {}), std::move(mpls_interfaces_).TakeSorted()};
}

std::vector<ObservedIGP> ConfigReaders::TakeIGP() && {
  // One record per protocol and instance (the first one written), in that order, each with the
  // distinct interfaces attached to it, sorted by bytes.
  std::map<IGPKey, size_t> first;
  for (size_t i = 0; i < igp_.size(); ++i) {
    if (!igp_[i].protocol.empty()) first.try_emplace(IGPKey{igp_[i].protocol, igp_[i].instance}, i);
  }
  std::vector<ObservedIGP> out;
  out.reserve(first.size());
  for (const auto& [key, i] : first) {
    auto it = igp_attached_.find(key);
    std::vector<std::string> interfaces;
    if (it != igp_attached_.end()) interfaces = std::move(it->second).TakeSorted();
    out.push_back(std::move(igp_[i]));
    out.back().interfaces = std::move(interfaces);
  }
  igp_attached_.clear();
  igp_last_ = nullptr;
  release(igp_);
  return out;
}

void ConfigReaders::Store(DeviceState& st) && {
  // Every reader's values are taken first, while nothing else is held (taking sorts, which
  // needs room of its own); each is then made its observed value and freed at once, so that
  // what is held only grows and ends at the observed values themselves.
  std::vector<ObservedStaticRoute> routes = std::move(*this).TakeStaticRoutes();
  ObservedFirewall firewall = std::move(*this).TakeFirewall();
  MemberMap groups = std::move(*this).TakeGroups();
  MemberMap prefix_entries = std::move(*this).TakePrefixEntries();
  MemberMap community_members = std::move(*this).TakeCommunityMembers();
  MemberMap as_path_members = std::move(*this).TakeAsPathMembers();
  ObservedMPLS mpls = std::move(*this).TakeMPLS();
  std::vector<ObservedIGP> igp = std::move(*this).TakeIGP();
  std::vector<std::string> communities = std::move(*this).TakeCommunities();
  std::vector<std::string> as_paths = std::move(*this).TakeAsPaths();
  std::vector<std::string> bindings = std::move(*this).TakeBindings();
  std::vector<std::string> neighbors = std::move(*this).TakeNeighbors();
  std::vector<std::string> vrfs = std::move(*this).TakeVRFs();
  std::vector<std::string> knobs = std::move(*this).TakeKnobs();
  std::vector<std::string> policies = std::move(*this).TakePolicies();
  std::vector<std::string> prefix_lists = std::move(*this).TakePrefixLists();
  auto& o = st.observed_config;
  auto put = [&o](std::string_view key, auto value) { o[std::string(key)] = MovedJSON(std::move(value)); };
  put(kObservedStaticRoutes, std::move(routes));
  put(kObservedFirewall, std::move(firewall));
  put(kObservedBGPGroups, std::move(groups));
  put(kObservedPrefixListEntries, std::move(prefix_entries));
  put(kObservedCommunityMembers, std::move(community_members));
  put(kObservedASPathMembers, std::move(as_path_members));
  put(kObservedMPLS, std::move(mpls));
  put(kObservedIGP, std::move(igp));
  put(kObservedCommunities, std::move(communities));
  put(kObservedASPathSets, std::move(as_paths));
  put(kObservedPolicyBindings, std::move(bindings));
  put(kObservedBGPNeighborsConfigured, std::move(neighbors));
  put(kObservedVRFs, std::move(vrfs));
  put(kObservedSessionKnobs, std::move(knobs));
  st.policy_names = policies;
  put(kObservedPolicies, std::move(policies));
  st.prefix_lists = prefix_lists;
  put(kObservedPrefixLists, std::move(prefix_lists));
}

// ---- each reader alone -------------------------------------------------------------------------

namespace {

template <class Take>
auto readAlone(std::string_view text, Take take) {
  ConfigReaders r;
  r.Read(text);
  return take(std::move(r));
}

}  // namespace

std::vector<std::string> ParseIosXePolicyNames(std::string_view text) {
  return readAlone(text, [](ConfigReaders&& r) { return std::move(r).TakePolicies(); });
}
std::vector<std::string> ParseIosXePrefixListNames(std::string_view text) {
  return readAlone(text, [](ConfigReaders&& r) { return std::move(r).TakePrefixLists(); });
}
MemberMap ParseIosXePrefixEntries(std::string_view text) {
  return readAlone(text, [](ConfigReaders&& r) { return std::move(r).TakePrefixEntries(); });
}
std::vector<std::string> ParseIosXeCommunityNames(std::string_view text) {
  return readAlone(text, [](ConfigReaders&& r) { return std::move(r).TakeCommunities(); });
}
MemberMap ParseIosXeCommunityMembers(std::string_view text) {
  return readAlone(text, [](ConfigReaders&& r) { return std::move(r).TakeCommunityMembers(); });
}
std::vector<std::string> ParseIosXeAsPathNames(std::string_view text) {
  return readAlone(text, [](ConfigReaders&& r) { return std::move(r).TakeAsPaths(); });
}
MemberMap ParseIosXeAsPathMembers(std::string_view text) {
  return readAlone(text, [](ConfigReaders&& r) { return std::move(r).TakeAsPathMembers(); });
}
std::vector<std::string> ParseIosXePolicyBindings(std::string_view text) {
  return readAlone(text, [](ConfigReaders&& r) { return std::move(r).TakeBindings(); });
}
MemberMap ParseIosXeBgpGroups(std::string_view text) {
  return readAlone(text, [](ConfigReaders&& r) { return std::move(r).TakeGroups(); });
}
std::vector<std::string> ParseIosXeBgpNeighborsConfigured(std::string_view text) {
  return readAlone(text, [](ConfigReaders&& r) { return std::move(r).TakeNeighbors(); });
}
std::vector<std::string> ParseIosXeSessionKnobs(std::string_view text) {
  return readAlone(text, [](ConfigReaders&& r) { return std::move(r).TakeKnobs(); });
}
std::vector<std::string> ParseIosXeVRFs(std::string_view text) {
  return readAlone(text, [](ConfigReaders&& r) { return std::move(r).TakeVRFs(); });
}
std::vector<ObservedStaticRoute> ParseIosXeStaticRoutes(std::string_view text) {
  return readAlone(text, [](ConfigReaders&& r) { return std::move(r).TakeStaticRoutes(); });
}
ObservedMPLS ParseIosXeMPLS(std::string_view text) {
  return readAlone(text, [](ConfigReaders&& r) { return std::move(r).TakeMPLS(); });
}
std::vector<ObservedIGP> ParseIosXeIGP(std::string_view text) {
  return readAlone(text, [](ConfigReaders&& r) { return std::move(r).TakeIGP(); });
}
ObservedFirewall ParseIosXeFirewall(std::string_view text) {
  return readAlone(text, [](ConfigReaders&& r) { return std::move(r).TakeFirewall(); });
}

}  // namespace tarnwick::drivers::iosxe
