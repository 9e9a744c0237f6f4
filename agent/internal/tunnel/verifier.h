// The capability verifier over Core's Ed25519 key set (JSON Web Key Set, OKP/Ed25519 keys).
//
//   auto v = tunnel::NewAuthJWKSVerifier(url, core_tls);   // empty key table
//   if (auto e = v->Refresh(ctx); !e.ok()) ...             // previous keys stay on error
//   auto cap = v->Verify(token, agent_id);                 // EdDSA, "exp" required, this agent
//
// Refresh runs in start-up's refresh task while Verify runs in the tunnel's stream tasks; the key
// table is replaced whole under a lock and never changed in place.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/internal/base/sync.h"
#include "agent/internal/transport/http.h"
#include "agent/internal/tunnel/tunnel.h"
#include "agent/internal/webui/jwt.h"

namespace tarnwick::tunnel {

// A key set larger than this is refused.
inline constexpr size_t kMaxJWKSBody = 1 << 20;

using KeyMap = std::map<std::string, webui::JWTKey>;

// The OKP/Ed25519 keys of a key set's "keys" list by kid (others skipped). Errors:
// "jwk %q: bad x: illegal base64 data at input byte N", "jwk %q: bad ed25519 key length %d".
[[nodiscard]] base::Result<KeyMap> parseEd25519JWKS(const nlohmann::json& keys);

class JWKSVerifier final : public AuthJWKSVerifier {
 public:
  JWKSVerifier(std::string url, std::shared_ptr<const transport::TLSSettings> roots);

  base::Error Refresh(const base::Context& ctx) override;
  base::Result<Capability> Verify(const std::string& token, const std::string& agent_id) override;
  std::chrono::system_clock::time_point FetchedAt() const override;

 private:
  std::shared_ptr<const KeyMap> keys() const;

  std::string url_;
  std::shared_ptr<const transport::TLSSettings> roots_;
  mutable base::RWLock mu_;
  std::shared_ptr<const KeyMap> keys_ = std::make_shared<KeyMap>();
  std::chrono::system_clock::time_point fetched_at_{};
};

}  // namespace tarnwick::tunnel
