// Sign-in through Core: the key set, the sign-in token check, the session cookie and its guards.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "agent/internal/base/codec.h"
#include "agent/internal/webui/internal.h"

namespace tarnwick::webui {
namespace {

using base::Error;

int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Mixed into the session key only; changing it ends every session.
constexpr std::string_view kSessionKeyLabel = "tarnwick web-ui session key v1 \n";
// The space before the line break brings the label to 32 bytes; an edit that changes its length
// stops the build.
static_assert(kSessionKeyLabel.size() == 32);

std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

struct URLParts {
  std::string scheme, host;
};
// Scheme and authority of an absolute URL; none for anything else.
std::optional<URLParts> splitURL(std::string_view u) {
  size_t sep = u.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view scheme = u.substr(0, sep);
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = u.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end);
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7f || c == '\\') return std::nullopt;
  }
  // Anything up to the last "@" is user info, not host. A port stays part of the host, so "agent"
  // and "agent:8443" differ.
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  return URLParts{base::ToLower(scheme), std::string(host)};
}

}  // namespace

// ---- key set ----

base::Result<std::map<std::string, JWTKey>> ParseJWKS(const nlohmann::json& keys) {
  std::map<std::string, JWTKey> out;
  // Missing or null `keys` gives an empty set, not an error.
  if (!keys.is_array()) return out;
  for (const auto& k : keys) {
    auto text = [&](const char* name) {
      auto it = k.find(name);
      return it != k.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (text("kty") != "RSA") continue;
    std::string kid = text("kid");
    auto key = RSAKeyFromJWK(text("n"), text("e"));
    // One RSA key that cannot be read rejects the whole set, whereas keys of other types are
    // merely skipped above.
    if (!key) return std::unexpected(base::Wrap(fmt::format("jwk {}", base::Quote(kid)), key.error()));
    out[kid] = *key;
  }
  return out;
}

// Fetches and parses without the lock and takes it only to swap in the result, so sign-ins can go
// on reading keys during the request to Core. Every failure returns before the swap and leaves the
// old keys and their fetch time in place; a valid but empty set does replace them.
base::Error JWKSCache::Refresh(const base::Context& ctx) {
  if (!core_) return Error::New("fetch agent-ui jwks: no Core client");
  auto body = core_->GetAgentUIJWKS(ctx);
  if (!body) return base::Wrap("fetch agent-ui jwks", body.error());
  nlohmann::json doc = nlohmann::json::parse(*body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || (doc.contains("keys") && !doc["keys"].is_array() && !doc["keys"].is_null())) {
    return Error::New("parse jwks: invalid JSON key set");
  }
  for (const auto& k : doc.value("keys", nlohmann::json::array())) {
    // A null member passes here and ParseJWKS then reads it as an empty text, the same as a
    // missing one.
    for (const char* f : {"kty", "kid", "use", "alg", "n", "e"}) {
      if (!k.is_object() || (k.contains(f) && !k[f].is_string() && !k[f].is_null())) {
        return Error::New(fmt::format("parse jwks: key member {} is not a text", base::Quote(f)));
      }
    }
  }
  auto keys = ParseJWKS(doc.value("keys", nlohmann::json::array()));
  if (!keys) return keys.error();
  std::unique_lock lock(mu_);
  keys_ = std::move(*keys);
  fetched_at_ = now_();
  return {};
}

std::optional<JWTKey> JWKSCache::Key(const std::string& kid) const {
  std::shared_lock lock(mu_);
  auto it = keys_.find(kid);
  if (it == keys_.end()) return std::nullopt;
  // Returns a copy, since a Refresh may replace the map as soon as the lock is released.
  return it->second;
}

WallTime JWKSCache::FetchedAt() const {
  std::shared_lock lock(mu_);
  return fetched_at_;
}

// ---- sign-in token ----

base::Result<SSOClaims> VerifySSOToken(std::string_view token, const JWKSCache& cache, const std::string& agent_id,
                                       const std::string& origin, int64_t now) {
  JWTOptions opt{.alg = "RS256", .require_exp = true, .aud = agent_id, .now = now};
  auto claims = VerifyJWT(token, opt, [&](const JWTHeader& h) -> base::Result<JWTKey> {
    if (h.alg != "RS256") return std::unexpected(base::Errorf("unexpected alg {}", base::Quote(h.alg)));
    auto kid = HeaderKid(h.fields);
    if (!kid) return std::unexpected(kid.error());
    auto key = cache.Key(*kid);
    // isKidMissError looks for the words "not in JWKS" in the wrapped message. Rewording this text
    // alone would stop the callback from refreshing the key set for an unknown key.
    if (!key) return std::unexpected(base::Errorf("kid {} not in JWKS", base::Quote(*kid)));
    return *key;
  });
  if (!claims) return std::unexpected(base::Wrap("sso token verify", claims.error()));
  auto text = [&](const char* name) {
    auto it = claims->find(name);
    return it != claims->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  SSOClaims c{.agent_id = text("agent_id"), .org_id = text("org_id"), .role = text("role"), .name = text("name"),
              .return_to = text("return_to"), .sub = text("sub")};
  if (c.return_to.empty()) return std::unexpected(Error::New("sso token missing return_to"));
  if (!originMatches(c.return_to, origin)) {
    return std::unexpected(base::Errorf("sso token return_to origin mismatch: {} vs {}", base::Quote(c.return_to),
                                        base::Quote(origin)));
  }
  return c;
}

bool originMatches(std::string_view a, std::string_view b) {
  auto x = splitURL(a), y = splitURL(b);
  return x && y && x->scheme == y->scheme && x->host == y->host;
}

// Used both to build return_to when sign-in starts and to check it in the callback, so both
// requests must arrive with the same scheme and Host or the sign-in is refused.
std::string requestOrigin(const Request& req) {
  // Only the tunnel's broker sits in front of the agent: a client on the local listener cannot
  // claim HTTPS for a plain connection.
  bool https = req.tls || (req.tunnel && req.headers.Get("X-Forwarded-Proto").value_or("") == "https");
  std::string host(base::TrimSpace(req.headers.Get("Host").value_or("")));
  if (host.empty()) host = "localhost";
  return std::string(https ? "https" : "http") + "://" + host;
}

bool isSafeAgentRelativeNext(std::string_view next) {
  if (next.empty() || next.size() > 1024 || next[0] != '/') return false;
  // "//host" and "/\host" name another site although they start with a slash. A lone "/" passes.
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return false;
  // Browsers drop tabs and line breaks and read "\" as "/": "/\t/evil" is "//evil".
  for (unsigned char c : next) {
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  }
  return true;
}

bool isKidMissError(const base::Error& err) { return !err.ok() && err.Message().find("not in JWKS") != std::string::npos; }

std::string urlQueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // "/" and ":" may stand as they are in a query value, which keeps a return_to readable. Other
    // bytes become two hex digits, high half first: "&" is 0x26 and gives "%26".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/' || c == ':') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// ---- session cookie ----

SessionSigner::SessionSigner(std::string_view secret, NowFunc now) : now_(std::move(now)) {
  // The key is the SHA-256 of label and secret, so the same secret gives the same key and cookies
  // stay valid across a restart. The joined copy of the secret is wiped once hashed.
  std::string input(kSessionKeyLabel);
  input.append(secret);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d);
  OPENSSL_cleanse(input.data(), input.size());
  key_.assign(reinterpret_cast<char*>(d), sizeof d);
}

// The cookie value is the JSON body and its HMAC, each in base64url, joined by a dot. The body is
// signed but not encrypted, so the browser's user can read it. dump throws on text that is not
// valid UTF-8, which is returned as an error.
base::Result<std::string> SessionSigner::Sign(const SessionPayload& p) const {
  nlohmann::ordered_json j = {{"sub", p.sub}, {"name", p.name}, {"role", p.role},
                              {"org_id", p.org_id}, {"iat", p.iat}, {"exp", p.exp}};
  std::string body;
  try {
    body = j.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error::New(e.what()));
  }
  return base::Base64URLEncode(body) + "." + base::Base64URLEncode(hmacSHA256(key_, body));
}

