// JSON Web Token checks on OpenSSL, for the two kinds the agent accepts: Core's sign-in tokens
// (RS256, keys from a key set's "n" and "e") and tunnel capabilities (EdDSA over Ed25519 keys).
//
//   webui::JWTOptions opt{.alg = "EdDSA", .require_exp = true};
//   auto claims = webui::VerifyJWT(token, opt, [&](const webui::JWTHeader& h) -> base::Result<webui::JWTKey> {
//     auto kid = webui::HeaderKid(h.fields);                 // "missing kid header", ...
//     if (!kid) return std::unexpected(kid.error());
//     return lookup(*kid);
//   });
//   // claims: the payload as JSON, signature, "exp", "nbf" and audience checked
//
// Order of the checks: the token's shape, the key function (which sees the unverified header),
// the signature, then the time and audience claims. All functions are safe from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/internal/base/error.h"

struct evp_pkey_st;

namespace tarnwick::webui {

// A public key to check signatures with; shared and immutable once made.
using JWTKey = std::shared_ptr<const evp_pkey_st>;

// An RSA public key from a JSON Web Key's "n" and "e" (base64url without padding, big-endian).
// Errors: "bad n: ..." / "bad e: ..." wrap "illegal base64url data" or "empty" or "too long".
[[nodiscard]] base::Result<JWTKey> RSAKeyFromJWK(std::string_view n, std::string_view e);
// An Ed25519 public key from its 32 raw bytes; error "bad ed25519 key length N".
[[nodiscard]] base::Result<JWTKey> Ed25519Key(std::string_view raw);

// The unverified header handed to the key function.
struct JWTHeader {
  std::string alg;  // "" when absent or not a text
  const nlohmann::json& fields;
};

// The "kid" header: "missing kid header" when absent, "malformed kid header" when not a
// non-empty text.
[[nodiscard]] base::Result<std::string> HeaderKid(const nlohmann::json& header);

using JWTKeyFunc = std::function<base::Result<JWTKey>(const JWTHeader&)>;

struct JWTOptions {
  std::string alg;                 // the one accepted "alg": "RS256" or "EdDSA"
  bool require_exp = true;         // a token without "exp" is refused
  std::optional<std::string> aud;  // "aud" (a text or a list of texts) must hold it
  int64_t now = 0;                 // Unix seconds; 0 takes the clock
};

// Verifies a compact JWS and returns its claims. Errors: "token is malformed: ...", the key
// function's error unchanged, "unexpected alg %q" (after the key function, for a key function that
// does not check it), "token signature is invalid", "token is missing required claim: exp",
// "token is expired", "token is not valid yet", "token has invalid audience", "token has invalid
// claims: ..." (a time claim that is not a number).
[[nodiscard]] base::Result<nlohmann::json> VerifyJWT(std::string_view token, const JWTOptions& opt,
                                                     const JWTKeyFunc& key);

}  // namespace tarnwick::webui
