// The fixture of the driver tests: a scripted RouterOS router loaded with a model, and a driver
// connected to it with short waits.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/internal/drivers/mikrotik/driver.h"
#include "agent/testing/ros_peer_fixture.h"

namespace tarnwick::drivers::mikrotik::testutil {

inline Options FastOptions() {
  Options o;
  o.api.create_check_wait = std::chrono::milliseconds(1);
  o.api.remove_wait = std::chrono::milliseconds(1);
  o.api.remove_retry_wait = std::chrono::milliseconds(1);
  o.reset_wait = std::chrono::milliseconds(10);
  return o;
}

class PeerTest : public ::testing::Test {
 protected:
  // The router's model as a "load" request of the peer ({"menus": ..., "clock": ...}).
  explicit PeerTest(const char* router) : router_(router) {}

  void SetUp() override {
    auto p = testing::RosPeer::Start();
    ASSERT_TRUE(p) << p.error().Message();
    peer_ = std::move(*p);
    peer_->Load(nlohmann::json::parse(router_));
    connect();
    peer_->ClearLog();
  }
  void TearDown() override {
    if (drv_) (void)drv_->Disconnect(ctx_);
  }

  void connect(Options opts = FastOptions()) {
    drv_ = New(opts);
    Target t{.host = "127.0.0.1", .port = peer_->port(), .platform = "mikrotik"};
    base::Error err = drv_->Connect(ctx_, t, {.username = "admin", .password = "secret"});
    ASSERT_TRUE(err.ok()) << err.Message();
  }

  // How many times the router received the command.
  int sent(const std::string& command) {
    int n = 0;
    for (const nlohmann::json& s : peer_->Log()) n += s[0] == command;
    return n;
  }

  const char* router_;
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<testing::RosPeer> peer_;
  std::unique_ptr<drivers::Driver> drv_;
};

}  // namespace tarnwick::drivers::mikrotik::testutil
