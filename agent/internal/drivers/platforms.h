// The one table of router platforms: for each platform string Core may assign, the text its
// driver writes in messages, the port dialled when the router's entry has none, the credential
// kinds the credential console offers, and the maker of its driver.
//
//   const drivers::Platform* p = drivers::FindPlatform("junos");
//   p->default_port;                                   // 830
//   std::unique_ptr<drivers::Driver> drv = drivers::MakeDriver("eos");   // stand-in until built
//   drivers::DefaultPort("unknown");                   // 22
//
// Adding a driver is one row in platforms.cc (its maker instead of nullptr) and its folder. The
// table lives in its own library (tarnwick_driver_platforms), which links the driver libraries;
// the contract library (tarnwick_drivers) knows no platform.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "agent/internal/drivers/driver.h"

namespace tarnwick::drivers {

// Makes a new, unconnected driver.
using DriverMaker = std::unique_ptr<Driver> (*)();

struct Platform {
  std::string_view key;           // the platform string of the router entry: "ios_xr"
  std::string_view text;          // what the driver writes in messages: "iosxr"
  int64_t default_port = 22;      // dialled when the entry's port is 0
  std::span<const std::string_view> auth_methods;  // offered by the credential console, default first
  DriverMaker make = nullptr;     // nullptr: not built yet, every operation is unsupported
};

// Every known platform, in the table's order.
std::span<const Platform> Platforms();

// The row whose key is `key` exactly, or nullptr.
const Platform* FindPlatform(std::string_view key);

// The row's default port; 22 for a platform the table does not know.
int64_t DefaultPort(std::string_view key);

// The credential kinds for `key`, compared without regard to case; "password" and "ssh-key" for a
// platform the table does not know.
std::span<const std::string_view> AuthMethods(std::string_view key);

// A new driver for `key`: the row's maker, the unsupported stand-in (writing the row's text) when
// it has none, nullptr for a platform the table does not know. Thread-safe; no network.
std::unique_ptr<Driver> MakeDriver(std::string_view key);

}  // namespace tarnwick::drivers
