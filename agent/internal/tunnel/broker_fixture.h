// The Go test broker (Go's yamux server side over TLS with client certificates) as a process of
// its own, driven through its control port. Test-only.
//
//   testing::Broker broker(*pki, "127.0.0.1:0");
//   cfg.broker_addr = "127.0.0.1:" + broker.port;
//   json r = broker.Call("/fetch", {{"path", "/status"}, {"n", 50}});   // HTTP through streams
//
// Control calls: /sessions, /fetch (?timed=1 adds the elapsed nanoseconds and only counts the
// bodies' bytes), /ping, /goaway, /close, /stall (the broker stops reading).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/internal/transport/http.h"
#include "agent/testing/test_pki.h"

namespace tarnwick::testing {

class Broker {
 public:
  // Listens on `listen` with the PKI's server certificate, requiring client certificates from
  // its CA. Throws std::runtime_error when it does not come up.
  Broker(const TestPKI& pki, const std::string& listen);
  ~Broker();
  void Stop();
  nlohmann::json Call(const std::string& path, const nlohmann::json& body = nlohmann::json::object());
  nlohmann::json Sessions() { return Call("/sessions"); }

  std::string port;
  std::string control;

 private:
  pid_t pid_ = -1;
  std::shared_ptr<transport::HTTPClient> http_;
};

// The same program as the agent's side, on Go's yamux client, serving /bytes/N on every stream
// the broker opens; for comparison in benchmarks.
class GoAgent {
 public:
  GoAgent(const TestPKI& pki, const CertPair& client, const std::string& broker_addr);
  ~GoAgent();

 private:
  pid_t pid_ = -1;
};

}  // namespace tarnwick::testing
