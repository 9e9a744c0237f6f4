#include "agent/internal/tunnel/client.h"

#include <gtest/gtest.h>

namespace tarnwick::tunnel {
namespace {

TEST(DialTargets, HintAddressesFirstThenTheBroker) {
  struct Case {
    const char* name;
    std::string broker;
    std::optional<Endpoint> hint;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"hint then broker", "198.51.100.7:8443", Endpoint{"S", {"192.0.2.1"}, {"2001:db8::1"}},
       {{"[2001:db8::1]:8443", "S"}, {"192.0.2.1:8443", "S"}, {"198.51.100.7:8443", ""}}},
      {"broker without port", "broker.example", Endpoint{"S", {"192.0.2.1", "192.0.2.2"}, {}},
       {{"192.0.2.1:443", "S"}, {"192.0.2.2:443", "S"}, {"broker.example", ""}}},
      {"no hint", "[2001:db8::7]:7443", std::nullopt, {{"[2001:db8::7]:7443", ""}}},
      {"no broker", "", Endpoint{"", {"192.0.2.1"}, {}}, {{"192.0.2.1:443", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.broker_addr = c.broker;
    cfg.endpoint = [&] { return c.hint; };
    std::vector<std::pair<std::string, std::string>> got;
    for (const DialTarget& t : dialTargets(cfg)) got.emplace_back(t.addr, t.server_name);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace tarnwick::tunnel
