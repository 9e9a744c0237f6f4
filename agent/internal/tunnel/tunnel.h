// What start-up uses of the reverse tunnel: the client's settings, the capability verifier over
// Core's key set, and the operations it starts.
//
//   tunnel::Config tc{.broker_addr = broker, .endpoint = hint, .tls_config = tls, ...};
//   std::shared_ptr<tunnel::Client> t = services.new_tunnel(std::move(tc));
//   jthread([=] { t->Run(ctx); });
//
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/log.h"
#include "agent/internal/transport/http.h"
#include "agent/internal/webui/webui.h"

namespace tarnwick::tunnel {

// Dial hint from the web UI policy.
struct Endpoint {
  std::string server_name;
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
};

// What a verified capability token grants: its "org_id", "agent_id", "sub" and "jti" claims.
struct Capability {
  std::string org_id;
  std::string agent_id;
  std::string subject;
  std::string jti;
};

// Admits requests that come through the tunnel. Called from the tunnel's stream tasks.
class Verifier {
 public:
  virtual ~Verifier() = default;
  [[nodiscard]] virtual base::Result<Capability> Verify(const std::string& token, const std::string& agent_id) = 0;
};

// The verifier over Core's Ed25519 key set; guards its key table itself.
class AuthJWKSVerifier : public Verifier {
 public:
  // Fetches the key set (no authentication, 10 s limit) and replaces the key table whole; on any
  // error the previous keys stay.
  [[nodiscard]] virtual base::Error Refresh(const base::Context& ctx) = 0;
  // The time of the last successful refresh; the zero time before the first.
  virtual std::chrono::system_clock::time_point FetchedAt() const { return {}; }
};

struct Config {
  std::string broker_addr;  // host:port
  // The dial hint, called before every dial.
  std::function<std::optional<Endpoint>()> endpoint;
  std::shared_ptr<const transport::TLSSettings> tls_config;
  std::string agent_id;
  std::shared_ptr<webui::HTTPHandler> handler;
  std::shared_ptr<Verifier> verifier;
  std::optional<base::Logger> logger;
  base::Duration min_backoff{0};   // zero: 1 s
  base::Duration max_backoff{0};   // zero: 30 s
  base::Duration dial_timeout{0};  // zero: 15 s
};

class Client {
 public:
  virtual ~Client() = default;
  // Keeps a tunnel session up until `ctx` is cancelled. Runs in a task of its own.
  virtual void Run(const base::Context& ctx) = 0;
};

using NewFunc = std::function<std::shared_ptr<Client>(Config)>;
// (key set URL, the Core link's TLS settings): a verifier with an empty key table that fetches
// the key set trusting the Core link's roots (system roots plus its CA bundle) and presenting no
// certificate; null settings mean the system roots. Cannot fail.
using NewAuthJWKSVerifierFunc = std::function<std::shared_ptr<AuthJWKSVerifier>(
    const std::string& url, std::shared_ptr<const transport::TLSSettings> roots)>;

// The makers this package provides (NewFunc, NewAuthJWKSVerifierFunc).
std::shared_ptr<Client> New(Config cfg);
std::shared_ptr<AuthJWKSVerifier> NewAuthJWKSVerifier(const std::string& url,
                                                      std::shared_ptr<const transport::TLSSettings> roots);

}  // namespace tarnwick::tunnel
