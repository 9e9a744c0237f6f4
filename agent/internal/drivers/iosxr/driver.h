// The driver for Cisco IOS XR routers, over NETCONF.
//
// A deploy cuts what it understands out of the artifact's command-line text (routing policy,
// static routes, interfaces, BGP), turns it into edit-config payloads of the IOS XR models,
// merges them one after another into the locked candidate, validates and commits: ApplyConfig
// is the whole change, Commit has nothing left to do. Rollback asks the router's configuration
// manager to undo the last commit, only when this driver's apply made one. The driver deletes
// nothing on the router; its own route policies are those named "RP-".
//
//   std::unique_ptr<drivers::Driver> drv = iosxr::New();
//   if (base::Error err = drv->Connect(ctx, target, auth); !err.ok()) ...;
//   drivers::Outcome<drivers::DriverResult> r = drv->ApplyConfig(ctx, artifact, {});
//   (void)drv->Disconnect(ctx);
//
// Every operation that talks to the router arms the cancel watcher over the session.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/drivers/base_driver.h"
#include "agent/internal/netconf/session.h"

namespace tarnwick::drivers::iosxr {

inline constexpr std::string_view kPlatform = "ios_xr";
inline constexpr std::string_view kPlatformText = "iosxr";  // in messages
inline constexpr int64_t kDefaultPort = 830;

// The text of an rpc-error reply's error-message, or the reply cut to 200 bytes.
std::string trimRPCError(std::string_view reply);

class Driver final : public drivers::BaseDriver {
 public:
  Driver() : BaseDriver(std::string(kPlatformText)) {}
  ~Driver() override;

  Outcome<DriverResult> ApplyConfig(const base::Context& ctx, const client::Artifact& artifact,
                                    const ApplyOptions& options) override;
  Outcome<DeviceState> CollectState(const base::Context& ctx, const ManagedScope& scope) override;
  Outcome<DriverResult> Commit(const base::Context& ctx) override;
  [[nodiscard]] base::Error Connect(const base::Context& ctx, const Target& target, const AuthProfile& auth) override;
  Outcome<DiffResult> DiffAgainstArtifact(const base::Context& ctx, const client::Artifact& artifact,
                                          const ManagedScope& scope) override;
  [[nodiscard]] base::Error Disconnect(const base::Context& ctx) override;
  Outcome<PrefixList> GetReceivedPrefixes(const base::Context& ctx, const std::string& peer) override;
  Outcome<std::string> GetRunningConfig(const base::Context& ctx, const ManagedScope& scope) override;
  Outcome<HealthResult> HealthCheck(const base::Context& ctx) override;
  Outcome<DiscoveredConfig> PullConfig(const base::Context& ctx) override;
  Outcome<DriverResult> ResetSession(const base::Context& ctx, const std::string& peer,
                                     const std::string& mode) override;
  Outcome<DriverResult> Rollback(const base::Context& ctx) override;
  Outcome<CapabilityResult> ValidateCapabilities(const base::Context& ctx, const client::Artifact& artifact) override;
  Outcome<DriverResult> ValidatePostDeploy(const base::Context& ctx, const client::Artifact& artifact) override;

 protected:
  CloseFn SessionCloser() override;

 private:
  void collectObserved(DeviceState& st);

  Target target_;
  AuthProfile auth_;
  std::unique_ptr<netconf::Session> session_;
  // ApplyConfig committed a change that Rollback may undo.
  bool committed_change_ = false;
};

std::unique_ptr<drivers::Driver> New();

}  // namespace tarnwick::drivers::iosxr
