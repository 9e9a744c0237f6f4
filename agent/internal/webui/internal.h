// Pieces of the web UI shared by its files and its tests: the policy holder, the sign-in key set,
// the session signer, the guards and the manager itself.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/log.h"
#include "agent/internal/base/text.h"
#include "agent/internal/client/client.h"
#include "agent/internal/webui/http.h"
#include "agent/internal/webui/jwt.h"
#include "agent/internal/webui/webui.h"

namespace tarnwick::webui {

using WallTime = base::WallTime;
using NowFunc = std::function<WallTime()>;

// The policy as the manager keeps it.
struct Policy {
  std::string mode = "off";
  std::string bind;
  std::optional<std::vector<std::string>> allowed_hosts;  // none before the first successful fetch
  std::optional<client::TunnelEndpoint> tunnel_endpoint;
};

class PolicyFetcher {
 public:
  PolicyFetcher(std::shared_ptr<client::CoreClient> core, std::string agent_id, NowFunc now)
      : core_(std::move(core)), agent_id_(std::move(agent_id)), now_(std::move(now)) {}
  [[nodiscard]] base::Result<Policy> Fetch(const base::Context& ctx);
  Policy Current() const;
  // The time of the last attempt (epoch: none yet) and its error.
  std::pair<WallTime, base::Error> LastFetch() const;

 private:
  std::shared_ptr<client::CoreClient> core_;
  std::string agent_id_;
  NowFunc now_;
  mutable std::shared_mutex mu_;
  Policy current_;
  WallTime last_fetch_{};
  base::Error last_err_;
};

// Core's sign-in key set: RSA keys by key ID.
class JWKSCache {
 public:
  JWKSCache(std::shared_ptr<client::CoreClient> core, NowFunc now) : core_(std::move(core)), now_(std::move(now)) {}
  [[nodiscard]] base::Error Refresh(const base::Context& ctx);
  std::optional<JWTKey> Key(const std::string& kid) const;
  WallTime FetchedAt() const;

 private:
  std::shared_ptr<client::CoreClient> core_;
  NowFunc now_;
  mutable std::shared_mutex mu_;
  std::map<std::string, JWTKey> keys_;
  WallTime fetched_at_{};
};
// The RSA keys of a key set document ("keys" of "kty" "RSA"); errors "jwk %q: bad n: ...".
[[nodiscard]] base::Result<std::map<std::string, JWTKey>> ParseJWKS(const nlohmann::json& keys);

struct SessionPayload {
  std::string sub;
  std::string name;
  std::string role;
  std::string org_id;
  int64_t iat = 0;
  int64_t exp = 0;
};

class SessionSigner {
 public:
  SessionSigner(std::string_view secret, NowFunc now);
  [[nodiscard]] base::Result<std::string> Sign(const SessionPayload& p) const;
  [[nodiscard]] base::Result<SessionPayload> Verify(std::string_view value) const;
  // The form token bound to a session cookie's value: a page's forms carry it back.
  std::string FormToken(std::string_view cookie_value) const;

 private:
  std::string key_;
  NowFunc now_;
};

struct SSOClaims {
  std::string agent_id, org_id, role, name, return_to, sub;
};
[[nodiscard]] base::Result<SSOClaims> VerifySSOToken(std::string_view token, const JWKSCache& cache,
                                                     const std::string& agent_id, const std::string& origin,
                                                     int64_t now);

bool originMatches(std::string_view a, std::string_view b);
std::string requestOrigin(const Request& req);
bool isSafeAgentRelativeNext(std::string_view next);
bool isKidMissError(const base::Error& err);
// Escapes every character outside the unreserved set, except "/" and ":".
std::string urlQueryEscape(std::string_view s);

constexpr std::string_view kSessionCookie = "tarnwick_session";

// The JSON text of /api/status's time values: RFC 3339 with fraction, local offset; the epoch is
// written as the zero time.
std::string statusTime(WallTime t);
// `j` dumped with "<", ">" and "&" written as \u003c, \u003e and \u0026.
std::string htmlSafeJSON(const nlohmann::ordered_json& j);

// Whether `host` (a Host header value, with or without port) names this agent.
using HostCheck = std::function<bool(std::string_view host)>;

class ManagerImpl : public Manager, public std::enable_shared_from_this<ManagerImpl> {
 public:
  ManagerImpl(ManagerConfig cfg, NowFunc now);
  ~ManagerImpl() override;
  void Run(const base::Context& ctx) override;
  std::string ActiveBind() const override;
  std::shared_ptr<HTTPHandler> UIHandler() override;
  std::optional<client::TunnelEndpoint> CurrentTunnelEndpoint() const override;

