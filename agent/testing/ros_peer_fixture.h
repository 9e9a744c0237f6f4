// The scripted RouterOS API router (ros_peer.py) for tests, on free loopback ports, in a
// temporary folder; its model is loaded, read and driven over its control port.
//
//   auto peer = testing::RosPeer::Start({.login = "challenge"});
//   ASSERT_TRUE(peer) << peer.error().Message();
//   (*peer)->Load({{"menus", {{"/routing/filter/rule", rows}}}});
//   auto c = rosapi::Client::Dial(ctx, "127.0.0.1", (*peer)->port(), "admin", "secret");
//   nlohmann::json rules = (*peer)->Menu("/routing/filter/rule");
//
// The peer runs as a child of the test process and is stopped by its pid in the destructor.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/internal/base/error.h"

namespace tarnwick::testing {

struct RosPeerOptions {
  std::string login = "plain";  // "plain" (RouterOS 6.43 and later) or "challenge" (MD5)
  std::string user = "admin";
  std::string password = "secret";
  // TLS with this certificate and key (PEM files) when set.
  std::string cert_file{};
  std::string key_file{};
  // TLS offering only anonymous cipher suites (an api-ssl service without a certificate).
  bool anon_tls = false;
  // The API's listening address: "127.0.0.1" or "::1" (the control port stays on 127.0.0.1).
  std::string listen = "127.0.0.1";
};

class RosPeer {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<RosPeer>> Start(const RosPeerOptions& opts = {});
  ~RosPeer();
  RosPeer(const RosPeer&) = delete;
  RosPeer& operator=(const RosPeer&) = delete;

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }

  // One control request; the reply object.
  nlohmann::json Control(const nlohmann::json& request);
  // Replaces the given menus (and the clock, "clock": "YYYY-MM-DD HH:MM:SS").
  void Load(nlohmann::json request);
  // The rows of one menu as the router holds them (internal bookkeeping left out).
  nlohmann::json Menu(const std::string& menu);
  // Advances the router clock, running the schedulers that come due.
  void Advance(int seconds);
  // Arms a fault: {"cmd": ..., "kind": "trap"|"stall"|"close"|"reserved"|"fatal", ...}.
  void Fault(nlohmann::json fault);
  // Every command sentence received, in order.
  nlohmann::json Log();
  void ClearLog();

 private:
  RosPeer() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  int control_fd_ = -1;
  std::string dir_;
  std::string pending_;
};

// The path of ros_peer.py in the source tree.
std::string RosPeerScript();

}  // namespace tarnwick::testing
