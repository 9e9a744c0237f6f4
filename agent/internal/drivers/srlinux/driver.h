// The driver for Nokia SR Linux routers, over gNMI.
//
// A deploy artifact is a JSON object of gNMI updates and deletes,
//   {"updates": {"/interface[name=ethernet-1/1]": {"admin-state": "enable"}}, "deletes": ["/x"]},
// applied in one Set that the router commits as one transaction: nothing is left to commit and
// nothing for the driver to roll back. After the apply every updated path is read back.
//
//   std::unique_ptr<drivers::Driver> drv = srlinux::New();
//   if (base::Error err = drv->Connect(ctx, target, auth); !err.ok()) ...;   // no exchange yet
//   drivers::Outcome<drivers::DeviceState> st = drv->CollectState(ctx, {});
//   (void)drv->Disconnect(ctx);
//
// No cancel watcher is armed: each gNMI call takes the operation's context and is cancelled with
// it. The router's certificate is verified against the system roots plus the router CA bundle
// (router_tls.h).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/drivers/base_driver.h"
#include "agent/internal/drivers/srlinux/gnmi_client.h"

namespace tarnwick::drivers::srlinux {

// The deploy artifact's form: update path -> JSON bytes as written in the artifact, and the
// delete paths in order.
struct SrlArtifact {
  std::map<std::string, std::string> updates{};
  std::vector<std::string> deletes{};
};

// Reads the artifact text; error text on anything but an object whose "updates" (when present)
// is an object and whose "deletes" (when present) is a list of strings.
[[nodiscard]] base::Result<SrlArtifact> ParseSrlArtifact(std::string_view text);

class Driver final : public BaseDriver {
 public:
  Driver();

  Outcome<DriverResult> ApplyConfig(const base::Context& ctx, const client::Artifact& artifact,
                                    const ApplyOptions& options) override;
  Outcome<DeviceState> CollectState(const base::Context& ctx, const ManagedScope& scope) override;
  Outcome<DriverResult> Commit(const base::Context& ctx) override;
  [[nodiscard]] base::Error Connect(const base::Context& ctx, const Target& target, const AuthProfile& auth) override;
  [[nodiscard]] base::Error Disconnect(const base::Context& ctx) override;
  Outcome<std::string> GetRunningConfig(const base::Context& ctx, const ManagedScope& scope) override;
  Outcome<HealthResult> HealthCheck(const base::Context& ctx) override;
  Outcome<DiscoveredConfig> PullConfig(const base::Context& ctx) override;
  Outcome<CapabilityResult> ValidateCapabilities(const base::Context& ctx, const client::Artifact& artifact) override;
  Outcome<DriverResult> ValidatePostDeploy(const base::Context& ctx, const client::Artifact& artifact) override;

  // A diagnostic read outside the interface: GetJSON of the client, unchanged.
  [[nodiscard]] base::Result<std::optional<std::string>> DebugGetJSON(const base::Context& ctx, std::string_view path,
                                                                      std::string_view type);

  const Target& target() const { return target_; }

 private:
  base::Result<std::optional<std::string>> get(const base::Context& ctx, std::string_view path, std::string_view type);

  Target target_;
  AuthProfile auth_;
  std::unique_ptr<GNMIClient> gc_;
};

std::unique_ptr<drivers::Driver> New();

}  // namespace tarnwick::drivers::srlinux
