// The state collector: one collection round over every router in the registry.
//
// Each router is collected in a task of its own with a fresh driver (Connect, CollectState with
// an empty scope, Disconnect), at most `concurrency` at once, each under a time limit. A router
// whose collection hangs is abandoned at the limit (its task keeps its driver until the driver
// returns) and is not collected again while that call is still out. A driver failure, an
// exception included, becomes that router's error entry; a round always returns one entry per
// router, in registry order.
//
//   collector::Collector c(collector::SettingsFromConfig(cfg), registry, log, driver_table);
//   for (const collector::CollectedRouterState& s : c.CollectAll(ctx)) { ...post "agent.state"... }
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/log.h"
#include "agent/internal/drivers/driver.h"
#include "agent/internal/drivers/lease.h"
#include "agent/internal/router/registry.h"

namespace tarnwick::config {
struct Config;
}

namespace tarnwick::collector {

// One router's result of a collection round.
struct CollectedRouterState {
  std::string router_id;
  // When the entry was made: RFC 3339, whole seconds, local time with its offset ("Z" in UTC).
  std::string collected_at;
  // Empty unless the collection succeeded.
  drivers::DeviceState state;
  // Empty on success, else the reason; an entry with an error is a failed collection.
  std::string error;
  std::string platform;
};

struct Settings {
  int collection_concurrency = 0;      // routers collected at once; 0 or less means 4
  int collection_interval_seconds = 300;  // half of it (10 s to 60 s) is the per-router limit
  std::string auth_file = "/etc/tarnwick-agent/auth.yaml";
  bool demo_mode = false;
  std::string known_hosts_file = drivers::kDefaultRouterKnownHosts;
};

// The settings start-up hands over: collection_concurrency, collection_interval_seconds,
// auth_file, demo_mode.
Settings SettingsFromConfig(const config::Config& cfg);

// Collects one router under the given (time-limited) context.
using CollectFunc =
    std::function<CollectedRouterState(const base::Context& ctx, const router::RouterEntry& entry)>;

class Collector {
 public:
  Collector(Settings settings, std::shared_ptr<router::Registry> reg, base::Logger log,
            drivers::DriverFactory drivers);
  // Does not wait for abandoned collections: they own what they use and end on their own.
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // One round: returns when every router has its entry (collected, failed, skipped, cancelled or
  // timed out). Runs in the caller's task; rounds must not overlap.
  std::vector<CollectedRouterState> CollectAll(const base::Context& ctx);

  // Number of routers in the registry.
  size_t RouterCount() const;

  // Replaces the per-router collection (tests); set before the first round.
  void SetCollectFunc(CollectFunc fn);
  // When positive, replaces the computed per-router time limit; set before the first round.
  void SetTimeoutOverride(base::Duration d);

  // The per-router time limit in force.
  base::Duration RouterTimeout() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

inline std::unique_ptr<Collector> New(Settings settings, std::shared_ptr<router::Registry> reg,
                                      base::Logger log, drivers::DriverFactory drivers) {
  return std::make_unique<Collector>(std::move(settings), std::move(reg), std::move(log), std::move(drivers));
}

}  // namespace tarnwick::collector
