// How job flows and collection rounds reach a router: a fresh driver for the router's platform
// and the credentials for its Connect.
//
//   auto drv = jobworker::GetDriver(factory, settings.demo_mode, entry.platform);
//   if (!drv) return fail(drv.error());                     // "unsupported platform: eos"
//   drivers::AuthProfile auth = jobworker::CredsForRouter(auth_file, known_hosts, id, log);
//
// Start-up owns the one table that maps a platform string to a driver; the worker and the
// collector get it as a DriverFactory and apply the demo-mode rule themselves.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/internal/auth/auth.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/log.h"
#include "agent/internal/drivers/driver.h"

namespace tarnwick::jobworker {

// Makes a new, unconnected driver for a platform string, or returns nullptr when the platform
// has no driver. Called from many job and collection tasks at once: it must be thread-safe and
// must not talk to the network. Every call returns a new object; nothing is shared between jobs.
using DriverFactory = std::function<std::unique_ptr<drivers::Driver>(const std::string& platform)>;

// A fresh driver for `platform`. In demo mode every platform, known or not, gets the factory's
// "demo" driver. Otherwise the factory decides; a platform it does not know gives the error
// "unsupported platform: <platform>".
[[nodiscard]] base::Result<std::unique_ptr<drivers::Driver>> GetDriver(const DriverFactory& factory,
                                                                        bool demo_mode,
                                                                        const std::string& platform);

// The credentials for Connect: the router's entry in the credential file (sealed form preferred,
// key file `auth_file` + ".key"), read afresh on every call, with `known_hosts_file` as the SSH
// known-hosts file. A lookup failure is logged at error "credential lookup failed" (router_id,
// err) and gives an empty profile; a router without an entry gives an empty profile silently.
// The load's warnings (a plaintext file in use, a sealed file whose key file is gone) are logged
// at warn every time.
drivers::AuthProfile CredsForRouter(const std::string& auth_file, const std::string& known_hosts_file,
                                    const std::string& router_id, const base::Logger& log);

// The credential file loaded once for many lookups (a collection round), its warnings logged.
[[nodiscard]] base::Result<auth::AuthFile> LoadCredentials(const std::string& auth_file, const base::Logger& log);
// As CredsForRouter, from a file LoadCredentials gave.
drivers::AuthProfile CredsFrom(const base::Result<auth::AuthFile>& file, const std::string& known_hosts_file,
                               const std::string& router_id, const base::Logger& log);

// Where the agent keeps the known-hosts file for router host keys unless configured otherwise.
inline constexpr const char* kDefaultRouterKnownHosts = "/etc/tarnwick-agent/known_hosts";

}  // namespace tarnwick::jobworker
