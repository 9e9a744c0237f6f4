// The print family: every read of the driver is a print of one menu, its rows the "!re" sentences.
#include <charconv>

#include "agent/internal/rosapi/client.h"

namespace tarnwick::rosapi {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// A span cannot be made from a braced list here, so the queries go through a vector. The temporary
// lives to the end of the calling expression, which covers the whole exchange.
std::vector<std::string> words(std::initializer_list<std::string> w) { return std::vector<std::string>(w); }

// The whole text has to be a number: "12" gives 12, while "12x", an empty text and a value too
// large for 64 bits give 0.
int64_t parseCount(std::string_view v) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && p == v.data() + v.size() ? n : 0;
}

}  // namespace

// Fails when the exchange fails. A trap is not a failure: it stays in the reply, usually with no
// rows beside it.
Result<Rows> Client::Print(std::string_view command, std::span<const std::string> queries) {
  Rows out;
  if (Error err = RunArgs(command, queries, out.reply); !err.ok()) return Fail(err);
  // The rows are views into the arena of out.reply, so the two are returned together and a row
  // must not outlive its reply.
  out.rows = out.reply.Rows();
  return out;
}

Result<int64_t> Client::Count(std::string_view command, std::span<const std::string> queries) {
  // With this word the router sends no rows, just the number as "ret" in its "!done" sentence.
  std::vector<std::string> args{"=count-only="};
  args.insert(args.end(), queries.begin(), queries.end());
  Reply r;
  if (Error err = RunArgs(command, args, r); !err.ok()) return Fail(err);
  for (const Sentence& s : r.sentences) {
    if (s.tag == "!done" && s.Has("ret")) return parseCount(s.Get("ret"));
  }
  // Reached when no count came back, as after a trap.
  return 0;
}

Result<Rows> Client::firstRow(std::string_view command) {
  Result<Rows> rows = Print(command);
  if (!rows) return rows;
  // Shortens the row list alone; the reply still holds every sentence.
  if (rows->rows.size() > 1) rows->rows.resize(1);
  return rows;
}

Result<Rows> Client::GetFilterRules() { return Print("/routing/filter/rule/print"); }

Result<Rows> Client::GetFirewallFilters(std::string_view family) {
  return Print(family == "ipv6" ? "/ipv6/firewall/filter/print" : "/ip/firewall/filter/print");
}

Result<Rows> Client::GetAddressLists() { return Print("/ip/firewall/address-list/print"); }
Result<Rows> Client::GetIPv6AddressLists() { return Print("/ipv6/firewall/address-list/print"); }
Result<Rows> Client::GetRoutingFilterAddressLists() { return Print("/routing/filter/address-list/print"); }
Result<Rows> Client::GetRoutingFilterCommunityLists() { return Print("/routing/filter/community-list/print"); }

// A trap that arrives together with rows keeps those rows, and an empty menu without a trap is
// returned as empty. Neither leads to the second print.
Result<Rows> Client::GetBGPPeers() {
  Rows out;
  if (Error err = RunArgs("/routing/bgp/connection/print", {}, out.reply); !err.ok()) return Fail(err);
  // RouterOS 6 has no connection menu: it answers with a trap, and its peers are in the peer menu.
  // A failed exchange is no such answer, and the client is broken after it.
  if (out.reply.FirstTrap() != nullptr && out.reply.Rows().empty()) return Print("/routing/bgp/peer/print");
  out.rows = out.reply.Rows();
  return out;
}

Result<Rows> Client::GetBGPTemplates() { return Print("/routing/bgp/template/print"); }
Result<Rows> Client::GetBGPSessions() { return Print("/routing/bgp/session/print"); }
Result<Rows> Client::GetBGPAdvertisements() { return Print("/routing/bgp/advertisements/print"); }

Result<Rows> Client::GetActiveRoutesFromBGPSession(std::string_view session) {
  // Query words that follow one another must all hold for a row to be sent.
  return Print("/routing/route/print", words({"?bgp.session=" + std::string(session), "?contribution=active"}));
}

