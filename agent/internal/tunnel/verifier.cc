/*
 * Fetches a JSON key set over HTTP, keeps its Ed25519 keys by key id, and verifies capability
 * tokens against them. Refresh downloads and checks a complete new key map before swapping it in
 * under the lock, and Verify works on a shared pointer to whichever map was current when it
 * started. The two can therefore overlap: a verification under way keeps its old map alive until
 * it is done.
 */
#include "agent/internal/tunnel/verifier.h"

#include <mutex>
#include <shared_mutex>

#include "agent/internal/base/codec.h"
#include "agent/internal/base/text.h"

namespace tarnwick::tunnel {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// The member as a text; "" when absent or of another type.
std::string text(const nlohmann::json& o, const char* key) {
  // The type is checked before get, which would throw on a number or another non-string value.
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Index of the first byte that makes `s` no unpadded base64url text.
size_t badBase64Byte(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return i;
  }
  // Every byte is in the alphabet, so the fault lies in the length or the final bits and the last
  // byte is reported. For "AAAAA", one character is left over after a group of four, and the
  // result is 4.
  return s.empty() ? 0 : s.size() - 1;
}

}  // namespace

// Entries of other key types or curves are skipped, but a malformed Ed25519 entry fails the whole
// set, so a caller never gets a partial map. Anything but an array gives an empty map, not an
// error.
Result<KeyMap> parseEd25519JWKS(const nlohmann::json& keys) {
  KeyMap out;
  if (!keys.is_array()) return out;
  for (const nlohmann::json& k : keys) {
    if (!k.is_object()) continue;
    if (text(k, "kty") != "OKP" || text(k, "crv") != "Ed25519") continue;
    const std::string kid = text(k, "kid");
    const std::string x = text(k, "x");
    std::optional<std::string> raw = base::Base64URLDecode(x);
    if (!raw) {
      return Fail(base::Errorf("jwk {}: bad x: illegal base64 data at input byte {}", base::Quote(kid), badBase64Byte(x)));
    }
    if (raw->size() != 32) return Fail(base::Errorf("jwk {}: bad ed25519 key length {}", base::Quote(kid), raw->size()));
    auto key = webui::Ed25519Key(*raw);
    if (!key) return Fail(base::Wrap(fmt::format("jwk {}", base::Quote(kid)), key.error()));
    // When two entries share a kid, the later one wins; a missing kid is stored under "".
    out[kid] = *key;
  }
  return out;
}

JWKSVerifier::JWKSVerifier(std::string url, std::shared_ptr<const transport::TLSSettings> roots)
    : url_(std::move(url)) {
  // Null settings leave roots_ null. Otherwise the change is made on a copy, because the caller's
  // settings are shared and const.
  if (roots) {
    // The Core link's roots, without its client certificate: the key set is fetched anonymously.
    auto anon = std::make_shared<transport::TLSSettings>(*roots);
    anon->cert_file.clear();
    anon->key_file.clear();
    roots_ = std::move(anon);
  }
}