base::Result<SessionPayload> SessionSigner::Verify(std::string_view value) const {
  size_t dot = value.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == value.size()) {
    return std::unexpected(Error::New("malformed session cookie"));
  }
  auto body = base::Base64URLDecode(value.substr(0, dot));
  if (!body) return std::unexpected(Error::New("session body decode: illegal base64url data"));
  auto sig = base::Base64URLDecode(value.substr(dot + 1));
  if (!sig) return std::unexpected(Error::New("session sig decode: illegal base64url data"));
  // The HMAC covers the decoded bytes, as in Sign, and is checked before the JSON is parsed, so
  // the parser sees only bodies signed with this key.
  std::string want = hmacSHA256(key_, *body);
  // CRYPTO_memcmp takes the same time wherever the bytes differ; it needs equal lengths, hence the
  // size test first.
  if (sig->size() != want.size() || CRYPTO_memcmp(sig->data(), want.data(), want.size()) != 0) {
    return std::unexpected(Error::New("session signature mismatch"));
  }
  nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(Error::New("session body parse: invalid JSON"));
  SessionPayload p;
  // value() falls back to the default for a missing member but throws for one of the wrong type. A
  // missing `exp` becomes 0 and so counts as expired below.
  try {
    p.sub = j.value("sub", "");
    p.name = j.value("name", "");
    p.role = j.value("role", "");
    p.org_id = j.value("org_id", "");
    p.iat = j.value("iat", int64_t{0});
    p.exp = j.value("exp", int64_t{0});
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error::New(fmt::format("session body parse: {}", e.what())));
  }
  // The second named by `exp` still counts: with exp 100, the session holds at 100 and ends at
  // 101.
  if (p.exp < unixSeconds(now_())) return std::unexpected(Error::New("session expired"));
  return p;
}

// Ties a form to one session cookie, so a new sign-in makes older forms stale. The prefix keeps
// these HMACs apart from cookie signatures, whose input is a JSON object and starts with "{".
std::string SessionSigner::FormToken(std::string_view cookie_value) const {
  return base::Base64URLEncode(hmacSHA256(key_, "form token\n" + std::string(cookie_value)));
}

