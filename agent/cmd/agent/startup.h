// The executable's entry: command line, banner, configuration (with the setup wizard when there
// is none), then one console command, or the agent as a long-running service.
//
//   int status = cmd::Main(args);   // main() flushes standard output and _Exits with it
//
// Service start-up runs in this order: Core client (healing a certificate/key pair that does not
// belong together or cannot be loaded), self-registration, certificate enrolment and renewal,
// signal watcher, release check, credential file probe, first registry fill, heartbeat, token
// refresh, registry refresh, web UI and tunnel, state collection, and the job worker in the
// calling thread until SIGINT or SIGTERM.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/cmd/agent/services.h"
#include "agent/cmd/agent/tasks.h"
#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/log.h"
#include "agent/internal/base/sync.h"
#include "agent/internal/client/client.h"
#include "agent/internal/collector/collector.h"
#include "agent/internal/config/config.h"
#include "agent/internal/drivers/lease.h"
#include "agent/internal/drivers/router_tls.h"
#include "agent/internal/jobworker/jobworker.h"
#include "agent/internal/router/registry.h"

namespace tarnwick::cmd {

inline constexpr char kStateDir[] = "/var/lib/tarnwick-agent";

// Settings fixed when the agent is built.
struct BuildInfo {
  std::string version;      // "dev" when the build set none
  std::string docs_url;     // documentation site
  std::string release_url;  // release server of the version file
};
BuildInfo DefaultBuildInfo();

// Whether an error means "file not found".
bool isNotExistError(const base::Error& err);

// When building the Core client failed because the agent's certificate and key do not belong
// together, or one of them is missing or unreadable as PEM, the warning to log before both files
// are set aside and the agent enrols again; empty for any other failure (a file that exists but
// cannot be read, a bad CA bundle), which ends the start.
std::string brokenPairWarning(const base::Error& err);
// Renames `path` to "<path>.broken-<UTC time>Z" (with "-N" after it when that name is taken);
// the new name, or none when there was nothing to move or the rename failed.
std::optional<std::string> setAside(const std::string& path, std::chrono::system_clock::time_point now);

// The files routers are checked against, fixed for the process: the known-hosts file for their
// SSH host keys and, beside it, the CA bundle that their TLS services are verified against
// (with the system roots).
struct RouterTrust {
  std::string known_hosts_file = drivers::kDefaultRouterKnownHosts;
  std::string ca_bundle_file = drivers::kDefaultRouterCABundle;
};
// Hands the known-hosts file to the collector's and the job worker's settings and sets the
// router CA bundle for every driver of the process. Start-up calls it once, before either runs.
void applyRouterTrust(const RouterTrust& trust, collector::Settings& collector, jobworker::Settings& worker);

// The web UI once one is made; the heartbeat reads it at every beat from its own task.
class WebUIRef {
 public:
  void Set(std::shared_ptr<webui::Manager> m) {
    std::lock_guard<std::mutex> g(mu_);
    ui_ = std::move(m);
  }
  std::shared_ptr<webui::Manager> Get() const {
    std::lock_guard<std::mutex> g(mu_);
    return ui_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<webui::Manager> ui_;
};

// What the web UI's start needs of start-up.
struct WebUIStart {
  const config::Config& cfg;
  std::string config_path;
  std::string version;
  std::string operator_bind;   // may be empty
  std::string session_secret;  // the agent token held at this moment
  std::string state_dir = kStateDir;
  std::shared_ptr<client::CoreClient> core;
  std::shared_ptr<router::Registry> registry;
  base::Logger log;
  const Services& services;
};

// Outside demo mode: for a claimed agent, the web UI certificate manager, the web UI and (unless
// switched off) the reverse tunnel; for an unclaimed agent with an installation ID, the bootstrap
// web UI, whose URL is logged without its token. The web UI made is published in `ref` before it
// runs. Starts nothing in the other shapes, nor when `services` carry no web UI (said once).
void startWebUI(const base::Context& ctx, const WebUIStart& in, WebUIRef& ref, TaskGroup& tasks,
                base::TimeSource& clock);

// `args` excludes the program name. Returns the exit status.
int Main(const std::vector<std::string>& args, const BuildInfo& build = DefaultBuildInfo(),
         const Services& services = DefaultServices());

}  // namespace tarnwick::cmd
