/*
 * Checks token verification and key building against freshly signed tokens, with the clock fixed
 * at kNow. Two shared signers, one RSA and one Ed25519, make the tokens; keyOf turns their
 * published key forms into verification keys, and table wraps those in a key function. One table
 * of cases pins the exact error text for each kind of refusal. The other tests cover a key of the
 * wrong kind, agreement with OpenSSL on damaged Ed25519 tokens, and the accepted forms of key
 * input.
 */
#include "agent/internal/webui/jwt.h"

#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/base/codec.h"
#include "agent/testing/jwt_signer.h"

namespace tarnwick::webui {
namespace {

using nlohmann::json;
// Passed as the `now` option in these tests. Being nonzero, it keeps VerifyJWT off the system
// clock, so the edges of "exp" and "nbf" can be tested to the second.
constexpr int64_t kNow = 1'800'000'000;

// Built on first use and then shared, so a token signed in one place matches the key that keyOf
// derives in another.
const testing::JWTSigner& rsa() {
  static const auto s = testing::JWTSigner::RSA("r1");
  return s;
}
const testing::JWTSigner& ed() {
  static const auto s = testing::JWTSigner::Ed25519("e1");
  return s;
}

// Goes through the signer's public JWK form instead of its private key, so the tests that use it
// also run the key builders of the code under test.
JWTKey keyOf(const testing::JWTSigner& s) {
  json k = s.JWK();
  // An RSA key arrives as "n" and "e", still encoded; an Ed25519 key is the decoded "x", since
  // Ed25519Key takes raw bytes.
  auto key = k["kty"] == "RSA" ? RSAKeyFromJWK(k["n"].get<std::string>(), k["e"].get<std::string>())
                               : Ed25519Key(*base::Base64URLDecode(k["x"].get<std::string>()));
  EXPECT_TRUE(key.has_value());
  return *key;
}

// Key function as the sign-in check uses it: alg, then kid, then the table.
JWTKeyFunc table(std::string alg, std::map<std::string, JWTKey> keys) {
  // Captures copies, so the function stays usable after the arguments of `table` are gone.
  return [alg, keys](const JWTHeader& h) -> base::Result<JWTKey> {
    // Tested first, so a token with the wrong "alg" gives this error whatever its "kid" holds.
    if (h.alg != alg) return std::unexpected(base::Error::New("unexpected alg \"" + h.alg + "\""));
    auto kid = HeaderKid(h.fields);
    if (!kid) return std::unexpected(kid.error());
    auto it = keys.find(*kid);
    if (it == keys.end()) return std::unexpected(base::Error::New("kid \"" + *kid + "\" not in JWKS"));
    return it->second;
  };
}

// Changes the claims but keeps the old header and signature. The claims must contain "agent-1", or
// `replace` throws for a position past the end.
std::string tamper(std::string tok) {
  size_t dot = tok.find('.');
  std::string claims = *base::Base64URLDecode(tok.substr(dot + 1, tok.rfind('.') - dot - 1));
  // The new text has the same length and leaves valid JSON, so the token passes every shape check
  // and only the signature can give it away.
  claims.replace(claims.find("agent-1"), 7, "agent-2");
  return tok.substr(0, dot + 1) + base::Base64URLEncode(claims) + tok.substr(tok.rfind('.'));
}

TEST(JWT, ChecksShapeKeySignatureAndClaims) {
  // Expires a minute after the fixed clock; the cases reuse it where the time claims must not be
  // the reason for a refusal.
  json good = {{"aud", "agent-1"}, {"exp", kNow + 60}, {"sub", "u1"}};
  std::string rs_good = rsa().Sign(good);
  std::string rs512 = rsa().Sign(good, {{"alg", "RS512"}});
  std::string ed_good = ed().Sign(good);
  struct Case {
    const char* name;
    std::string token;
    std::string alg;
    std::optional<std::string> aud;
    std::string want_err;  // "" accepts
  };
  // Each refused token should fail at the check its row names. The time rows sit on the edges:
  // "exp" at kNow is refused and at kNow + 1 accepted, while "nbf" at kNow is accepted and at kNow
  // + 1 refused. Malformed tokens fail before the key function runs, so their rows do not depend
  // on the key table.
  const Case cases[] = {
      {"rs256 accepted", rs_good, "RS256", "agent-1", ""},
      {"aud list holds the agent", rsa().Sign({{"aud", json::array({"x", "agent-1"})}, {"exp", kNow + 1}}), "RS256",
       "agent-1", ""},
      {"eddsa accepted", ed_good, "EdDSA", std::nullopt, ""},
      {"other audience", rsa().Sign({{"aud", "agent-2"}, {"exp", kNow + 60}}), "RS256", "agent-1",
       "token has invalid audience"},
      {"no audience", rsa().Sign({{"exp", kNow + 60}}), "RS256", "agent-1", "token has invalid audience"},
      {"rs512 header", rs512, "RS256", "agent-1", "unexpected alg \"RS512\""},
      {"eddsa where rs256 is wanted", ed_good, "RS256", "agent-1", "unexpected alg \"EdDSA\""},
      {"alg none", rsa().Sign(good, {{"alg", "none"}}), "EdDSA", std::nullopt, "unexpected alg \"none\""},
      {"no kid", rsa().Sign(good, {{"kid", nullptr}}), "RS256", "agent-1", "missing kid header"},
      {"kid not a text", rsa().Sign(good, {{"kid", 7}}), "RS256", "agent-1", "malformed kid header"},
      {"empty kid", rsa().Sign(good, {{"kid", ""}}), "RS256", "agent-1", "malformed kid header"},
      {"unknown kid", rsa().Sign(good, {{"kid", "r9"}}), "RS256", "agent-1", "kid \"r9\" not in JWKS"},
      {"claims changed after signing", tamper(rs_good), "RS256", "agent-1", "token signature is invalid"},
      {"eddsa claims changed", tamper(ed_good), "EdDSA", std::nullopt, "token signature is invalid"},
      {"exp missing", rsa().Sign({{"aud", "agent-1"}}), "RS256", "agent-1", "token is missing required claim: exp"},
      {"exp is now", rsa().Sign({{"aud", "agent-1"}, {"exp", kNow}}), "RS256", "agent-1", "token is expired"},
      {"exp not a number", rsa().Sign({{"aud", "agent-1"}, {"exp", "soon"}}), "RS256", "agent-1",
       "token has invalid claims: exp is invalid"},
      {"nbf ahead", rsa().Sign({{"aud", "agent-1"}, {"exp", kNow + 60}, {"nbf", kNow + 1}}), "RS256", "agent-1",
       "token is not valid yet"},
      {"nbf is now", rsa().Sign({{"aud", "agent-1"}, {"exp", kNow + 60}, {"nbf", kNow}}), "RS256", "agent-1", ""},
      {"two parts", "a.b", "RS256", "agent-1", "token is malformed: token contains an invalid number of segments"},
      {"four parts", rs_good + ".x", "RS256", "agent-1",
       "token is malformed: token contains an invalid number of segments"},
      {"padded signature", rs_good + "==", "RS256", "agent-1", "token is malformed: could not base64 decode signature"},
      {"header not JSON", base::Base64URLEncode("{") + ".e30.c2ln", "RS256", "agent-1",
       "token is malformed: could not JSON decode header"},
      {"claims an array", base::Base64URLEncode(R"({"alg":"RS256","kid":"r1"})") + "." + base::Base64URLEncode("[]") +
                              ".c2ln",
       "RS256", "agent-1", "token is malformed: could not JSON decode claim"},
  };
  // Both keys are in the table for every case, so an EdDSA token sent where RS256 is wanted is
  // refused for its "alg" and not for an unknown "kid".
  std::map<std::string, JWTKey> keys = {{"r1", keyOf(rsa())}, {"e1", keyOf(ed())}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    JWTOptions opt{.alg = tc.alg, .require_exp = true, .aud = tc.aud, .now = kNow};
    auto got = VerifyJWT(tc.token, opt, table(tc.alg, keys));
    if (tc.want_err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      // An accepted token must also hand back its claims, not just a verdict.
      EXPECT_TRUE(got->contains("exp"));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), tc.want_err);
    }
  }
}

