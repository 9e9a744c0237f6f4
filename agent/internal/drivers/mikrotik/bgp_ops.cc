// BGP operations for one peer: received and advertised prefixes, neighbour detail, session reset.
#include <thread>

#include <fmt/format.h>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/mikrotik/driver.h"
#include "agent/internal/drivers/mikrotik/readers.h"

namespace tarnwick::drivers::mikrotik {

using base::Error;
using base::Result;

namespace {

// The first session whose remote address is the peer text exactly.
std::optional<rosapi::Row> findSession(const rosapi::Rows& sessions, std::string_view peer) {
  for (const rosapi::Row& r : sessions.rows) {
    if (remoteAddress(r) == peer) return r;
  }
  return std::nullopt;
}

// The name of the peer's session; without one the query cannot be answered for the peer.
Result<std::string> sessionName(rosapi::Client* api, const std::string& peer, std::string_view operation) {
  // The prefix methods call this before they touch api_ themselves, so this check also covers
  // their later calls through the pointer.
  if (!api) return std::unexpected(ErrNotConnected());
  Result<rosapi::Rows> sessions = api->GetBGPSessions();
  if (!sessions) return std::unexpected(base::Wrap("get bgp sessions", sessions.error()));
  std::optional<rosapi::Row> s = findSession(*sessions, peer);
  // A session without a name is treated like an absent one, because the name is the key for the
  // queries that follow.
  if (!s || s->Get("name").empty()) {
    return std::unexpected(ErrUnsupported(fmt::format("{} (peer not present)", operation), kPlatform));
  }
  return std::string(s->Get("name"));
}

}  // namespace

// Resolves the peer to its session name, then asks for that session's active routes. Rows without
// a destination are left out; a session with no routes gives an empty list, which is different
// from the missing value returned on an error.
Outcome<PrefixList> Driver::GetReceivedPrefixes(const base::Context& ctx, const std::string& peer) {
  Operation op = Begin(ctx);
  Result<std::string> name = sessionName(api_.get(), peer, "GetReceivedPrefixes");
  if (!name) return {std::nullopt, name.error()};
  Result<rosapi::Rows> routes = api_->GetActiveRoutesFromBGPSession(*name);
  if (!routes) return {std::nullopt, base::Wrap("routing route print failed", routes.error())};
  StringList out;
  for (const rosapi::Row& r : routes->rows) {
    if (std::string_view d = r.Get("dst-address"); !d.empty()) out.emplace_back(d);
  }
  return {std::move(out), {}};
}

// Reads the advertisements of all sessions as a stream and keeps those of this peer's session, so
// the full table is not collected first. If the stream ends in an error, the prefixes gathered so
// far are dropped.
Outcome<PrefixList> Driver::GetAdvertisedPrefixes(const base::Context& ctx, const std::string& peer) {
  Operation op = Begin(ctx);
  Result<std::string> session = sessionName(api_.get(), peer, "GetAdvertisedPrefixes");
  if (!session) return {std::nullopt, session.error()};
  const std::string& name = *session;
  StringList out;
  std::vector<std::string> args{"=.proplist=peer,dst"};
  Error err = api_->RunEach("/routing/bgp/advertisements/print", args, [&](const rosapi::Sentence& a) {
    // In the RouterOS API "!re" marks a data sentence; the closing and error sentences carry no
    // prefix.
    if (a.tag == "!re" && a.Get("peer") == name && !a.Get("dst").empty()) out.emplace_back(a.Get("dst"));
  });
  if (!err.ok()) return {std::nullopt, base::Wrap("get bgp advertisements", err)};
  return {std::move(out), {}};
}

// The session row is required, while the connection row, the route counts and the advertisement
// counts are extras: when one of those queries fails, its fields keep their defaults and the call
// still succeeds.
Outcome<BGPNeighborDetail> Driver::GetNeighborDetail(const base::Context& ctx, const std::string& peer) {
  Operation op = Begin(ctx);
  BGPNeighborDetail empty{.peer_ip = peer};
  if (!op) return {empty, op.error()};
  Result<rosapi::Rows> sessions = api_->GetBGPSessions();
  if (!sessions) return {empty, base::Wrap("get bgp sessions", sessions.error())};
  std::optional<rosapi::Row> s = findSession(*sessions, peer);
  if (!s) return {empty, ErrUnsupported("GetNeighborDetail (peer not present)", kPlatform)};
  Result<rosapi::Rows> conns = api_->GetBGPPeers();
  std::optional<rosapi::Row> conn;
  if (conns) conn = findSession(*conns, peer);

  // Reads an attribute under its first spelling and falls back to the second when that is empty.
  auto first = [](const rosapi::Row& r, std::string_view a, std::string_view b) {
    return std::string(r.Get(a).empty() ? r.Get(b) : r.Get(a));
  };
  BGPNeighborDetail d{.peer_ip = peer};
  d.peer_asn = first(*s, "remote.as", "remote-as");
  d.peer_router_id = first(*s, "remote.id", "remote-id");
  d.state = s->Get("established") == "true" ? "Established" : "Idle";
  d.uptime = std::string(s->Get("uptime"));
  d.hold_time_negotiated = mtParseDurationSeconds(s->Get("remote.hold-time"));
  d.keepalive_negotiated = mtParseDurationSeconds(s->Get("remote.keepalive-time"));
  d.messages_received = atoiOrZero(s->Get("remote.messages"));
  d.capabilities = splitCommaList(s->Get("remote.capabilities"));
  if (conn) {
    d.local_ip = first(*conn, "local.address", "local-address");
    d.local_asn = std::string(conn->Get("as"));
    d.peer_group = std::string(conn->Get("name"));
    d.last_error = std::string(base::TrimSpace(conn->Get(".about")));
    // Without an .about text the connection's comment serves instead, less the managed mark. A
    // comment listing the mark, x and y gives "x; y".
    if (d.last_error.empty()) {
      StringList parts;
      for (const std::string& p : splitCommaList(conn->Get("comment"))) {
        if (p != kManagedComment) parts.push_back(p);
      }
      d.last_error = fmt::format("{}", fmt::join(parts, "; "));
    }
  }
  std::string_view name = s->Get("name");
  if (!name.empty()) {
    if (Result<rosapi::Rows> routes = api_->GetActiveRoutesFromBGPSession(name); routes) {
      int64_t v4 = 0, v6 = 0;
      for (const rosapi::Row& r : routes->rows) (r.Get("dst-address").find(':') != std::string_view::npos ? v6 : v4)++;
      std::string_view afi = s->Get("remote.afi");
      // A session that reports no address family gets both entries, even where a count is zero.
      if (afi == "ip" || afi.empty()) d.address_families.push_back({.family = "ipv4-unicast", .accepted = v4});
      if (afi == "ipv6" || afi.empty()) d.address_families.push_back({.family = "ipv6-unicast", .accepted = v6});
    }
    int64_t a4 = 0, a6 = 0;
    std::vector<std::string> args{"=.proplist=peer,dst"};
    std::string sname(name);
    Error err = api_->RunEach("/routing/bgp/advertisements/print", args, [&](const rosapi::Sentence& a) {
      if (a.tag == "!re" && a.Get("peer") == sname) (a.Get("dst").find(':') != std::string_view::npos ? a6 : a4)++;
    });
    if (err.ok()) {
      // Reached only when the whole stream was read, so a partial count is not reported. If the
      // route query failed there are no family entries, and the loop does nothing.
      for (BGPNeighborAF& af : d.address_families) af.advertised = af.family == "ipv4-unicast" ? a4 : a6;
    }
  }
  return {std::move(d), {}};
}

// Works in three stages: disable every matching connection, wait, then enable those again and read
// them back. Outside soft mode, a connection whose note needsRecreate recognises is removed and
// added again instead. The first failing command ends the reset, and the result then carries the
// log of the steps already taken.
Outcome<DriverResult> Driver::ResetSession(const base::Context& ctx, const std::string& peer, const std::string& mode) {
  Operation op = Begin(ctx);
  DriverResult res;
  res.status = std::string(kStatusFailed);
  if (!op) return {std::move(res), op.error()};
  // Moves res out, so a call to it has to be the last use of res, as in "return fail(...)".
  auto fail = [&](Error err, std::string text = {}) -> Outcome<DriverResult> {
    res.success = false;
    res.status = std::string(kStatusFailed);
    res.errors.push_back(text.empty() ? err.Message() : std::move(text));
    return {std::move(res), std::move(err)};
  };
  // One command on a connection; a trap is a failure of it.
  auto run = [&](std::string_view command, std::vector<std::string> words) -> Error {
    rosapi::Reply r;
    if (Error err = api_->RunArgs(command, words, r); !err.ok()) return err;
    // RunArgs can return without an error while the reply holds a trap from the router, so both
    // are checked.
    if (const rosapi::Sentence* trap = r.FirstTrap()) return base::Errorf("{}: {}", command, trap->Get("message"));
    return Error();
  };
  Result<rosapi::Rows> conns = api_->GetBGPPeers();
  if (!conns) return fail(conns.error());
  // Every mode other than "soft", in whatever letter case, takes the path that allows a recreate.
  bool soft = base::EqualFold(mode, "soft");
  struct Disabled {
    std::string id, name;
  };
  std::vector<Disabled> disabled;
  bool any = false;
  for (const rosapi::Row& r : conns->rows) {
    // Ignoring case lets 2001:DB8::1 match 2001:db8::1. The comparison is still textual, so a
    // differently shortened form of the same address does not match.
    if (!base::EqualFold(r.Get("remote.address"), peer)) continue;
    any = true;
    std::string id(r.Get(".id")), name(r.Get("name"));
    if (id.empty()) continue;
    std::string_view note = r.Get(".about").empty() ? r.Get("comment") : r.Get(".about");
    if (!soft && !needsRecreate(note).empty()) {
      // The add command is built in full before the remove, because after it these attributes
      // exist nowhere but in this process.
      std::vector<std::string> words;
      r.ForEachDistinct([&](std::string_view k, std::string_view v) {
        if (readOnlyAttr(k) || k == "disabled") return;
        words.push_back("=" + std::string(k) + "=" + std::string(v));
      });
      if (Error err = run("/routing/bgp/connection/remove", {"=.id=" + id}); !err.ok()) return fail(err);
      res.logs.push_back(fmt::format("removed stuck connection {} ({})", name, note));
      // From the remove until this add succeeds the router has no such connection, hence the
      // separate error text that tells the operator how to get it back.
      if (Error err = run("/routing/bgp/connection/add", words); !err.ok()) {
        return fail(err, fmt::format("re-add failed: {} — connection was removed; trigger a redeploy to restore it",
                                     err.Message()));
      }
      res.logs.push_back(fmt::format("re-added connection {} (cleared lockout)", name));
      continue;
    }
    if (r.Get("disabled") == "true") continue;  // already disabled: left as the operator set it
    if (Error err = run("/routing/bgp/connection/disable", {"=.id=" + id}); !err.ok()) return fail(err);
    res.logs.push_back(fmt::format("disabled connection {}", name));
    disabled.push_back({id, name});
  }
  if (!any) {
    return fail(base::Errorf("peer {} not present in /routing/bgp/connection", peer),
                fmt::format("no /routing/bgp/connection found with remote.address={}", peer));
  }
  // One wait serves all connections disabled above, and it is skipped if there are none, for
  // instance when each was recreated. However the wait ends, control goes on to the enable loop,
  // so a cancelled context does not skip the attempt to enable them.
  if (!disabled.empty()) ctx.SleepFor(opts_.reset_wait);
  // Only what this reset disabled is enabled again.
  StringList left;
  for (const Disabled& d : disabled) {
    if (Error err = run("/routing/bgp/connection/enable", {"=.id=" + d.id}); !err.ok()) {
      left.push_back(d.name);
      // Comparing addresses within one vector picks the elements after d. With a, b and c disabled
      // and b failing, the error lists "b, c", since c has not been tried yet.
      for (const Disabled& rest : disabled) {
        if (&rest > &d) left.push_back(rest.name);
      }
      return fail(base::Wrap(fmt::format("re-enable failed; left disabled: {}", fmt::join(left, ", ")), err));
    }
    res.logs.push_back(fmt::format("re-enabled connection {}", d.name));
  }
  // An accepted enable command is not taken as proof: the connections are read again, and a failed
  // read counts as a failed reset.
  if (!disabled.empty()) {
    Result<rosapi::Rows> after = api_->GetBGPPeers();
    if (!after) {
      StringList names;
      for (const Disabled& d : disabled) names.push_back(d.name);
      return fail(base::Wrap(fmt::format("could not verify re-enabled connections {}", fmt::join(names, ", ")),
                             after.error()));
    }
    for (const rosapi::Row& r : after->rows) {
      for (const Disabled& d : disabled) {
        // Matched by id, the same key the disable and enable commands used. The list is still
        // empty before this loop, because the enable loop returns as soon as it adds a name.
        if (r.Get(".id") == d.id && r.Get("disabled") == "true") left.push_back(d.name);
      }
    }
    if (!left.empty()) return fail(base::Errorf("connections left disabled after reset: {}", fmt::join(left, ", ")));
  }
  res.logs.push_back(fmt::format("MikroTik BGP reset issued for peer {} (mode={})", peer, mode));
  res.success = true;
  res.status = std::string(kStatusSuccess);
  return {std::move(res), {}};
}

}  // namespace tarnwick::drivers::mikrotik
