// The driver for VyOS routers, over the HTTPS API (when the credentials carry an API token), SSH
// (a key file or a password), or both.
//
// A deploy reads the running configuration, keeps a backup in the form "load" reads (over SSH),
// removes the agent-managed routing-policy objects the artifact no longer carries, and applies
// the artifact's set and delete operations: through "/configure" (committed, saved by Commit) or
// as a configure script over SSH (committed and saved at once, stopped and discarded at the first
// command the router refuses). Rollback loads the backup over SSH, or the saved configuration
// over the API. Operational BGP output is vtysh's JSON (vtyshjson).
//
//   std::unique_ptr<drivers::Driver> drv = vyos::New();
//   if (base::Error err = drv->Connect(ctx, target, auth); !err.ok()) ...;
//   drivers::Outcome<drivers::DriverResult> r = drv->ApplyConfig(ctx, artifact, {});
//   (void)drv->Disconnect(ctx);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/drivers/base_driver.h"
#include "agent/internal/drivers/vyos/httpclient.h"
#include "agent/internal/drivers/vyos/readers.h"
#include "agent/internal/drivers/vyos/ssh.h"

namespace tarnwick::drivers::vyos {

inline constexpr std::string_view kPlatform = "vyos";
inline constexpr std::string_view kConfigCommandsCmd =
    "python3 -c \"from vyos.configtree import ConfigTree; import subprocess; "
    "cfg=subprocess.run(['cli-shell-api','showCfg'],capture_output=True,text=True).stdout; "
    "print(ConfigTree(cfg).to_commands())\"";
inline constexpr std::string_view kShowCfgCmd = "cli-shell-api showCfg";
inline constexpr std::string_view kOSReleaseCmd = "grep ^VERSION_ID /etc/os-release | cut -d= -f2 | tr -d '\"'";

// The configure script of a list of operations: each command's output checked for the router's
// refusal, the first refused command (or commit) ending the script with the session discarded,
// then commit and save.
std::string configureScript(const std::vector<apiRequest>& ops);
std::string loadScript(std::string_view path);

// The failure a configure script's run reports, or "" when it applied everything.
std::string scriptFailure(const ScriptRun& run);

// Paths of `artifact` absent from the running configuration `dump` (set form): set paths the
// router lacks ("+ set ...") and delete paths it still holds ("- delete ...").
std::vector<std::string> artifactDifferences(std::string_view artifact, std::string_view dump);

class Driver final : public drivers::BaseDriver {
 public:
  Driver() : BaseDriver(std::string(kPlatform)) {}
  ~Driver() override;

  Outcome<DriverResult> ApplyConfig(const base::Context& ctx, const client::Artifact& artifact,
                                    const ApplyOptions& options) override;
  Outcome<DeviceState> CollectState(const base::Context& ctx, const ManagedScope& scope) override;
  Outcome<DriverResult> Commit(const base::Context& ctx) override;
  [[nodiscard]] base::Error Connect(const base::Context& ctx, const Target& target, const AuthProfile& auth) override;
  Outcome<DiffResult> DiffAgainstArtifact(const base::Context& ctx, const client::Artifact& artifact,
                                          const ManagedScope& scope) override;
  [[nodiscard]] base::Error Disconnect(const base::Context& ctx) override;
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

  bool hasSSH() const { return ssh_ != nullptr; }
  bool hasAPI() const { return api_ != nullptr; }

 private:
  Outcome<std::string> getRunningConfig(const base::Context& ctx);
  Outcome<std::string> configCommands(const base::Context& ctx);
  Outcome<std::string> showCommand(const base::Context& ctx, const std::string& command);
  base::Error applyViaSSH(const base::Context& ctx, const std::vector<apiRequest>& ops);

  Target target_;
  AuthProfile auth_;
  std::unique_ptr<httpClient> api_;
  std::unique_ptr<sshTransport> ssh_;
  bool has_backup_ = false;
  bool use_ssh_ = false;
  std::string backup_path_;  // the backup on the router, in a folder only the login user reads
};

std::unique_ptr<drivers::Driver> New();

}  // namespace tarnwick::drivers::vyos
