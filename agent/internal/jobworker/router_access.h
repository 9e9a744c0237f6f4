// How job flows reach a router: the driver factory, a fresh driver and the credentials, all from
// drivers/lease.h (the collector uses them too).
//
//   auto drv = jobworker::GetDriver(factory, settings.demo_mode, entry.platform);
//   drivers::AuthProfile auth = jobworker::CredsForRouter(auth_file, known_hosts, id, log);
#pragma once

#include "agent/internal/drivers/lease.h"

namespace tarnwick::jobworker {

using drivers::CredsForRouter;
using drivers::DriverFactory;
using drivers::GetDriver;

using drivers::kDefaultRouterKnownHosts;

}  // namespace tarnwick::jobworker