// ---- guards and sign-in routes ----

void ManagerImpl::requireFreshSession(base::Duration max_age, Request& req, Response& resp,
                                      const std::function<void(Request&, Response&)>& next) {
  const auto* s = req.Value<SessionPayload>();
  if (s == nullptr) {
    resp.Text(401, "no session\n");
    return;
  }
  int64_t age = unixSeconds(now_()) - s->iat;
  // With the five minutes used for /credentials, an age of 300 seconds passes and 301 does not.
  // The redirect carries only the target, not a posted body, so the form has to be filled in
  // again.
  if (age > std::chrono::duration_cast<std::chrono::seconds>(max_age).count()) {
    redirectToSignIn(req, resp);
    return;
  }
  next(req, resp);
}

std::string ManagerImpl::coreSSOAuthURL() const {
  std::string u = cfg_.core_url;
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u + "/api/v1/agent-ui/auth";
}

void ManagerImpl::redirectToSignIn(Request& req, Response& resp) {
  // The target is escaped twice because it is nested: once as the value of `next`, then again as
  // part of return_to. Escaped only once, a "&" in it would end return_to early in Core's query.
  std::string return_to = requestOrigin(req) + "/sso/callback?next=" + FormEscape(req.target);
  resp.Redirect(302, coreSSOAuthURL() + "?agent_id=" + FormEscape(cfg_.agent_id) + "&return_to=" + FormEscape(return_to));
}

void ManagerImpl::requireSession(Request& req, Response& resp, const std::function<void(Request&, Response&)>& next) {
  // A missing, malformed, wrongly signed or expired cookie all lead to the same redirect. SetValue
  // must come before `next`, as the handlers read the payload from the request.
  if (auto c = req.CookieValue(kSessionCookie)) {
    if (auto p = signer_.Verify(*c)) {
      req.SetValue(*p);
      next(req, resp);
      return;
    }
  }
  redirectToSignIn(req, resp);
}

void ManagerImpl::handleLogin(Request& req, Response& resp) {
  // No `next` is passed, so the callback ends at /status.
  std::string u = coreSSOAuthURL() + "?agent_id=" + urlQueryEscape(cfg_.agent_id) +
                  "&return_to=" + urlQueryEscape(requestOrigin(req) + "/sso/callback");
  if (req.Query("prompt").value_or("") == "login") u += "&prompt=login";
  resp.Redirect(302, std::move(u));
}

void ManagerImpl::handleLogout(Request& req, Response& resp) {
  // Name and path must match the cookie set at sign-in, or the browser would keep that one. Even
  // if sent back, the empty value has no dot and fails Verify.
  resp.AddCookie({.name = std::string(kSessionCookie), .value = "", .path = "/", .max_age = 0, .http_only = true,
                  .secure = req.tls || req.tunnel, .same_site = "Lax"});
  resp.Redirect(302, "/signed-out");
}

void ManagerImpl::handleSSOCallback(Request& req, Response& resp) {
  std::string token = req.Query("tarnwick_sso_token").value_or("");
  if (token.empty()) {
    resp.Text(400, "missing tarnwick_sso_token\n");
    return;
  }
  std::string origin = requestOrigin(req);
  auto verify = [&] { return VerifySSOToken(token, jwks_, cfg_.agent_id, origin, unixSeconds(now_())); };
  auto claims = verify();
  // Core may have begun signing with a key newer than the cached set. Only an unknown key causes a
  // fetch, and only one per callback; if the refresh fails, the first error stands and the answer
  // is 403.
  if (!claims && isKidMissError(claims.error())) {
    log_.Info("sso callback: kid not in cached JWKS, refreshing on demand");
    if (auto err = jwks_.Refresh(req.ctx); !err.ok()) {
      log_.Warn("agent-ui JWKS on-demand refresh failed", {{"err", err}});
    } else {
      claims = verify();
    }
  }
  if (!claims) {
    log_.Warn("sso callback verify failed", {{"err", claims.error()}});
    resp.Text(403, "Forbidden\n");
    return;
  }
  int64_t now = unixSeconds(now_());
  // 12 * 3600 is 43200 seconds, the same as the cookie's `max_age` below; change the two together.
  auto value = signer_.Sign({.sub = claims->sub, .name = claims->name, .role = claims->role,
                             .org_id = claims->org_id, .iat = now, .exp = now + 12 * 3600});
  if (!value) {
    log_.Error("session cookie sign failed", {{"err", value.error()}});
    resp.Text(500, "Internal Server Error\n");
    return;
  }
  resp.AddCookie({.name = std::string(kSessionCookie), .value = *value, .path = "/", .max_age = 43200,
                  .http_only = true, .secure = req.tls || req.tunnel, .same_site = "Lax"});
  std::string next = req.Query("next").value_or("");
  // `next` comes from the query, not from the verified claims, so it is checked again here; an
  // empty or refused one leads to /status.
  resp.Redirect(302, isSafeAgentRelativeNext(next) ? next : "/status");
}

}  // namespace tarnwick::webui
