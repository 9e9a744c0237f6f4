// Prefix and neighbour queries about one BGP peer, and the session reset, over the SSH command
// line on every transport.
#include <fmt/format.h>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/iosxe/driver.h"
#include "agent/internal/drivers/iosxe/internal.h"
#include "agent/internal/drivers/iosxe/readers.h"

namespace tarnwick::drivers::iosxe {
namespace {

bool isIPv6(std::string_view peer) { return peer.find(':') != std::string_view::npos; }

}  // namespace

Outcome<PrefixList> Driver::GetReceivedPrefixes(const base::Context& ctx, const std::string& peer) {
  Operation op = Begin(ctx);
  if (!op) return {std::nullopt, op.error()};
  // The scope is opened after Begin has succeeded and lasts until the return, so the SSH command
  // runs inside it.
  Scope scope(*this, op);
  std::string cmd = isIPv6(peer) ? fmt::format("show bgp ipv6 unicast neighbors {} routes", peer)
                                 : fmt::format("show ip bgp neighbors {} routes", peer);
  auto out = sshExec(ctx, cmd);
  if (!out) return {std::nullopt, base::Wrap(fmt::format("ssh {}", base::Quote(cmd)), out.error())};
  // The router prints received and advertised routes as the same kind of table, so one reader
  // serves both queries.
  return {ParseIOSXEAdvertisedRoutes(*out), {}};
}

Outcome<PrefixList> Driver::GetAdvertisedPrefixes(const base::Context& ctx, const std::string& peer) {
  Operation op = Begin(ctx);
  if (!op) return {std::nullopt, op.error()};
  Scope scope(*this, op);
  std::string cmd = isIPv6(peer) ? fmt::format("show bgp ipv6 unicast neighbors {} advertised-routes", peer)
                                 : fmt::format("show ip bgp neighbors {} advertised-routes", peer);
  auto out = sshExec(ctx, cmd);
  if (!out) return {std::nullopt, base::Wrap(fmt::format("ssh {}", base::Quote(cmd)), out.error())};
  return {ParseIOSXEAdvertisedRoutes(*out), {}};
}

Outcome<BGPNeighborDetail> Driver::GetNeighborDetail(const base::Context& ctx, const std::string& peer) {
  Operation op = Begin(ctx);
  // The failure paths still return a detail that names the peer, so a caller can tell which
  // neighbour the error belongs to.
  if (!op) return {{.peer_ip = peer}, op.error()};
  Scope scope(*this, op);
  std::string cmd = isIPv6(peer) ? fmt::format("show bgp ipv6 unicast neighbors {}", peer)
                                 : fmt::format("show ip bgp neighbors {}", peer);
  auto out = sshExec(ctx, cmd);
  if (!out) return {{.peer_ip = peer}, base::Wrap(fmt::format("ssh {}", base::Quote(cmd)), out.error())};
  // Handed back beside the error when the reader gives no detail, in place of the bare peer
  // address used above.
  BGPNeighborDetail partial;
  auto d = ParseIOSXENeighborDetail(*out, peer, &partial);
  if (!d) return {std::move(partial), d.error()};
  return {std::move(*d), {}};
}

Outcome<DriverResult> Driver::ResetSession(const base::Context& ctx, const std::string& peer, const std::string& mode) {
  Operation op = Begin(ctx, NotConnected::kToRouter);
  if (!op) return {{}, op.error()};
  Scope scope(*this, op);
  // The mode is compared without regard to case. Whatever is not "soft", an empty mode included,
  // sends the plain clear, which tears the session down.
  std::string cmd = base::ToLower(mode) == "soft" ? fmt::format("clear ip bgp {} soft", peer)
                                                  : fmt::format("clear ip bgp {}", peer);
  DriverResult r;
  auto out = sshExec(ctx, cmd);
  // A transport failure is reported twice, in the result's errors and as the outcome's error.
  if (!out) {
    r.status = std::string(kStatusFailed);
    r.errors.push_back(out.error().Message());
    return {r, out.error()};
  }
  // A view into the command's output, so out has to outlive it.
  std::string_view said = detail::Trim(*out);
  // "% Invalid input" and "% Authorization failed", and every other "%" refusal.
  if (detail::Contains(said, "Invalid input") || detail::Contains(said, "Authorization failed") ||
      said.starts_with('%')) {
    // The SSH exchange itself went well here; the refusal is known from the printed text alone,
    // which becomes the error.
    r.status = std::string(kStatusFailed);
    r.errors.emplace_back(said);
    return {r, base::Error::New(fmt::format("iosxe rejected clear: {}", said))};
  }
  // Reached for other output too, including none at all, since a refusal is recognised by its text
  // and not by an exit code.
  r.success = true;
  r.status = std::string(kStatusSuccess);
  r.logs.push_back(fmt::format("IOS-XE `{}` issued", cmd));
  return {r, {}};
}

}  // namespace tarnwick::drivers::iosxe
