// Issues JSON Web Tokens for tests, as Core's sign-in service (RS256) and its capability service
// (EdDSA) do, with keys made at test time.
//
//   auto rsa = testing::JWTSigner::RSA("k1");
//   std::string tok = rsa.Sign({{"aud", "agent-1"}, {"exp", now + 60}});
//   nlohmann::json jwk = rsa.JWK();          // {"kty":"RSA","kid":"k1","n":...,"e":...}
//
// Failures of OpenSSL throw std::runtime_error.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick::testing {

class JWTSigner {
 public:
  static JWTSigner RSA(std::string kid, int bits = 2048);
  static JWTSigner Ed25519(std::string kid);

  // A compact JWS of `claims` with the header {"alg": alg(), "kid": kid, "typ": "JWT"}; `header`
  // members replace or add to those (a null member removes one).
  std::string Sign(const nlohmann::json& claims, const nlohmann::json& header = nlohmann::json::object()) const;
  // The public key as a JSON Web Key ("RSA" with n and e, or "OKP"/"Ed25519" with x).
  nlohmann::json JWK() const;
  // The private key in PEM (PKCS#8), for a scripted signer outside this process.
  std::string PrivateKeyPEM() const;
  const std::string& kid() const { return kid_; }
  std::string alg() const;

 private:
  struct Key;
  JWTSigner(std::string kid, std::shared_ptr<Key> key) : kid_(std::move(kid)), key_(std::move(key)) {}
  std::string kid_;
  std::shared_ptr<Key> key_;
};

}  // namespace tarnwick::testing
