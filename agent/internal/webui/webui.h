// What start-up and the heartbeat use of the local web UI: its construction settings, the maker,
// the operations they start or read, and the bootstrap token of an unclaimed agent.
//
//   webui::ManagerConfig mc{.agent_id = id, .agent_version = version, ...};
//   std::shared_ptr<webui::Manager> ui = services.new_webui(std::move(mc));
//   jthread([ui, ctx] { ui->Run(ctx); });
//   std::string bind = ui->ActiveBind();            // "" while no server listens
//
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/log.h"
#include "agent/internal/client/client.h"

struct ssl_ctx_st;

namespace tarnwick::webui {

// One router row of the web UI.
struct RouterSummary {
  std::string id;
  std::string host;
  std::string platform;
  bool has_credentials = false;  // the web UI sets it from the credential file itself
};

// The current list of routers; called from the web UI's own tasks.
using RoutersFunc = std::function<std::vector<RouterSummary>()>;

// The web UI's certificate source. Both operations are called from the web UI's tasks and must
// not block on the network.
class TLSCertProvider {
 public:
  virtual ~TLSCertProvider() = default;
  // A certificate is held and still valid; the web UI serves HTTPS only when this holds as its
  // server starts.
  virtual bool HasCert() const = 0;
  // Server TLS settings whose handshakes are served the certificate held at that moment.
  virtual std::shared_ptr<ssl_ctx_st> TLSConfig() const = 0;
};

struct Request;
struct Response;

// Serves the web UI's routes; handed to the reverse tunnel, which serves the streams the broker
// opens through it (http.h has the request and response).
class HTTPHandler {
 public:
  virtual ~HTTPHandler() = default;
  // Called on the connection's task, once per request; many connections call it at once.
  virtual void ServeHTTP(Request& req, Response& resp) = 0;
};

struct ManagerConfig {
  std::string agent_id{};
  std::string agent_version{};
  std::string agent_runtime{};
  std::string core_url{};
  std::shared_ptr<client::CoreClient> core{};
  // The agent token held at start: the session signer's key material.
  std::string session_secret{};
  std::optional<base::Logger> logger{};  // none: the process's default logger
  RoutersFunc routers{};
  std::string auth_file_path{};
  std::string installation_id{};
  // Set together with an empty agent_id: the web UI runs in bootstrap mode.
  std::string bootstrap_token{};
  std::string config_file_path{};
  std::string operator_bind{};
  std::shared_ptr<TLSCertProvider> tls_cert_provider{};
  base::Duration policy_interval{0};  // zero: 30 s
  base::Duration jwks_interval{0};    // zero: 1 hour
};

class Manager {
 public:
  virtual ~Manager() = default;
  // Serves until `ctx` is cancelled; failures are logged inside. Runs in a task of its own.
  virtual void Run(const base::Context& ctx) = 0;
  // The address the HTTP server listens on; empty while none runs. Safe from any task.
  virtual std::string ActiveBind() const = 0;
  // The normal-mode route table, without the listener's address allowlist.
  virtual std::shared_ptr<HTTPHandler> UIHandler() = 0;
  // The tunnel endpoint hint of the last policy fetched from Core, or none.
  virtual std::optional<client::TunnelEndpoint> CurrentTunnelEndpoint() const = 0;
};

// Makes the web UI from its settings; cannot fail.
using NewFunc = std::function<std::shared_ptr<Manager>(ManagerConfig)>;

// The web UI of this build: copies the settings and fills the defaults; nothing is fetched or
// started before Run.
std::shared_ptr<Manager> New(ManagerConfig cfg);

// The bootstrap token kept in `path`: the file's content when it holds at least 32 bytes
// (untrimmed); otherwise 32 new random bytes written as 64 lower-case hexadecimal characters
// (mode 0600, folder made 0700). Errors: "read bootstrap token: ...", "generate bootstrap token:
// ...", "mkdir for bootstrap token: ...", "write bootstrap token: ...".
[[nodiscard]] base::Result<std::string> LoadOrGenerateBootstrapToken(const std::string& path);

}  // namespace tarnwick::webui
