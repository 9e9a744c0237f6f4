/*
 * Holds the fixed platform table and answers lookups from it. The lookups scan the rows in order
 * and fall back to a default when no key matches, except for FindPlatform and MakeDriver, which
 * return null. The table is constant, so concurrent readers need no lock.
 */
#include "agent/internal/drivers/platforms.h"

#include <array>
#include <string>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/demo/driver.h"
#include "agent/internal/drivers/eos/driver.h"
#include "agent/internal/drivers/frr/driver.h"
#include "agent/internal/drivers/iosxe/driver.h"
#include "agent/internal/drivers/iosxr/driver.h"
#include "agent/internal/drivers/junos/driver.h"
#include "agent/internal/drivers/mikrotik/driver.h"
#include "agent/internal/drivers/srlinux/driver.h"
#include "agent/internal/drivers/vyos/driver.h"

namespace tarnwick::drivers {
namespace {

// Rows hold only a view of these lists, so they must live as long as the table.
constexpr std::string_view kLogin[] = {"password", "ssh-key"};
constexpr std::string_view kLoginOrToken[] = {"password", "ssh-key", "api-token"};

constexpr std::array<Platform, 9> kPlatforms = {{
    {"demo", "demo", 22, kLogin, &demo::New},
    {"junos", "junos", 830, kLogin, &junos::New},
    {"ios_xr", "iosxr", 830, kLogin, &iosxr::New},
    {"ios_xe", "iosxe", 22, kLogin, &iosxe::New},
    {"eos", "eos", 443, kLogin, &eos::New},
    {"srlinux", "srlinux", 57400, kLogin, &srlinux::New},
    {"frr", "frr", 22, kLogin, &frr::New},
    {"vyos", "vyos", 22, kLoginOrToken, &vyos::New},
    {"mikrotik", "mikrotik", 8729, kLoginOrToken, &mikrotik::New},
}};

}  // namespace

std::span<const Platform> Platforms() { return kPlatforms; }

// The pointer leads into the static table: it stays valid for the whole run, and the caller must
// not free it.
const Platform* FindPlatform(std::string_view key) {
  for (const Platform& p : kPlatforms) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

int64_t DefaultPort(std::string_view key) {
  const Platform* p = FindPlatform(key);
  return p ? p->default_port : 22;
}

std::span<const std::string_view> AuthMethods(std::string_view key) {
  for (const Platform& p : kPlatforms) {
    // Ignoring case matters here: with an exact match "VyOS" would fall through to kLogin and lose
    // "api-token".
    if (base::EqualFold(p.key, key)) return p.auth_methods;
  }
  return kLogin;
}

std::unique_ptr<Driver> MakeDriver(std::string_view key) {
  const Platform* p = FindPlatform(key);
  // An unknown key gives null, while a known row without a maker still gives a usable object, so
  // callers must check for null.
  if (!p) return nullptr;
  if (p->make) return p->make();
  return NewUnsupportedDriver(std::string(p->text));
}

}  // namespace tarnwick::drivers