Error JWKSVerifier::Refresh(const base::Context& ctx) {
  if (Error e = transport::ValidateURL(url_); !e.ok()) return base::Wrap("build jwks request", e);
  transport::HTTPClientOptions o;
  o.tls = roots_;
  o.use_proxy_env = true;
  o.timeout = std::chrono::seconds(10);
  auto client = transport::HTTPClient::New(o);
  if (!client) return base::Wrap("fetch auth jwks", client.error());
  transport::HTTPRequest req;
  req.url = url_;
  auto resp = (*client)->Do(ctx, req, kMaxJWKSBody);
  if (!resp) return base::Wrap("fetch auth jwks", resp.error());
  if (resp->status != 200) return base::Errorf("auth jwks: status {}", resp->status);
  if (resp->truncated) {
    return base::Wrap("decode auth jwks", base::Errorf("key set larger than {} bytes", kMaxJWKSBody));
  }
  // With exceptions turned off, bad input comes back as a discarded value, tested on the next
  // line.
  nlohmann::json doc = nlohmann::json::parse(resp->body, nullptr, false);
  if (doc.is_discarded()) return base::Wrap("decode auth jwks", Error::New("invalid JSON"));
  if (!doc.is_object()) return base::Wrap("decode auth jwks", Error::New("not a JSON object"));
  // A missing or null "keys" passes the type check and yields an empty map, so it ends in the "no
  // usable" error below instead of wiping the current keys.
  nlohmann::json keys = doc.contains("keys") ? doc["keys"] : nlohmann::json::array();
  if (!keys.is_array() && !keys.is_null()) return base::Wrap("decode auth jwks", Error::New("\"keys\" is not a list"));
  auto parsed = parseEd25519JWKS(keys);
  if (!parsed) return parsed.error();
  if (parsed->empty()) return Error::New("auth jwks contained no usable Ed25519 keys");
  auto fresh = std::make_shared<const KeyMap>(std::move(*parsed));
  // The lock is taken only now, after the download and parsing, so readers wait just for the swap.
  // Keys and fetch time change together, and only on success.
  std::lock_guard<base::RWLock> g(mu_);
  keys_ = std::move(fresh);
  fetched_at_ = std::chrono::system_clock::now();
  return Error();
}

std::shared_ptr<const KeyMap> JWKSVerifier::keys() const {
  std::shared_lock<base::RWLock> g(mu_);
  return keys_;
}

std::chrono::system_clock::time_point JWKSVerifier::FetchedAt() const {
  std::shared_lock<base::RWLock> g(mu_);
  return fetched_at_;
}

Result<Capability> JWKSVerifier::Verify(const std::string& token, const std::string& agent_id) {
  // One snapshot serves the whole verification, so a refresh in between cannot change or free the
  // map the callback searches.
  std::shared_ptr<const KeyMap> keys = this->keys();
  webui::JWTOptions opt;
  opt.alg = "EdDSA";
  opt.require_exp = true;
  auto claims = webui::VerifyJWT(token, opt,
                                 [&](const webui::JWTHeader& h) -> Result<webui::JWTKey> {
                                   // The algorithm is checked before the kid is looked up, so a
                                   // token naming another one is never given a key.
                                   if (h.alg != "EdDSA") return Fail(base::Errorf("unexpected alg {}", base::Quote(h.alg)));
                                   auto kid = webui::HeaderKid(h.fields);
                                   if (!kid) return Fail(kid.error());
                                   auto it = keys->find(*kid);
                                   if (it == keys->end()) {
                                     return Fail(base::Errorf("kid {} not in auth JWKS", base::Quote(*kid)));
                                   }
                                   return it->second;
                                 });
  if (!claims) return Fail(base::Wrap("capability verify", claims.error()));
  Capability cap{.org_id = text(*claims, "org_id"),
                 .agent_id = text(*claims, "agent_id"),
                 .subject = text(*claims, "sub"),
                 .jti = text(*claims, "jti")};
  // An absent or non-string claim reads as "". The emptiness test keeps such a token from matching
  // when the agent_id passed in is empty too.
  if (cap.agent_id.empty() || cap.agent_id != agent_id) {
    return Fail(base::Errorf("capability agent_id mismatch: {} != {}", base::Quote(cap.agent_id), base::Quote(agent_id)));
  }
  // The organisation is required, whereas an empty subject or jti is passed on to the caller as it
  // is.
  if (cap.org_id.empty()) return Fail(Error::New("capability missing org_id"));
  return cap;
}

std::shared_ptr<AuthJWKSVerifier> NewAuthJWKSVerifier(const std::string& url,
                                                      std::shared_ptr<const transport::TLSSettings> roots) {
  return std::make_shared<JWKSVerifier>(url, std::move(roots));
}

}  // namespace tarnwick::tunnel
