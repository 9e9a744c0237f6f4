// State collection and pulled configuration of the VyOS driver.
#include <fmt/format.h>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/vtyshjson/readers.h"
#include "agent/internal/drivers/vyos/driver.h"

namespace tarnwick::drivers::vyos {
namespace {

std::string nowRFC3339() { return base::FormatRFC3339(std::chrono::system_clock::now(), true); }

// Turns an empty list into an absent one, so that over the API finding no names is reported as
// "not known" and not as "known to be none".
std::optional<std::vector<std::string>> orAbsent(std::vector<std::string> v) {
  if (v.empty()) return std::nullopt;
  return v;
}

}  // namespace

// A failed query does not end the collection: its error is noted under the domain it belongs to
// and the rest goes on. The Outcome itself carries an error only when there is no connection at
// all.
Outcome<DeviceState> Driver::CollectState(const base::Context& ctx, const ManagedScope&) {
  DeviceState state;
  state.collected_at = nowRFC3339();
  state.platform = std::string(kPlatform);
  if (!api_ && !ssh_) return {std::move(state), ErrNotConnected()};

  vtyshjson::StoreFRRBGPSummary(showCommand(ctx, "bgp vrf all summary json"), state);

  if (ssh_) {
    Outcome<std::string> v = ssh_->run(ctx, "cat /etc/vyos/release");
    // Second source for the version; when this fails too, the fact is simply left out.
    if (!v.ok()) v = ssh_->run(ctx, std::string(kOSReleaseCmd));
    if (v.ok()) state.router_facts["version"] = std::string(base::TrimSpace(v.value));
  }
  state.router_facts["platform"] = std::string(kPlatform);

  if (ssh_) {
    // The running configuration as set commands serves the names and the observed keys.
    Outcome<std::string> dump = configCommands(ctx);
    // One dump feeds both domains, so its failure has to be noted under both.
    if (!dump.ok()) {
      state.NoteDomainError(kDomainPolicyNames, dump.error);
      state.NoteDomainError(kDomainPrefixLists, dump.error);
    } else {
      ObservedVyOS obs = ReadObservedVyOS(dump.value);
      state.policy_names = obs.policies;
      state.prefix_lists = obs.prefix_lists;
      // Has to come last, because it moves out of obs after the two name lists were copied from
      // it.
      state.observed_config = std::move(obs).ToObservedConfig();
    }
    Outcome<std::string> ifaces = ssh_->run(ctx, "ip -j addr show");
    if (!ifaces.ok()) {
      state.NoteDomainError(kDomainInterfaces, ifaces.error);
    } else {
      state.interfaces = parseIPJSONInterfaces(ifaces.value);
    }
    if (std::string p = ssh_->profile(); !p.empty()) state.router_facts["collect_profile"] = std::move(p);
    return {std::move(state), {}};
  }

  // Reached only without SSH, so getRunningConfig takes its API branch and returns the JSON tree
  // that jsonPolicyNames expects.
  Outcome<std::string> tree = getRunningConfig(ctx);
  if (!tree.ok()) {
    state.NoteDomainError(kDomainPolicyNames, tree.error);
    state.NoteDomainError(kDomainPrefixLists, tree.error);
  } else {
    state.policy_names = orAbsent(jsonPolicyNames(tree.value, "route-map"));
    std::vector<std::string> lists = jsonPolicyNames(tree.value, "prefix-list");
    // IPv4 and IPv6 prefix lists sit under separate nodes of the tree and are reported as one
    // list, IPv4 names first.
    for (std::string& n : jsonPolicyNames(tree.value, "prefix-list6")) lists.push_back(std::move(n));
    state.prefix_lists = orAbsent(std::move(lists));
  }
  state.NoteDomainErrorf(kDomainInterfaces, "interface inventory needs SSH; this router is connected over the HTTP API only");
  return {std::move(state), {}};
}

// SSH is preferred when both transports are up. If the set commands cannot be listed, the saved
// file is fetched as raw text only; if that fails as well, the error returned is the one from the
// second attempt.
Outcome<DiscoveredConfig> Driver::PullConfig(const base::Context& ctx) {
  DiscoveredConfig c;
  c.collected_at = nowRFC3339();
  c.platform = std::string(kPlatform);
  if (!api_ && !ssh_) return {std::move(c), ErrNotConnected()};
  std::string text;
  if (ssh_) {
    Outcome<std::string> cmds = ssh_->run(ctx, fmt::format("{} && show configuration commands", kScriptTemplate));
    if (!cmds.ok()) {
      Outcome<std::string> boot = ssh_->run(ctx, "cat " + std::string(kSavedConfig));
      if (!boot.ok()) return {std::move(c), base::Wrap("get config", boot.error)};
      // The brace form is not parsed: every list read and empty.
      c.neighbors.emplace();
      c.peer_groups.emplace();
      c.communities.emplace();
      c.prefix_lists.emplace();
      c.as_path_filters.emplace();
      c.policies.emplace();
      c.interfaces.emplace();
      c.raw_config = RedactSecrets(boot.value);
      return {std::move(c), {}};
    }
    text = std::move(cmds.value);
  } else {
    auto tree = api_->retrieve(ctx, "showConfig", {});
    if (!tree) return {std::move(c), base::Wrap("showConfig", tree.error())};
    text = std::move(*tree);
  }
  // Receives either set commands (SSH) or the JSON tree (API), so the reader behind it must keep
  // handling both forms.
  ReadPulledVyOS(text).MoveInto(c);
  // Core keeps the raw text: no secret goes with it.
  c.raw_config = RedactSecrets(text);
  return {std::move(c), {}};
}

}  // namespace tarnwick::drivers::vyos
