#include "agent/cmd/agent/driver_table.h"

#include "agent/internal/drivers/platforms.h"

namespace tarnwick::cmd {

drivers::DriverFactory DriverTable() {
  return [](const std::string& platform) { return drivers::MakeDriver(platform); };
}

}  // namespace tarnwick::cmd
