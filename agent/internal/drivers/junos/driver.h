// The driver for Juniper Junos routers, over NETCONF.
//
// Deploys load the artifact's set-format text into the locked candidate (after deleting the
// agent-owned policy objects the router still holds), compare, commit check and commit confirmed
// with a router-side rollback timer that outlasts what the job has left; the deploy job then
// confirms with Commit after its validation, or calls Rollback, each of which first checks that
// the deploy's confirmed commit is still the router's pending one. Queries and state collection
// read the operational RPCs and the configuration (XML subtrees and the whole configuration in
// set format).
//
//   std::unique_ptr<drivers::Driver> drv = junos::New();
//   if (base::Error err = drv->Connect(ctx, target, auth); !err.ok()) ...;
//   drivers::Outcome<drivers::DeviceState> st = drv->CollectState(ctx, {});
//   (void)drv->Disconnect(ctx);
//
// Every operation that talks to the router arms the cancel watcher over the session, so a
// cancelled context closes the NETCONF session and ends the request in flight.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/drivers/base_driver.h"
#include "agent/internal/netconf/session.h"

namespace tarnwick::drivers::junos {

inline constexpr std::string_view kPlatform = "junos";
inline constexpr int64_t kDefaultPort = 830;
// The least router-side rollback window of the confirmed commit, in seconds, when the options
// ask for none.
inline constexpr int64_t kDefaultConfirmSecs = 90;

// Names of policy-options objects the agent owns ("tarn-", "TARN-", "PEER-", "PFX-", "COM-",
// "CAT-"); an empty name is never one.
bool isManagedJunosName(std::string_view name);
// Whether a compare reply shows a change.
bool hasConfigChanges(std::string_view compare_reply);
// Lines of the trimmed text (an empty text is one line).
int countLines(std::string_view text);
// The confirm-timeout element's value (Junos reads minutes) for a window asked for in seconds:
// rounded up to whole minutes, at least one.
int confirmMinutes(int64_t seconds);
// The window the router is given to wait for the confirmation, in seconds: what the job's
// context has left, so that the router does not revert by itself while the job can still
// confirm or roll back; at least the options' window (kDefaultConfirmSecs when they name none).
int64_t confirmWindowSecs(const base::Context& ctx, int64_t option_secs);
// The newest entry of a get-commit-information reply: its time as written and whether it is a
// confirmed commit still waiting for its confirmation. Empty when the reply has none.
struct CommitEntry {
  std::string date_time;
  bool confirmed = false;  // "commit confirmed, rollback in ..."
};
CommitEntry newestCommit(std::string_view reply);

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

 protected:
  CloseFn SessionCloser() override;

 private:
  // Arms the cancel watcher over the current session (for operations whose "no session" answer
  // is their own).
  CancelWatch watch(const base::Context& ctx) { return std::move(Begin(ctx).watch()); }
  // The "delete policy-options <kind> <name>" statements for the agent-owned objects on the router.
  std::string buildLegacyDeletePrefix();
  // Discards the candidate and unlocks it, logging failures; the outcome stays as it was.
  void releaseCandidate(StringList& logs);
  void collectInterfaces(DeviceState& state);
  // Whether the confirmed commit of this driver's deploy is still the router's pending one; an
  // error saying why not (reverted by the router, or overtaken by another commit) otherwise.
  base::Error checkOwnCommitPending();

  Target target_;
  AuthProfile auth_;
  std::unique_ptr<netconf::Session> session_;
  // This deploy's confirmed commit: set by ApplyConfig, cleared once confirmed or rolled back.
  bool own_commit_pending_ = false;
  std::string own_commit_time_;  // its commit-history time, empty when it could not be read
};

// A new, unconnected driver for the platform "junos".
std::unique_ptr<drivers::Driver> New();

// The package's "not connected" error (drivers::ErrNotConnected()).
const base::Error& ErrNotConnected();

}  // namespace tarnwick::drivers::junos
