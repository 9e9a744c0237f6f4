// The driver for MikroTik RouterOS routers, over the RouterOS API (rosapi).
//
// RouterOS has no candidate configuration on the API: every line of a deploy is live at once. A
// deploy is therefore guarded on the router itself: before the apply the driver snapshots the
// agent-owned objects (what the clean-up will remove) as a script, and arms the scheduler
// "tarn-safety-rollback", which removes the agent's objects unless Commit removes it first;
// it then cleans up and applies the artifact's script line by line. Commit checks that the
// scheduler has not fired and removes it; Rollback (and a failed apply) removes the agent's
// objects and re-applies the snapshot.
//
//   std::unique_ptr<drivers::Driver> drv = mikrotik::New();
//   if (base::Error err = drv->Connect(ctx, target, auth); !err.ok()) ...;   // 8729: TLS
//   drivers::Outcome<drivers::DeviceState> st = drv->CollectState(ctx, {});
//   (void)drv->Disconnect(ctx);
//
// Every operation that talks to the router arms the cancel watcher over the API connection.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/drivers/base_driver.h"
#include "agent/internal/drivers/driver.h"
#include "agent/internal/rosapi/client.h"

namespace tarnwick::drivers::mikrotik {

inline constexpr std::string_view kPlatform = "mikrotik";
inline constexpr int64_t kPlainPort = 8728;
inline constexpr int64_t kTLSPort = 8729;
inline constexpr std::string_view kSafetyScheduler = "tarn-safety-rollback";
inline constexpr std::string_view kSafetyInterval = "2m";
inline constexpr std::chrono::seconds kSafetyDelay{120};
inline constexpr std::string_view kManagedPrefix = "tarn-";
inline constexpr std::string_view kManagedComment = "tarnwick";

// The on-event script of the safety scheduler: it removes itself, then every agent-owned object
// (so that for a first deploy it is the exact revert), and logs.
extern const std::string kSafetyScript;

// The router's date-and-time text ("2026-12-26 10:00:00", UTC) as a time; nullopt when it is not
// in that form.
std::optional<std::chrono::system_clock::time_point> parseRouterTime(std::string_view text);
std::string formatRouterTime(std::chrono::system_clock::time_point t);

struct Options {
  rosapi::Options api{};
  // The pause between disabling and re-enabling a peer's connections in ResetSession.
  std::chrono::milliseconds reset_wait{2000};
};

std::unique_ptr<drivers::Driver> New();
std::unique_ptr<drivers::Driver> New(const Options& opts);

// The agent-owned objects as a script that re-creates them, and a comparable form of each line.
struct Snapshot {
  std::string script;
  std::vector<std::string> fingerprints;  // sorted; the lines without their comment
};

class Driver final : public drivers::BaseDriver {
 public:
  explicit Driver(Options opts = {}) : BaseDriver(std::string(kPlatform)), opts_(std::move(opts)) {}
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
  static CloseFn closerOf(rosapi::Client* c);
  base::Result<std::unique_ptr<rosapi::Client>> dial(const base::Context& ctx);
  base::Result<std::chrono::system_clock::time_point> readRouterClock();
  // The watch is the running operation's: a client dialled again is closed by it too.
  base::Error disarmSafety(const base::Context& ctx, CancelWatch& watch);
  base::Error reconnectForDisarm(const base::Context& ctx, CancelWatch& watch);
  StringList detectGhostSessions();
  base::Result<Snapshot> snapshotManaged();
  // Removes the agent's objects and re-applies the snapshot; status "success", "partial" or
  // "failed" with the logs, and the failure.
  struct Restore {
    std::string status;
    base::Error err;
  };
  Restore restore(StringList& logs, StringList& warnings);
  Outcome<DriverResult> failApply(const base::Context& ctx, Operation& op, std::string message, bool retryable,
                                  DriverResult res);

  Options opts_;
  Target target_;
  AuthProfile auth_;
  std::unique_ptr<rosapi::Client> api_;
  std::vector<std::unique_ptr<rosapi::Client>> retired_;
  std::optional<Snapshot> pre_apply_snapshot_;
  bool safety_active_ = false;
  std::optional<std::chrono::system_clock::time_point> apply_started_router_time_;
};

}  // namespace tarnwick::drivers::mikrotik
