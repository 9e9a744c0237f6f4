// The web UI manager: the policy from Core, the one server it starts, stops and moves, the
// address allowlist and the check of the Host a browser asked for.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>

#include "agent/internal/webui/internal.h"

namespace tarnwick::webui {
namespace {

using namespace std::chrono_literals;

// Splits "host:port" / "[v6]:port"; the whole text as host when there is no port.
std::string_view hostOf(std::string_view hostport) {
  if (hostport.starts_with('[')) {
    size_t end = hostport.find(']');
    return end == std::string_view::npos ? hostport : hostport.substr(1, end - 1);
  }
  size_t colon = hostport.find(':');
  if (colon != std::string_view::npos && hostport.find(':', colon + 1) == std::string_view::npos) {
    return hostport.substr(0, colon);
  }
  return hostport;
}

// Empty when the peer address does not parse; Guarded then matches no entry, so a non-empty
// allowlist refuses the request.
std::optional<base::IPAddr> remoteIP(const Request& req) { return base::ParseIP(hostOf(req.remote_addr)); }

bool prefixContains(const base::IPPrefix& net, const base::IPAddr& ip) {
  if (net.addr.v4 != ip.v4) return false;
  base::IPPrefix probe{ip, net.bits};
  return probe.Masked().addr == net.Masked().addr;
}

// The listener's filters: the policy's allowlist, then the Host check.
struct Guarded : HTTPHandler {
  // Borrowed from the ManagerImpl that built these routes, so the server has to stop before that
  // manager goes away.
  PolicyFetcher* policy;
  std::function<bool(std::string_view)> host_ok;
  std::shared_ptr<HTTPHandler> next;

