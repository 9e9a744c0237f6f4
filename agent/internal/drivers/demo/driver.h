// The demo driver: answers every operation but GetAdvertisedPrefixes from canned data, so that
// the agent can be shown working without routers. It never opens a connection; it pauses for
// fixed times to look like a router at work (the pauses do not watch the caller's context and last at most 3 s).
//
//   std::unique_ptr<drivers::Driver> drv = drivers::demo::New();
//   (void)drv->Connect(ctx, {.host = "edge-1", .platform = "frr"}, {});
//   drivers::Outcome<drivers::DeviceState> st = drv->CollectState(ctx, {});   // frr neighbours
//
// Answers depend on the effective platform: the target's platform, or "junos" when it is empty or
// "demo". A platform without canned facts uses the "junos" facts and has no BGP neighbours. The
// canned tables are built once and shared read-only by every demo driver; results are copies.
#pragma once

#include <memory>
#include <string>

#include "agent/internal/base/sync.h"
#include "agent/internal/drivers/base_driver.h"

namespace tarnwick::drivers::demo {

class Driver final : public drivers::BaseDriver {
 public:
  // `clock` times the pauses and stamps collected state; it must outlive the driver.
  explicit Driver(base::TimeSource& clock = base::RealTime()) : BaseDriver("demo"), clock_(clock) {}

  Outcome<DriverResult> ApplyConfig(const base::Context& ctx, const client::Artifact& artifact,
                                    const ApplyOptions& options) override;
  Outcome<DeviceState> CollectState(const base::Context& ctx, const ManagedScope& scope) override;
  Outcome<DriverResult> Commit(const base::Context& ctx) override;
  base::Error Connect(const base::Context& ctx, const Target& target, const AuthProfile& auth) override;
  Outcome<DiffResult> DiffAgainstArtifact(const base::Context& ctx, const client::Artifact& artifact,
                                          const ManagedScope& scope) override;
  base::Error Disconnect(const base::Context& ctx) override;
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

 private:
  void pause(base::Duration d);
  TextMap facts() const;
  std::string collectedAt();

  base::TimeSource& clock_;
  Target target_;
  std::string platform_;  // effective platform, set by Connect
};

// A new, unconnected demo driver on the system clock.
std::unique_ptr<drivers::Driver> New();

}  // namespace tarnwick::drivers::demo
