// The driver for Arista EOS routers, over eAPI (JSON-RPC "runCmds" over HTTPS).
//
// Deploys are staged in the configure session "tarnwick-deploy": ApplyConfig saves a checkpoint
// ("write memory"), drops a leftover session of that name and enters the artifact's lines in the
// session in one request; Commit commits the session and saves the configuration; Rollback
// aborts the session. Queries and state collection read "show ... | json" results and the
// running configuration in text format.
//
//   std::unique_ptr<drivers::Driver> drv = eos::New();
//   if (base::Error err = drv->Connect(ctx, target, auth); !err.ok()) ...;
//   drivers::Outcome<drivers::DeviceState> st = drv->CollectState(ctx, {});
//   (void)drv->Disconnect(ctx);
//
// Routers are reached over HTTPS only, verified against the router TLS settings (router_tls.h);
// plain HTTP is used only when Core's transport for the router is "http". No cancel watcher:
// every exchange is bound to the operation's context, which ends it in flight.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/drivers/base_driver.h"
#include "agent/internal/drivers/driver.h"
#include "agent/internal/drivers/eos/eapi.h"

namespace tarnwick::drivers::eos {

inline constexpr std::string_view kPlatform = "eos";
inline constexpr std::string_view kSessionName = "tarnwick-deploy";

class Driver final : public drivers::BaseDriver {
 public:
  // Exchanges use `options`; its TLS settings are the router TLS settings when left null.
  explicit Driver(EapiClientOptions options = {});
  ~Driver() override;

  Outcome<DriverResult> ApplyConfig(const base::Context& ctx, const client::Artifact& artifact,
                                    const ApplyOptions& options) override;
  Outcome<DeviceState> CollectState(const base::Context& ctx, const ManagedScope& scope) override;
  Outcome<DriverResult> Commit(const base::Context& ctx) override;
  [[nodiscard]] base::Error Connect(const base::Context& ctx, const Target& target, const AuthProfile& auth) override;
  Outcome<DiffResult> DiffAgainstArtifact(const base::Context& ctx, const client::Artifact& artifact,
                                          const ManagedScope& scope) override;
  Outcome<PrefixList> GetAdvertisedPrefixes(const base::Context& ctx, const std::string& peer) override;
  Outcome<BGPNeighborDetail> GetNeighborDetail(const base::Context& ctx, const std::string& peer) override;
  Outcome<PrefixList> GetReceivedPrefixes(const base::Context& ctx, const std::string& peer) override;
  Outcome<std::string> GetRunningConfig(const base::Context& ctx, const ManagedScope& scope) override;
  Outcome<HealthResult> HealthCheck(const base::Context& ctx) override;
  Outcome<DiscoveredConfig> PullConfig(const base::Context& ctx) override;
  Outcome<DriverResult> ResetSession(const base::Context& ctx, const std::string& peer,
                                     const std::string& mode) override;
  Outcome<DriverResult> Rollback(const base::Context& ctx) override;
  Outcome<CapabilityResult> ValidateCapabilities(const base::Context& ctx, const client::Artifact& artifact) override;
  Outcome<DriverResult> ValidatePostDeploy(const base::Context& ctx, const client::Artifact& artifact) override;

  // The JSON-RPC id of the last exchange.
  int64_t msgID() const { return client_ ? client_->msgID() : failed_probe_id_; }

 private:
  base::Result<Reply> runCmds(const base::Context& ctx, const std::vector<std::string>& cmds);
  base::Result<Reply> runCmdsFormat(const base::Context& ctx, const std::vector<std::string>& cmds,
                                    std::string_view format);
  Outcome<PrefixList> prefixQuery(const base::Context& ctx, const std::string& peer, std::string command);
  void collectInterfaces(const base::Context& ctx, DeviceState& state);

  EapiClientOptions options_;
  Target target_;
  AuthProfile auth_;
  std::unique_ptr<EapiClient> client_;
  bool connected_ = false;
  // Set once Commit has committed the session: it can no longer be aborted.
  bool session_committed_ = false;
  int64_t failed_probe_id_ = 0;
};

// A new, unconnected driver for the platform "eos".
std::unique_ptr<drivers::Driver> New();

// Commands of an artifact: lines trimmed, blank lines and "!" comments dropped, order kept.
std::vector<std::string> configLines(std::string_view config_text);

// Strings in `v` (at any depth, values only) equal to "Estab" or "established" in any letter
// case.
int countEstablished(json::Value v);

// "https://host:port/command-api" (IPv6 in brackets); empty when `host` is not an address or a
// host name, so it cannot change what the URL means.
std::string endpointURL(std::string_view scheme, std::string_view host, int64_t port);

// The port eAPI is reached on: the target's, else 443, or 80 for plain HTTP. The registry gives a
// router without a port the platform's 443, which for plain HTTP means none was given.
int64_t endpointPort(std::string_view transport, int64_t port);

}  // namespace tarnwick::drivers::eos