  // Internal steps, open to the tests.
  void tickPolicy(const base::Context& ctx);
  void tickJWKS(const base::Context& ctx);
  void applyPolicy(const Policy& p);
  void stopServer();
  // Restarts a plain-HTTP server on HTTPS once a certificate is there.
  void upgradeToTLS();
  bool ServingTLS() const;
  std::shared_ptr<HTTPHandler> buildRoutes();
  // The normal route table for the manager's own server, which the manager outlives.
  std::shared_ptr<HTTPHandler> normalRoutes();
  // The route table of an agent Core has not claimed yet.
  std::shared_ptr<HTTPHandler> bootstrapRoutes();
  void SetHostCheck(HostCheck check) { host_check_ = std::move(check); }
  void SetLimits(ServerLimits l) { limits_ = l; }

  const ManagerConfig& cfg() const { return cfg_; }
  PolicyFetcher& policy() { return policy_; }
  JWKSCache& jwks() { return jwks_; }
  const SessionSigner& signer() const { return signer_; }
  const base::Logger& log() const { return log_; }
  WallTime now() const { return now_(); }

  // Handlers of the normal route table.
  void handleStatus(Request& req, Response& resp);
  void handleStatusHTML(Request& req, Response& resp);
  void handleSSOCallback(Request& req, Response& resp);
  void handleLogin(Request& req, Response& resp);
  void handleLogout(Request& req, Response& resp);
  void handleSignedOut(Request& req, Response& resp);
  // The session guard: passes to `next` with the session stored in the request, else redirects.
  void requireSession(Request& req, Response& resp, const std::function<void(Request&, Response&)>& next);
  void redirectToSignIn(Request& req, Response& resp);
  // Behind requireSession: a session older than `max_age` signs in again first.
  void requireFreshSession(base::Duration max_age, Request& req, Response& resp,
                           const std::function<void(Request&, Response&)>& next);
  void handleRouterList(Request& req, Response& resp);
  void handleRouterCredsForm(Request& req, Response& resp);
  void handleRouterCredsSubmit(Request& req, Response& resp);
  std::vector<RouterSummary> listRoutersWithCredsFlag();
  std::optional<RouterSummary> findRouter(const std::string& id);
  std::string coreSSOAuthURL() const;

 private:
  base::Error startServerLocked(const std::string& addr);
  void stopServerLocked();
  bool hostAllowed(std::string_view host) const;

  ManagerConfig cfg_;
  NowFunc now_;
  PolicyFetcher policy_;
  JWKSCache jwks_;
  SessionSigner signer_;
  base::Logger log_;
  ServerLimits limits_;
  HostCheck host_check_;

  std::mutex creds_mu_;  // one credential save at a time: read, merge and write
  mutable std::mutex mu_;
  std::unique_ptr<Server> srv_;
  std::string srv_bind_;
  std::jthread serving_;
  std::shared_ptr<base::Error> served_;
};

// Renders `page` ("status.html", ...) inside the frame with `data`; the frame reads "title",
// "agent_id", "runtime", "version", "core_url" and "session".
[[nodiscard]] base::Result<std::string> renderPage(std::string_view page, const nlohmann::json& data);
// The embedded static file at `name` ("static/tokens.css"), or none.
const std::string* staticFile(std::string_view name);
// The fields every page shows: title, agent, session and the current navigation entry.
nlohmann::json commonData(const ManagerImpl& m, const Request& req, std::string title);
// Renders `page` into the response body; a failure is logged at error as `failure` and leaves the
// body empty (the headers are already set).
void renderInto(const base::Logger& log, Response& resp, std::string_view page, const nlohmann::json& data,
                std::string_view failure);
// The "/static/" route: the embedded file at the path, with its type and a day of caching; 404 else.
void serveStatic(const Request& req, Response& resp);
// Sets the headers of the signed-in HTML pages.
void setPageHeaders(Response& resp);

}  // namespace tarnwick::webui
