// The driver for routers running FRR, through vtysh over SSH.
//
// A deploy checks that zebra and bgpd run, keeps the running configuration as its backup (in
// the driver object, with a root-only copy on the router for a manual restore), removes the
// agent-managed route maps, prefix, community and AS-path lists, and applies the artifact with
// "vtysh -f" from standard input; the change is live at once and Commit saves it with "write
// memory". Rollback removes the managed objects again, re-applies the backup and compares the
// running configuration with it. Queries read vtysh's JSON answers (vtyshjson), state collection
// and pulled configuration the running configuration (readers.h).
//
//   std::unique_ptr<drivers::Driver> drv = frr::New();
//   if (base::Error err = drv->Connect(ctx, target, auth); !err.ok()) ...;
//   drivers::Outcome<drivers::DeviceState> st = drv->CollectState(ctx, {});
//   (void)drv->Disconnect(ctx);
//
// Every operation that talks to the router arms the cancel watcher over the SSH connection, so a
// cancelled context ends the command in flight.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/drivers/base_driver.h"
#include "agent/internal/drivers/frr/transport.h"

namespace tarnwick::drivers::frr {

inline constexpr std::string_view kPlatform = "frr";
inline constexpr std::chrono::seconds kDaemonRetryWait{3};
inline constexpr int kDaemonTries = 3;
// The comment line Core's rendered configuration starts with (FRR drops comments when it loads).
inline constexpr std::string_view kManagedMarker = "! Tarnwick managed";

// The daemon check: up to three "show daemons" with a wait between tries. A failing command
// gives a warning and no error (the caller goes on); daemons still missing after the last try
// give the error "required FRR daemon(s) not running: ...". `wait` returns false when the
// caller's context ended (its error is then returned).
struct DaemonCheck {
  std::string warning;
  base::Error error;
};
DaemonCheck assertDaemonsUp(const base::Context& ctx, const std::vector<std::string>& required,
                            const std::function<Outcome<std::string>()>& show_daemons,
                            const std::function<bool(const base::Context&)>& wait);

// The running configuration as vtysh -f takes it back: without the "Building configuration..."
// and "Current configuration:" lines vtysh prints ahead of it.
std::string stripRunningConfigHeader(std::string_view running_config);

// Lines of `now` that `want` lacks ("+ ...") and lines of `want` that `now` lacks ("- ..."),
// "!" lines, blank lines and the header ignored.
std::vector<std::string> configDifferences(std::string_view want, std::string_view now);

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

  // The path of the root-only copy of the backup on the router, once ApplyConfig wrote it.
  const std::string& backupCopyPath() const { return backup_copy_; }

 protected:
  CloseFn SessionCloser() override;

 private:
  DaemonCheck daemonCheck(const base::Context& ctx, CancelWatch& watch);

  Target target_;
  AuthProfile auth_;
  std::unique_ptr<vtyshRunner> runner_;
  bool has_backup_ = false;
  std::string backup_;       // the running configuration before the apply, header dropped
  std::string backup_copy_;  // where its copy for a manual restore lies on the router
};

// A new, unconnected driver for the platform "frr".
std::unique_ptr<drivers::Driver> New();

}  // namespace tarnwick::drivers::frr
