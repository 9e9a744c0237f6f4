// The interface every router platform is reached through, and what comes with it.
//
// The state collector and the job flows are the only callers. For each job, and for each router
// in each collection round, they make a fresh driver from the router's platform string, call
// Connect, then the operations the job or round needs, then Disconnect:
//
//   std::unique_ptr<drivers::Driver> drv = factory(entry.platform);
//   if (base::Error err = drv->Connect(ctx, target, auth); !err.ok()) return fail(err);
//   drivers::Outcome<drivers::HealthResult> h = drv->HealthCheck(ctx);
//   (void)drv->Disconnect(ctx);
//   if (!h.ok()) ...;                     // h.value may still hold what the driver got
//
// Records crossing the interface are in records.h, observed configuration and the normalisers in
// observed.h, the typed error in errors.h, the dial gate and the cancel watcher in dial_gate.h and
// close_on_cancel.h; all are included here. A new driver starts from BaseDriver (base_driver.h)
// and one row of the platform table (platforms.h); the README's "Adding a driver" lists the rest.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/drivers/close_on_cancel.h"
#include "agent/internal/drivers/dial_gate.h"
#include "agent/internal/drivers/errors.h"
#include "agent/internal/drivers/observed.h"
#include "agent/internal/drivers/records.h"

namespace tarnwick::client {
// A rendered configuration from Core (config_text already has its secrets resolved when a deploy
// hands it over); defined with the Core client.
struct Artifact;
}  // namespace tarnwick::client

namespace tarnwick::drivers {

// An operation's result together with its error. An operation may hand back a partly filled
// value with an error; the callers say which parts they still use. ok() means no error.
template <class T>
struct [[nodiscard]] Outcome {
  T value{};
  base::Error error{};
  bool ok() const { return error.ok(); }
};

// Prefixes in the router's own text; nullopt when the driver returned no list (written as null).
using PrefixList = std::optional<std::vector<std::string>>;

// One router platform. A driver object lives for one job, or one router of one collection
// round: made empty, connected once, used by one task at a time, disconnected, dropped. It keeps
// nothing between jobs and needs no lock of its own; different objects (also for the same
// router) run at the same time in different tasks. The only state shared between driver objects
// is the dial gate.
//
// Every operation takes the caller's context first: it carries the job's (or the collection's)
// time limit and the shutdown. An operation must end promptly once the context is cancelled —
// drivers that block on a socket arm CloseOnCancel over their connections. Errors are values;
// nothing is thrown across the interface. Mutating operations may report a failure either as an
// error or as success == false with errors filled; query operations return an error. An
// operation the platform does not offer returns ErrUnsupported(<operation name>, <platform>).
//
// Operations are declared in slot order.
class Driver {
 public:
  virtual ~Driver() = default;

  // Deploy, after ValidateCapabilities: applies the artifact's configuration. The caller appends
  // `logs` and each warning ("WARN: ") even when an error comes back, and goes on only with no
  // error and success true. Set needs_confirm when the change is staged and becomes permanent
  // only through Commit. With options.dry_run a driver that honours it changes nothing and
  // returns status "skipped"; the other options are not acted on.
  virtual Outcome<DriverResult> ApplyConfig(const base::Context& ctx, const client::Artifact& artifact,
                                            const ApplyOptions& options) = 0;

  // Collection round, once per router per round (scope empty: everything). Absent lists mean
  // "not collected"; record why with DeviceState::NoteDomainError. An error drops the state.
  virtual Outcome<DeviceState> CollectState(const base::Context& ctx, const ManagedScope& scope) = 0;

  // Deploy, after a passed ValidatePostDeploy, only when the apply result had needs_confirm.
  virtual Outcome<DriverResult> Commit(const base::Context& ctx) = 0;

  // Called first, once. Opens whatever session the platform needs and keeps the target and the
  // credentials. After an error the caller makes no further call on the object (not even
  // Disconnect), so release everything before returning one.
  [[nodiscard]] virtual base::Error Connect(const base::Context& ctx, const Target& target,
                                            const AuthProfile& auth) = 0;

  // Deploy of a cancelled deploy's revert only: does the router still carry `artifact`? The
  // caller reads has_diff and summary.
  virtual Outcome<DiffResult> DiffAgainstArtifact(const base::Context& ctx, const client::Artifact& artifact,
                                                  const ManagedScope& scope) = 0;

  // Called on every way out after a successful Connect, failures included; its error is ignored.
  // Must not block for long on a dead session.
  [[nodiscard]] virtual base::Error Disconnect(const base::Context& ctx) = 0;

  // Prefix queries. `peer` has been validated as an IPv4 or IPv6 address by the caller and may be
  // put into requests as it stands. A peer the router lacks is ErrUnsupported.
  virtual Outcome<PrefixList> GetAdvertisedPrefixes(const base::Context& ctx, const std::string& peer) = 0;
  virtual Outcome<BGPNeighborDetail> GetNeighborDetail(const base::Context& ctx, const std::string& peer) = 0;
  virtual Outcome<PrefixList> GetReceivedPrefixes(const base::Context& ctx, const std::string& peer) = 0;

  // The running configuration as text. No caller uses it through the interface.
  virtual Outcome<std::string> GetRunningConfig(const base::Context& ctx, const ManagedScope& scope) = 0;

  // Health-check job: healthy decides the job's status; router_facts go to Core.
  virtual Outcome<HealthResult> HealthCheck(const base::Context& ctx) = 0;

  // Pull-config jobs: the router's configuration in vendor-neutral form.
  virtual Outcome<DiscoveredConfig> PullConfig(const base::Context& ctx) = 0;

  // Session-reset job: `mode` is the job's text ("hard" when the job gave none); "soft" asks for
  // a soft reset, anything else is a hard reset (each driver says how it compares the text).
  virtual Outcome<DriverResult> ResetSession(const base::Context& ctx, const std::string& peer,
                                             const std::string& mode) = 0;

  // Deploy, after a failed validation or a failed commit; done only with no error and success.
  virtual Outcome<DriverResult> Rollback(const base::Context& ctx) = 0;

  // Deploy, first: the deploy continues only with no error and supported true.
  virtual Outcome<CapabilityResult> ValidateCapabilities(const base::Context& ctx,
                                                         const client::Artifact& artifact) = 0;

  // Deploy, after a successful apply: success and no error mean passed; status is reported to
  // Core as the post-deploy outcome.
  virtual Outcome<DriverResult> ValidatePostDeploy(const base::Context& ctx, const client::Artifact& artifact) = 0;
};

// A driver for a platform that has none yet: Connect and every operation return
// ErrUnsupported(<operation>, platform); Disconnect has nothing to close and returns ok.
std::unique_ptr<Driver> NewUnsupportedDriver(std::string platform);

}  // namespace tarnwick::drivers
