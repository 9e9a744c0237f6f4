// How the job flows and the collection rounds hold a connected driver: a fresh driver for the
// router's platform, connected with the caller's context, and disconnected on every way out under
// a fresh bounded context of its own, so that a driver whose time ran out, or is about to, still
// closes its session.
//
//   auto drv = drivers::GetDriver(factory, demo_mode, entry.platform);
//   if (!drv) return fail(drv.error());                       // "unsupported platform: eos"
//   drivers::Lease lease(ctx, base::Context::Background(), std::chrono::seconds(10));
//   if (base::Error err = lease.Connect(std::move(*drv), target, auth); !err.ok()) return fail(err);
//   drivers::Outcome<drivers::DeviceState> st = lease->CollectState(ctx, {});
//   // ~Lease disconnects
//
// The credentials come from CredsForRouter (read afresh on every call).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "agent/internal/auth/auth.h"
#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/log.h"
#include "agent/internal/drivers/driver.h"

namespace tarnwick::drivers {

// Makes a new, unconnected driver for a platform string, or returns nullptr when the platform
// has no driver. Called from many job and collection tasks at once: it must be thread-safe and
// must not talk to the network. Every call returns a new object; nothing is shared between jobs.
using DriverFactory = std::function<std::unique_ptr<Driver>(const std::string& platform)>;

// A fresh driver for `platform`. In demo mode every platform, known or not, gets the factory's
// "demo" driver. Otherwise the factory decides; a platform it does not know gives the error
// "unsupported platform: <platform>".
[[nodiscard]] base::Result<std::unique_ptr<Driver>> GetDriver(const DriverFactory& factory, bool demo_mode,
                                                              const std::string& platform);

// The credentials for Connect: the router's entry in the credential file (sealed form preferred,
// key file `auth_file` + ".key"), read afresh on every call, with `known_hosts_file` as the SSH
// known-hosts file. A lookup failure is logged at error "credential lookup failed" (router_id,
// err) and gives an empty profile; a router without an entry gives an empty profile silently.
// The load's warnings (a plaintext file in use, a sealed file whose key file is gone) are logged
// at warn every time.
AuthProfile CredsForRouter(const std::string& auth_file, const std::string& known_hosts_file,
                           const std::string& router_id, const base::Logger& log);

// The credential file loaded once for many lookups (a collection round), its warnings logged.
[[nodiscard]] base::Result<auth::AuthFile> LoadCredentials(const std::string& auth_file, const base::Logger& log);
// As CredsForRouter, from a file LoadCredentials gave.
AuthProfile CredsFrom(const base::Result<auth::AuthFile>& file, const std::string& known_hosts_file,
                      const std::string& router_id, const base::Logger& log);

// Where the agent keeps the known-hosts file for router host keys unless configured otherwise.
inline constexpr const char* kDefaultRouterKnownHosts = "/etc/tarnwick-agent/known_hosts";

// One connected driver. Not copyable; lives on the caller's stack for one job or one router of a
// round. The contexts must outlive it.
class Lease {
 public:
  // `ctx` is the operation's context; `fresh_parent` and `bound` make the context for a
  // disconnect (or another safety step, such as a rollback), whatever is left of `ctx`.
  Lease(const base::Context& ctx, base::Context fresh_parent, base::Duration bound)
      : ctx_(ctx), fresh_parent_(std::move(fresh_parent)), bound_(bound) {}
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Takes the driver and connects it with the operation's context. After an error the driver is
  // dropped without Disconnect, as the contract asks.
  [[nodiscard]] base::Error Connect(std::unique_ptr<Driver> drv, const Target& target, const AuthProfile& auth);

  // The driver; only after a successful Connect.
  Driver* operator->() { return drv_.get(); }
  Driver& operator*() { return *drv_; }

  // The context for a safety step: a fresh one from `fresh_parent`, bounded by `bound`.
  std::pair<base::Context, base::CancelFunc> SafetyContext() const;

 private:
  const base::Context& ctx_;
  base::Context fresh_parent_;
  base::Duration bound_;
  std::unique_ptr<Driver> drv_;
};

}  // namespace tarnwick::drivers