Result<int64_t> Client::CountActiveRoutesFromBGPSession(std::string_view session) {
  // Uses the same queries as GetActiveRoutesFromBGPSession, so the two agree, but no routes cross
  // the wire.
  return Count("/routing/route/print", words({"?bgp.session=" + std::string(session), "?contribution=active"}));
}

// Counts sentence by sentence as they arrive, so a long advertisement table is not held in memory.
// Peers a, b, a give a=2 and b=1.
Result<std::map<std::string, int64_t, std::less<>>> Client::CountAdvertisementsByPeer() {
  std::map<std::string, int64_t, std::less<>> counts;
  // Asks for the peer attribute alone, which keeps each row small.
  std::vector<std::string> args{"=.proplist=peer"};
  Error err = RunEach("/routing/bgp/advertisements/print", args, [&](const Sentence& s) {
    // The closing "!done" and any trap come through here too and must not be counted.
    if (s.tag != "!re") return;
    std::string_view peer = s.Get("peer");
    auto it = counts.find(peer);
    // The view dies with its sentence, so the key is copied, and just once per peer because the
    // map can be searched by view.
    if (it == counts.end()) it = counts.emplace(std::string(peer), 0).first;
    ++it->second;
  });
  if (!err.ok()) return Fail(err);
  return counts;
}

Result<Rows> Client::GetRoutesFromPeer(std::string_view peer) {
  return Print("/ip/route/print", words({"?received-from=" + std::string(peer)}));
}

Result<Rows> Client::GetVRFs() { return Print("/ip/vrf/print"); }
Result<Rows> Client::GetInterfaces() { return Print("/interface/print"); }
Result<Rows> Client::GetIPAddresses() { return Print("/ip/address/print"); }
Result<Rows> Client::GetIPv6Addresses() { return Print("/ipv6/address/print"); }

// Both families or neither: when the second print fails, the IPv4 routes already read are dropped.
Result<Client::StaticRoutes> Client::GetStaticRoutes() {
  std::vector<std::string> q{"?static=true"};
  Result<Rows> v4 = Print("/ip/route/print", q);
  if (!v4) return Fail(v4.error());
  Result<Rows> v6 = Print("/ipv6/route/print", q);
  if (!v6) return Fail(v6.error());
  return StaticRoutes{std::move(*v4), std::move(*v6)};
}

Result<Client::MPLSInventory> Client::GetMPLSInventory() {
  Result<Rows> ifs = Print("/mpls/interface/print");
  if (!ifs) return Fail(ifs.error());
  // A router without LDP answers with a trap, which leaves this part empty and does not fail the
  // inventory.
  Result<Rows> ldp = Print("/mpls/ldp/print");
  if (!ldp) return Fail(ldp.error());
  return MPLSInventory{std::move(*ifs), std::move(*ldp)};
}

Result<Client::IGPInventory> Client::GetIGPInventory() {
  IGPInventory inv;
  // Slot i receives the rows of menu i, so the two arrays and the loop bound must change together.
  Rows* slots[] = {&inv.ospf_instances, &inv.ospf_areas, &inv.ospf_templates, &inv.isis_instances,
                   &inv.isis_templates};
  const char* menus[] = {"/routing/ospf/instance/print", "/routing/ospf/area/print",
                         "/routing/ospf/interface-template/print", "/routing/isis/instance/print",
                         "/routing/isis/interface-template/print"};
  for (size_t i = 0; i < 5; ++i) {
    Result<Rows> r = Print(menus[i]);
    if (!r) return Fail(r.error());
    *slots[i] = std::move(*r);
  }
  return inv;
}

Result<Rows> Client::GetSystemResource() { return firstRow("/system/resource/print"); }
Result<Rows> Client::GetSystemClock() { return firstRow("/system/clock/print"); }
Result<Rows> Client::GetRouterboardInfo() { return firstRow("/system/routerboard/print"); }

}  // namespace tarnwick::rosapi
