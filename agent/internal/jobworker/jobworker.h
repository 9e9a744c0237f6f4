// The job worker: polls Core for jobs and carries each one out against its router.
//
// Every poll interval the worker takes up to 20 jobs from Core. Each job runs in a task of its own
// behind its router's gate (health checks and the three BGP queries share a router, at most 4 at
// a time; every other operation holds it alone; "agent_upgrade" passes no gate), under its
// operation's time limit, and its bounded result goes back to Core as a "job.result" event.
//
//   auto core = jobworker::CoreOpsFor(core_client);
//   jobworker::Worker worker(jobworker::SettingsFromConfig(cfg, version), registry, core, log,
//                            driver_table);
//   worker.Run(shutdown_ctx);   // main task; returns once shutdown_ctx is cancelled
//
// An "agent_upgrade" job whose drain completes ends the process with status 0 (through
// Settings::exit_process) after Core accepted its result.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/log.h"
#include "agent/internal/base/sync.h"
#include "agent/internal/client/client.h"
#include "agent/internal/jobworker/router_access.h"
#include "agent/internal/router/registry.h"

namespace tarnwick::config {
struct Config;
}

namespace tarnwick::jobworker {

// What the worker needs of Core. Called from the poll loop and from many job tasks at once;
// implementations must be thread-safe. Every call is bound to the context it is given.
class CoreOps {
 public:
  virtual ~CoreOps() = default;
  // One poll: a job, std::nullopt when Core has none (204), or an error.
  virtual base::Result<std::optional<client::Job>> PollJob(const base::Context& ctx) = 0;
  virtual base::Result<client::Artifact> DownloadArtifact(const base::Context& ctx,
                                                          const std::string& artifact_id) = 0;
  // Posts a "job.status" event.
  [[nodiscard]] virtual base::Error UpdateJobStatus(const base::Context& ctx, const std::string& agent_id,
                                                    const std::string& job_id, const std::string& status) = 0;
  // Posts a "job.result" event.
  [[nodiscard]] virtual base::Error SubmitJobResult(const base::Context& ctx, const std::string& agent_id,
                                                    const std::string& job_id, const client::JobResult& result) = 0;
};

// The worker's view of the shared Core client. `core` must outlive the returned object.
std::shared_ptr<CoreOps> CoreOpsFor(client::CoreClient& core);

struct Settings {
  int poll_interval_seconds = 10;
  std::string agent_id;
  std::string auth_file = "/etc/tarnwick-agent/auth.yaml";
  bool demo_mode = false;
  // Known-hosts file for router SSH host keys, handed to every driver's Connect.
  std::string known_hosts_file = kDefaultRouterKnownHosts;
  // The agent's own version text ("dev" when the build sets none); read by the upgrade job.
  std::string agent_version = "dev";

  // When positive, replaces every operation's time limit (tests).
  base::Duration job_timeout_override{0};
  // How long an upgrade job waits for running jobs before it gives up.
  base::Duration drain_limit = std::chrono::minutes(12);
  // Bound for the Rollback and Disconnect that follow a job whose own time limit has expired.
  base::Duration safety_timeout = std::chrono::seconds(60);
  // Ends the process after a completed upgrade. Empty: flush standard output, then _Exit.
  std::function<void(int status)> exit_process;
  // Refreshes the registry from Core. A job naming a router the registry lacks calls it once
  // (at most once per registry_refresh_min_interval across all jobs) and looks again before it
  // fails, so a failed first fetch does not fail every job until the next periodic refresh.
  // Empty: no such refresh.
  std::function<base::Error(const base::Context&)> refresh_registry;
  base::Duration registry_refresh_min_interval = std::chrono::seconds(10);
  // Clock of the poll ticker; nullptr means the real clocks. Must outlive the worker.
  base::TimeSource* clock = nullptr;
};

// The settings start-up hands over: poll_interval_seconds, agent_id, auth_file, demo_mode.
Settings SettingsFromConfig(const config::Config& cfg, std::string agent_version);

class Worker {
 public:
  Worker(Settings settings, std::shared_ptr<router::Registry> reg, std::shared_ptr<CoreOps> core,
         base::Logger log, DriverFactory drivers);
  // Waits for the job tasks it started. They end once the context given to Run has been
  // cancelled (a job sees it at its next step), so cancel that context first.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The poll loop: one round of polls per poll interval, the first one interval after start.
  // Blocks until `ctx` is cancelled; running jobs are not waited for. Call once.
  void Run(const base::Context& ctx);

  // One round: up to 20 polls, each job started in its own task. The only error is a failed
  // poll ("polling: ..."). Jobs get `ctx` as the worker's context.
  [[nodiscard]] base::Error PollAndExecute(const base::Context& ctx);

  // Blocks until every job task started so far has ended (tests, benchmarks).
  void WaitForJobs();

  // True while an upgrade job waits for the running jobs to finish (no polls meanwhile).
  bool Draining() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

inline std::unique_ptr<Worker> New(Settings settings, std::shared_ptr<router::Registry> reg,
                                   std::shared_ptr<CoreOps> core, base::Logger log, DriverFactory drivers) {
  return std::make_unique<Worker>(std::move(settings), std::move(reg), std::move(core), std::move(log),
                                  std::move(drivers));
}

}  // namespace tarnwick::jobworker
