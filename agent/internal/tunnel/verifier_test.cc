/*
 * Runs the verifier against a fake Core over TLS and checks which key sets Refresh takes and which
 * tokens Verify then accepts. A KeySet starts the server and builds the verifier; a test installs
 * a key document with Serve, loads it with Refresh, and calls Verify on tokens signed locally. A
 * token passes only if its signer's public key was in the last set loaded. Expected errors are
 * compared as text, so rewording a message breaks these tests.
 */
#include "agent/internal/tunnel/verifier.h"

#include <gtest/gtest.h>

#include "agent/internal/base/codec.h"
#include "agent/testing/fake_core.h"
#include "agent/testing/jwt_signer.h"
#include "agent/testing/test_pki.h"

namespace tarnwick::tunnel {
namespace {

using nlohmann::json;
using testing::JWTSigner;

int64_t now() { return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Core's key set behind HTTPS signed by the test CA, which the verifier trusts only through the
// Core link's CA bundle.
struct KeySet {
  // Declared before core, which is started from it: members are initialised in this order and
  // destroyed in reverse.
  std::unique_ptr<testing::TestPKI> pki = testing::TestPKI::Create();
  std::unique_ptr<testing::FakeCore> core = testing::FakeCore::Start(*pki);
  std::shared_ptr<AuthJWKSVerifier> v;
  KeySet() {
    auto client = pki->IssueClient("agent-1");
    auto tls = transport::BuildTLSSettings(client.cert_file, client.key_file, pki->ca_file());
    v = NewAuthJWKSVerifier(core->url() + "/.well-known/jwks.json", *tls);
  }
  // Takes the bare key array and wraps it under "keys". The verifier sees it at its next Refresh,
  // not before.
  void Serve(const json& keys, int status = 200) {
    core->Respond("GET", "/.well-known/jwks.json", {.status = status, .body = json{{"keys", keys}}.dump()});
  }
};

TEST(AuthJWKSVerifier, RefreshKeepsTheLastGoodKeysOnEveryFailure) {
  KeySet ks;
  JWTSigner good = JWTSigner::Ed25519("k1");
  json short_key = JWTSigner::Ed25519("k2").JWK();
  // Valid base64url for 31 bytes, one short of an Ed25519 key, so decoding passes and the length
  // check has to refuse it.
  short_key["x"] = base::Base64URLEncode(std::string(31, 'x'));
  json padded = JWTSigner::Ed25519("k3").JWK();
  // 32 bytes encode to 43 unpadded characters, so the added "=" sits at offset 43, the position
  // the expected error gives.
  padded["x"] = padded["x"].get<std::string>() + "=";
  JWTSigner rsa = JWTSigner::RSA("r1");
  const std::string tok = good.Sign({{"agent_id", "agent-1"}, {"org_id", "o1"}, {"exp", now() + 60}});

  ASSERT_FALSE(ks.v->Verify(tok, "agent-1")) << "no key before the first refresh";
  EXPECT_EQ(ks.v->FetchedAt(), std::chrono::system_clock::time_point{});
  // The RSA key is skipped without failing the set; served alone, in the first case below, it
  // leaves nothing usable.
  ks.Serve(json::array({rsa.JWK(), good.JWK()}));
  ASSERT_TRUE(ks.v->Refresh(base::Context::Background()).ok());
  auto fetched = ks.v->FetchedAt();
  EXPECT_NE(fetched, std::chrono::system_clock::time_point{});
  EXPECT_TRUE(ks.v->Verify(tok, "agent-1"));

  struct Case {
    const char* name;
    // Called in the loop, not while the table is built, because every case answers on the same
    // path.
    std::function<void()> serve;
    std::string err;
  };
  // One malformed Ed25519 key refuses the whole set, even beside a good one. The last body is
  // 1048577 spaces, which is not JSON either, so its message shows that size is checked before
  // parsing.
  std::vector<Case> cases = {
      {"rsa only", [&] { ks.Serve(json::array({rsa.JWK()})); }, "auth jwks contained no usable Ed25519 keys"},
      {"short key", [&] { ks.Serve(json::array({good.JWK(), short_key})); },
       "jwk \"k2\": bad ed25519 key length 31"},
      {"padded x", [&] { ks.Serve(json::array({padded})); }, "jwk \"k3\": bad x: illegal base64 data at input byte 43"},
      {"status", [&] { ks.Serve(json::array(), 503); }, "auth jwks: status 503"},
      {"not json", [&] { ks.core->Respond("GET", "/.well-known/jwks.json", {.body = "<html>"}); },
       "decode auth jwks: invalid JSON"},
      {"too large", [&] { ks.core->Respond("GET", "/.well-known/jwks.json", {.body = std::string(kMaxJWKSBody + 1, ' ')}); },
       "decode auth jwks: key set larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    EXPECT_EQ(ks.v->Refresh(base::Context::Background()).Message(), c.err);
    EXPECT_TRUE(ks.v->Verify(tok, "agent-1")) << "previous keys stay";
    EXPECT_EQ(ks.v->FetchedAt(), fetched);
  }
}

TEST(AuthJWKSVerifier, KeySetFetchTrustsOnlyConfiguredRoots) {
  KeySet ks;
  ks.Serve(json::array({JWTSigner::Ed25519("k1").JWK()}));
  auto sys = transport::SystemRootsTLSSettings();
  auto v = NewAuthJWKSVerifier(ks.core->url() + "/.well-known/jwks.json", *sys);
  base::Error e = v->Refresh(base::Context::Background());
  EXPECT_EQ(e.Message().rfind("fetch auth jwks: ", 0), 0u) << e.Message();
  // The same server answers a verifier holding the test CA, so the failure above comes from the
  // roots.
  EXPECT_TRUE(ks.v->Refresh(base::Context::Background()).ok());
  EXPECT_EQ(NewAuthJWKSVerifier("ftp://x", nullptr)->Refresh(base::Context::Background()).Message().rfind("build jwks request: ", 0), 0u);
  // The last request is the successful fetch just made, since the ftp URL never reaches this
  // server.
  auto reqs = ks.core->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_FALSE(reqs.back().Header("Authorization"));
}

TEST(AuthJWKSVerifier, VerifyRefusesWhatCoreDidNotGrantThisAgent) {
  KeySet ks;
  JWTSigner k1 = JWTSigner::Ed25519("k1");
  JWTSigner dropped = JWTSigner::Ed25519("k0");
  // Shares the kid of the served Ed25519 key, so a lookup by kid would succeed and the algorithm
  // check must refuse it.
  JWTSigner rsa = JWTSigner::RSA("k1");
  ks.Serve(json::array({k1.JWK()}));
  ASSERT_TRUE(ks.v->Refresh(base::Context::Background()).ok());
  const json base = {{"agent_id", "agent-1"}, {"org_id", "o1"}, {"sub", "u1"}, {"jti", "j1"}, {"exp", now() + 60}};
  auto with = [&](json patch) {
    json c = base;
    // A null in a merge patch removes the member, which is how the cases below drop a claim.
    c.merge_patch(patch);
    return c;
  };
  struct Case {
    const char* name;
    std::string token;
    std::string err;  // "" accepted
  };
  // Each refused token departs from the good one in one respect, so its error identifies the check
  // that fired. A missing agent_id is compared as an empty string and reported as a mismatch.
  const Case cases[] = {
      {"good", k1.Sign(base), ""},
      {"rs256 under a known kid", rsa.Sign(base), "capability verify: unexpected alg \"RS256\""},
      {"alg none", k1.Sign(base, {{"alg", "none"}}), "capability verify: unexpected alg \"none\""},
      {"no exp", k1.Sign(with({{"exp", nullptr}})), "capability verify: token is missing required claim: exp"},
      {"expired", k1.Sign(with({{"exp", now() - 1}})), "capability verify: token is expired"},
      {"not yet", k1.Sign(with({{"nbf", now() + 60}})), "capability verify: token is not valid yet"},
      {"no kid", k1.Sign(base, {{"kid", nullptr}}), "capability verify: missing kid header"},
      {"kid dropped", dropped.Sign(base), "capability verify: kid \"k0\" not in auth JWKS"},
      {"other agent", k1.Sign(with({{"agent_id", "agent-2"}})), "capability agent_id mismatch: \"agent-2\" != \"agent-1\""},
      {"no agent", k1.Sign(with({{"agent_id", nullptr}})), "capability agent_id mismatch: \"\" != \"agent-1\""},
      {"no org", k1.Sign(with({{"org_id", nullptr}})), "capability missing org_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ks.v->Verify(c.token, "agent-1");
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->org_id, "o1");
      EXPECT_EQ(got->agent_id, "agent-1");
      EXPECT_EQ(got->subject, "u1");
      EXPECT_EQ(got->jti, "j1");
    } else {
      // Stops the test before error() is read from a result that holds a capability.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace tarnwick::tunnel
