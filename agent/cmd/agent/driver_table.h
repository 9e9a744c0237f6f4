// The factory that maps a router's platform string to its driver, over the platform table
// (drivers/platforms.h).
//
// The built drivers are made by name; the other known platforms get the driver that answers every
// operation with "<operation> is not implemented for platform <platform>"; any other text gets
// nullptr, which the worker reports as an unsupported platform. The worker and the collector
// apply the demo-mode rule themselves (every router gets the "demo" entry).
#pragma once

#include "agent/internal/drivers/lease.h"

namespace tarnwick::cmd {

drivers::DriverFactory DriverTable();

}  // namespace tarnwick::cmd