// Here the header's "alg" equals the wanted one, so the comparison of algorithms cannot help and
// only the key's own type can refuse the token.
TEST(JWT, AKeyOfTheOtherKindNeverVerifies) {
  // A key function that hands out the RSA key for an EdDSA token (a table mixing both kinds).
  std::string tok = ed().Sign({{"exp", kNow + 60}});
  // The token is genuine and unexpired, and no audience is asked for, which leaves the key as the
  // one thing wrong.
  auto got = VerifyJWT(tok, {.alg = "EdDSA", .require_exp = true, .aud = std::nullopt, .now = kNow},
                       [&](const JWTHeader&) -> base::Result<JWTKey> { return keyOf(rsa()); });
  ASSERT_FALSE(got.has_value());
  // The longer text shows that the refusal came from the type check, before any signature was
  // computed.
  EXPECT_EQ(got.error().Message(), "token signature is invalid: key is of invalid type");
}

// The Ed25519 check agrees with OpenSSL's on a genuine token and on every one-bit change of its
// signature and of its signed bytes.
TEST(JWT, Ed25519VerdictsMatchOpenSSL) {
  const std::string tok = ed().Sign({{"exp", kNow + 60}, {"agent_id", "agent-1"}});
  const JWTKey key = keyOf(ed());
  // The reference verdict calls OpenSSL directly on raw bytes, without VerifyJWT. The digest is
  // null because Ed25519 hashes the message itself.
  auto openssl = [&](std::string_view input, std::string_view sig) {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(c, nullptr, nullptr, nullptr, const_cast<EVP_PKEY*>(key.get())) == 1 &&
              EVP_DigestVerify(c, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(c);
    return ok;
  };
  // The last dot parts the signed bytes from the signature; the dot itself belongs to neither.
  const size_t dot = tok.rfind('.');
  const std::string input = tok.substr(0, dot);
  const std::string sig = *base::Base64URLDecode(tok.substr(dot + 1));
  auto ours = [&](const std::string& in, const std::string& sg) {
    // Raw bytes go in a token only through the signature: a changed input is checked directly.
    return VerifyJWT(in + "." + base::Base64URLEncode(sg), {.alg = "EdDSA", .require_exp = true, .aud = std::nullopt,
                                                            .now = kNow},
                     [&](const JWTHeader&) -> base::Result<JWTKey> { return key; })
        .has_value();
  };
  // The undamaged token must pass first, or agreement on the refusals below would prove nothing.
  ASSERT_TRUE(openssl(input, sig));
  EXPECT_TRUE(ours(input, sig));
  int accepted = 0;
  // Walks all 512 bits of the 64-byte signature. Bit i lies in byte i / 8 under the mask 1 << (i %
  // 8), so i = 13 flips the value 32 in byte 1.
  for (size_t i = 0; i < sig.size() * 8; ++i) {
    std::string bad = sig;
    bad[i / 8] = static_cast<char>(bad[i / 8] ^ (1 << (i % 8)));
    SCOPED_TRACE(i);
    // The damaged signature is encoded afresh, so it decodes without error and the refusal comes
    // from the signature check itself.
    EXPECT_EQ(ours(input, bad), openssl(input, bad));
    accepted += openssl(input, bad);
  }
  // Equal verdicts alone would also hold if both libraries accepted a damaged signature; the count
  // rules that out.
  EXPECT_EQ(accepted, 0);
  // One byte short and, below, one byte long: both must be stopped by the size test, since
  // libsodium is not told the signature's length.
  EXPECT_FALSE(ours(input, sig.substr(0, 63)));
  EXPECT_FALSE(ours(input, sig + "x"));
  // Changed signed bytes: the last character of each part picks another base64url letter.
  for (size_t at : {input.find('.') - 1, input.size() - 1}) {
    // Starts from the genuine bytes each time, so just one letter differs: first the last letter
    // of the header, then the last of the claims.
    std::string other = input;
    // An "A" becomes "B" and anything else becomes "A", so the letter is sure to change and stays
    // within the base64url alphabet.
    other[at] = other[at] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(openssl(other, sig));
    // VerifyJWT may refuse this token while decoding or parsing it, before the signature is looked
    // at. The direct OpenSSL check above shows that the signature does not hold either.
    EXPECT_FALSE(ours(other, sig));
  }
}

TEST(JWT, KeysFromTheirJWKForms) {
  struct Case {
    const char* name;
    std::string n, e;
    std::string want_err;
  };
  json k = rsa().JWK();
  // The long exponent is given with its length of 11 because a plain C string would end at its
  // first zero byte. Cutting it to 8 bytes leaves 65537. The "+" in the bad exponent belongs to
  // ordinary base64, where base64url has "-", and "=" padding is refused as well.
  const Case cases[] = {
      {"good", k["n"], k["e"], ""},
      {"exponent with leading zero bytes", k["n"], base::Base64URLEncode(std::string("\0\0\0\0\0\0\0\0\x01\x00\x01", 11)),
       ""},
      {"padded n", k["n"].get<std::string>() + "=", k["e"], "bad n: illegal base64url data"},
      {"bad e", k["n"], "AQ+B", "bad e: illegal base64url data"},
      {"empty e", k["n"], "", "bad e: empty"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto key = RSAKeyFromJWK(tc.n, tc.e);
    if (tc.want_err.empty()) {
      ASSERT_TRUE(key.has_value()) << key.error().Message();
      // Building a key is not proof enough: it must also verify a token from the same signer,
      // which a wrongly read modulus or exponent would not.
      std::string tok = rsa().Sign({{"exp", kNow + 1}});
      EXPECT_TRUE(VerifyJWT(tok, {.alg = "RS256", .require_exp = true, .aud = std::nullopt, .now = kNow}, [&](const JWTHeader&) { return *key; }).has_value());
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().Message(), tc.want_err);
    }
  }
  // One byte below the required 32; the error names the length that was given.
  EXPECT_EQ(Ed25519Key(std::string(31, 'a')).error().Message(), "bad ed25519 key length 31");
}

}  // namespace
}  // namespace tarnwick::webui