  void ServeHTTP(Request& req, Response& resp) override {
    // Read afresh for each request: applyPolicy keeps a running server when the address is
    // unchanged, and this is how a new allowlist still takes effect.
    Policy p = policy->Current();
    // A null or empty list admits all clients. A non-empty list whose entries all fail to parse
    // admits none.
    if (p.allowed_hosts && !p.allowed_hosts->empty()) {
      auto ip = remoteIP(req);
      bool ok = false;
      for (const auto& entry : *p.allowed_hosts) {
        auto net = base::ParsePrefix(entry);
        if (ip && net && prefixContains(*net, *ip)) {
          ok = true;
          break;
        }
      }
      if (!ok) {
        resp.Text(403, "Forbidden\n");
        return;
      }
    }
    // A name rebound to this agent's address must not reach the pages: the sign-in would send the
    // token and the session to whoever owns that name.
    if (!host_ok(req.headers.Get("Host").value_or(""))) {
      resp.Text(400, "400 Bad Request: unknown host\n");
      return;
    }
    next->ServeHTTP(req, resp);
  }
};

// The DNS and IP subject alternative names of the context's certificate as text; empty without a
// context, a certificate or that extension.
std::vector<std::string> certNames(SSL_CTX* ctx) {
  std::vector<std::string> out;
  if (ctx == nullptr) return out;
  X509* cert = SSL_CTX_get0_certificate(ctx);
  if (cert == nullptr) return out;
  // The certificate is only borrowed from the context, but this decoded list is a new allocation
  // that must be freed below.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      const auto* s = n->d.dNSName;
      // The length is passed explicitly because ASN.1 strings carry their own length and may hold
      // bytes a C string would stop at.
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (n->type == GEN_IPADD) {
      const auto* s = n->d.iPAddress;
      char buf[INET6_ADDRSTRLEN] = {};
      int len = ASN1_STRING_length(s);
      // The raw address bytes tell the family by their count, 4 for IPv4 and 16 for IPv6; other
      // lengths are skipped.
      if (len == 4 || len == 16) {
        inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), buf, sizeof buf);
        out.emplace_back(buf);
      }
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

bool isLocalAddress(const base::IPAddr& ip) {
  if (ip.v4 ? ip.bytes[0] == 127 : ip == *base::ParseIP("::1")) return true;
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return false;
  bool found = false;
  for (ifaddrs* i = ifs; i != nullptr && !found; i = i->ifa_next) {
    // getifaddrs lists interfaces that have no address with a null pointer here.
    if (i->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    // Going through text gives an IPAddr built by the same parser as the one under test, so ==
    // compares like with like.
    auto a = base::ParseIP(buf);
    found = a && *a == ip;
  }
  freeifaddrs(ifs);
  return found;
}

}  // namespace

// ---- policy ----

base::Result<Policy> PolicyFetcher::Fetch(const base::Context& ctx) {
  // Taken before the call, so LastFetch reports when an attempt began, for failed attempts too.
  WallTime started = now_();
  base::Result<client::WebUIPolicy> got = core_ ? core_->GetWebUIPolicy(ctx, agent_id_)
                                                : std::unexpected(base::Error::New("no Core client"));
  // Locked only after Core has answered; a slow call does not hold up the requests that read
  // Current().
  std::unique_lock lock(mu_);
  last_fetch_ = started;
  if (!got) {
    // current_ stays as it was, so the last good policy remains in force next to the recorded
    // error.
    last_err_ = got.error();
    return std::unexpected(got.error());
  }
  Policy p;
  // Anything but exactly "on", such as "On", becomes "off", so an unexpected value closes the UI.
  p.mode = got->mode == "on" ? "on" : "off";
  p.bind = got->bind;
  // A missing list becomes an empty one here. Null therefore remains only until the first
  // successful fetch, and the status document shows the difference as null against [].
  p.allowed_hosts = got->allowed_hosts.value_or(std::vector<std::string>{});
  p.tunnel_endpoint = got->tunnel_endpoint;
  current_ = p;
  last_err_ = {};
  return p;
}

Policy PolicyFetcher::Current() const {
  std::shared_lock lock(mu_);
  return current_;
}

// Both values are read under one lock, so the time and the error belong to the same attempt. The
// error is empty after a success.
std::pair<WallTime, base::Error> PolicyFetcher::LastFetch() const {
  std::shared_lock lock(mu_);
  return {last_fetch_, last_err_};
}

// ---- manager ----

ManagerImpl::ManagerImpl(ManagerConfig cfg, NowFunc now)
    : cfg_(std::move(cfg)),
      now_(std::move(now)),
      policy_(cfg_.core, cfg_.agent_id, now_),
      jwks_(cfg_.core, now_),
      signer_(cfg_.session_secret, now_),
      log_((cfg_.logger ? *cfg_.logger : base::Logger()).With({{"component", "webui"}})) {
  // Besides giving defaults, this keeps the periods positive: Run's advance loop would not end
  // with a period of zero.
  if (cfg_.policy_interval <= base::Duration::zero()) cfg_.policy_interval = 30s;
  if (cfg_.jwks_interval <= base::Duration::zero()) cfg_.jwks_interval = 1h;
  host_check_ = [this](std::string_view h) { return hostAllowed(h); };
}

// Joins the serving thread while the members its handlers use still exist.
ManagerImpl::~ManagerImpl() { stopServer(); }

// Decides whether a Host header names this machine: "LocalHost:8080" is cut and lowered to
// "localhost" and passes, an address has to be local, and other names must equal the hostname or a
// certificate name.
bool ManagerImpl::hostAllowed(std::string_view header) const {
  std::string host = base::ToLower(hostOf(base::TrimSpace(header)));
  if (host.empty() || host == "localhost") return true;
  if (auto ip = base::ParseIP(host)) return isLocalAddress(*ip);
  // One byte less is offered to gethostname, so the zeroed last byte ends the string even if the
  // name is truncated.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0 && base::EqualFold(host, name)) return true;
  if (cfg_.tls_cert_provider && cfg_.tls_cert_provider->HasCert()) {
    auto ctx = cfg_.tls_cert_provider->TLSConfig();
    for (const auto& n : certNames(ctx.get())) {
      if (base::EqualFold(n, host)) return true;
    }
  }
  return false;
}

std::string ManagerImpl::ActiveBind() const {
  std::lock_guard<std::mutex> g(mu_);
  return srv_bind_;
}

bool ManagerImpl::ServingTLS() const {
  std::lock_guard<std::mutex> g(mu_);
  return srv_ && srv_->IsTLS();
}

std::optional<client::TunnelEndpoint> ManagerImpl::CurrentTunnelEndpoint() const {
  return policy_.Current().tunnel_endpoint;
}

std::shared_ptr<HTTPHandler> ManagerImpl::buildRoutes() {
  auto g = std::make_shared<Guarded>();
  g->policy = &policy_;
  g->host_ok = [this](std::string_view h) { return host_check_(h); };
  // Bootstrap needs both a missing agent id and a token; Run tests the same pair. Either set of
  // routes sits behind the same two filters.
  g->next = cfg_.agent_id.empty() && !cfg_.bootstrap_token.empty() ? bootstrapRoutes() : normalRoutes();
  return g;
}

std::shared_ptr<Manager> New(ManagerConfig cfg) {
  return std::make_shared<ManagerImpl>(std::move(cfg), [] { return std::chrono::system_clock::now(); });
}

void ManagerImpl::tickPolicy(const base::Context& ctx) {
  auto p = policy_.Fetch(ctx);
  if (!p) {
    // The running server is left alone on failure, as applyPolicy is reached only with a fresh
    // policy.
    if (ctx.Done()) return;  // shutting down: the fetch was cut short, nothing failed
    log_.Warn("web-ui policy fetch failed; keeping previous policy", {{"err", p.error()}});
    return;
  }
  applyPolicy(*p);
}

void ManagerImpl::tickJWKS(const base::Context& ctx) {
  if (auto err = jwks_.Refresh(ctx); !err.ok() && !ctx.Done()) {
    log_.Warn("agent-ui JWKS refresh failed; verification will use last good keys", {{"err", err}});
  }
}

void ManagerImpl::applyPolicy(const Policy& p) {
  std::lock_guard<std::mutex> g(mu_);
  if (p.mode != "on") {
    stopServerLocked();
    return;
  }
  // The operator's address beats the policy's, and the fixed default serves only when both are
  // empty.
  std::string addr = !cfg_.operator_bind.empty() ? cfg_.operator_bind : !p.bind.empty() ? p.bind : "0.0.0.0:8080";
  if (srv_ && srv_bind_ == addr) return;
  stopServerLocked();
  if (auto err = startServerLocked(addr); !err.ok()) {
    log_.Error("web-ui server failed to start", {{"bind", addr}, {"err", err}});
  }
}

void ManagerImpl::upgradeToTLS() {
  std::lock_guard<std::mutex> g(mu_);
  if (!srv_ || srv_->IsTLS() || !cfg_.tls_cert_provider || !cfg_.tls_cert_provider->HasCert()) return;
  // Copied because stopServerLocked clears srv_bind_.
  std::string addr = srv_bind_;
  stopServerLocked();
  if (auto err = startServerLocked(addr); !err.ok()) {
    log_.Error("web-ui server failed to start", {{"bind", addr}, {"err", err}});
  }
}

// The caller holds mu_ and has stopped any earlier server. Members are set only once Listen has
// succeeded, so a failure leaves the manager without a server.
base::Error ManagerImpl::startServerLocked(const std::string& addr) {
  std::shared_ptr<ssl_ctx_st> tls;
  if (cfg_.tls_cert_provider && cfg_.tls_cert_provider->HasCert()) tls = cfg_.tls_cert_provider->TLSConfig();
  auto srv = Server::Listen(addr, buildRoutes(), limits_, tls);
  if (!srv) return srv.error();
  srv_ = std::move(*srv);
  srv_bind_ = addr;
  served_ = std::make_shared<base::Error>();
  // The thread holds a bare pointer to the server, which is why stopServerLocked joins before it
  // resets srv_.
  serving_ = std::jthread([s = srv_.get(), out = served_] { *out = s->Serve(); });
  log_.Info("web-ui server started", {{"bind", addr}, {"scheme", tls ? "https" : "http"}});
  return {};
}

void ManagerImpl::stopServer() {
  std::lock_guard<std::mutex> g(mu_);
  stopServerLocked();
}

void ManagerImpl::stopServerLocked() {
  if (!srv_) return;
  // Shutdown has to come before the join, since it is what makes Serve return.
  if (auto err = srv_->Shutdown(5s); !err.ok()) log_.Warn("web-ui shutdown error", {{"err", err}});
  if (serving_.joinable()) serving_.join();
  srv_.reset();
  std::string old = std::exchange(srv_bind_, "");
  served_.reset();
  log_.Info("web-ui server stopped", {{"bind", old}});
}

void ManagerImpl::Run(const base::Context& ctx) {
  const char* forced = std::getenv("WEB_UI_FORCE_DISABLED");
  // Case does not matter but the word does: "TRUE" disables the UI and "1" does not. The return
  // comes before any call to Core.
  if (forced != nullptr && base::EqualFold(forced, "true")) {
    log_.Info("WEB_UI_FORCE_DISABLED=true — local web UI permanently disabled for this process");
    return;
  }
  if (!cfg_.bootstrap_token.empty() && cfg_.agent_id.empty()) {
    log_.Info("web-ui running in bootstrap mode — only /enrol is served, gated by bootstrap token");
    // The empty bind lets applyPolicy pick the operator's address or the default. No policy is
    // fetched in this mode.
    applyPolicy(Policy{.mode = "on", .bind = "", .allowed_hosts = std::nullopt, .tunnel_endpoint = std::nullopt});
    ctx.Wait();
    stopServer();
    return;
  }
  // One task, three fixed grids; a tick missed while a fetch runs is dropped, not made up.
  constexpr base::Duration kCertCheck = 5s;
  auto start = base::Clock::now();
  base::TimePoint next_policy = start + cfg_.policy_interval, next_jwks = start + cfg_.jwks_interval,
                  next_cert = start + kCertCheck;
  // Moves to the first grid point after now. With a 30 s period and a tick that ends at 95 s, a
  // point at 30 s goes to 120 s, and those at 60 s and 90 s are skipped.
  auto advance = [](base::TimePoint& next, base::Duration period) {
    auto now = base::Clock::now();
    while (next <= now) next += period;
  };
  tickPolicy(ctx);
  tickJWKS(ctx);
  while (!ctx.Done()) {
    base::TimePoint wake = std::min({next_policy, next_jwks, next_cert});
    if (!ctx.SleepUntil(wake)) break;
    // One reading serves all three checks; a task that falls due during a fetch runs on the next
    // pass.
    auto now = base::Clock::now();
    if (now >= next_jwks) {
      tickJWKS(ctx);
      advance(next_jwks, cfg_.jwks_interval);
    }
    if (now >= next_policy) {
      tickPolicy(ctx);
      advance(next_policy, cfg_.policy_interval);
    }
    if (now >= next_cert) {
      upgradeToTLS();
      advance(next_cert, kCertCheck);
    }
  }
  stopServer();
}

}  // namespace tarnwick::webui
