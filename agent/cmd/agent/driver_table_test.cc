#include "agent/cmd/agent/driver_table.h"

#include <gtest/gtest.h>

#include "agent/internal/base/context.h"
#include "agent/internal/drivers/driver.h"

namespace tarnwick::cmd {
namespace {

TEST(DriverTable, BuiltNotYetBuiltAndUnknownPlatforms) {
  struct Case {
    const char* platform;
    bool made;
    const char* connect_error;  // nullptr: a real driver (its Connect is not called here)
  } cases[] = {
      {"demo", true, nullptr},
      {"junos", true, nullptr},
      {"frr", true, "no authentication method configured for "},
      {"eos", true, nullptr},
      {"mikrotik", true, nullptr},
      {"vyos", true, "no connection to VyOS : need API token or SSH credentials"},
      {"ios_xr", true, nullptr},
      {"ios_xe", true, "no authentication method configured for "},
      {"srlinux", true, nullptr},
      {"foo", false, nullptr},
      {"Junos", false, nullptr},
      {"", false, nullptr},
  };
  auto table = DriverTable();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    auto drv = table(c.platform);
    ASSERT_EQ(drv != nullptr, c.made);
    if (c.connect_error != nullptr) {
      base::Error err = drv->Connect(base::Context::Background(), drivers::Target{}, drivers::AuthProfile{});
      EXPECT_EQ(err.Message(), c.connect_error);
    }
  }
}

}  // namespace
}  // namespace tarnwick::cmd
