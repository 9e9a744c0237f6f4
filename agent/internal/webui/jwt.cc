/*
 * Builds OpenSSL public keys from raw key material and checks compact signed tokens with them.
 * VerifyJWT splits and decodes a token, asks the caller's key function for a key, matches
 * algorithm and key kind, and checks the signature before it judges the time and audience claims.
 * RSAKeyFromJWK and Ed25519Key make the shared keys such a function can return, and HeaderKid
 * helps it pick one. Failures travel as error values with fixed texts that the tests compare word
 * for word. Nothing is kept between calls except the result of libsodium's one-time start.
 */
#include "agent/internal/webui/jwt.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <sodium.h>

#include <chrono>
#include <cmath>

#include "agent/internal/base/codec.h"
#include "agent/internal/base/text.h"
#include "agent/internal/transport/openssl_ptr.h"

namespace tarnwick::webui {
namespace {

using base::Error;

// Takes over the caller's reference: the last copy of the returned pointer frees the key, so the
// caller must not free it too. The cast is needed because JWTKey points to a const key while
// EVP_PKEY_free wants a mutable one.
JWTKey share(EVP_PKEY* k) {
  return JWTKey(k, [](const evp_pkey_st* p) { EVP_PKEY_free(const_cast<EVP_PKEY*>(p)); });
}

// Puts one fixed text in place of the decoder's own error. RSAKeyFromJWK wraps it, giving "bad n:
// illegal base64url data", while VerifyJWT drops it for a message naming the token part.
base::Result<std::string> decodePart(std::string_view part) {
  auto out = base::Base64URLDecode(part);
  if (!out) return std::unexpected(Error::New("illegal base64url data"));
  return std::move(*out);
}

// Parses JSON that must be an object, keeping nesting shallow.
std::optional<nlohmann::json> parseObject(std::string_view s) {
  // The depth is measured on the raw text before a tree is built, because VerifyJWT parses header
  // and claims ahead of the signature check.
  if (!base::JSONDepthWithin(s, 32)) return std::nullopt;
  // With exceptions off, a syntax error gives a discarded value, which the next line tests.
  auto j = nlohmann::json::parse(s, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A NumericDate claim; none when absent, an error when present but not a number.
base::Result<std::optional<double>> numericDate(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  // A JSON null counts as absent, so {"exp": null} ends as a missing claim when "exp" is required,
  // not as an invalid one.
  if (it == claims.end() || it->is_null()) return std::optional<double>();
  if (!it->is_number()) return std::unexpected(Error::New(fmt::format("token has invalid claims: {} is invalid", name)));
  double v = it->get<double>();
  // Every comparison with NaN is false, so a NaN would pass both the expiry and the not-before
  // test in VerifyJWT.
  if (!std::isfinite(v)) return std::unexpected(Error::New(fmt::format("token has invalid claims: {} is invalid", name)));
  return std::optional<double>(v);
}

// Matches whole strings exactly, byte for byte. List entries that are not strings are skipped; an
// absent claim or one of another type holds nothing.
bool audienceHolds(const nlohmann::json& claims, const std::string& want) {
  auto it = claims.find("aud");
  if (it == claims.end()) return false;
  if (it->is_string()) return it->get_ref<const std::string&>() == want;
  if (!it->is_array()) return false;
  for (const auto& a : *it) {
    if (a.is_string() && a.get_ref<const std::string&>() == want) return true;
  }
  return false;
}

// RSA through OpenSSL; Ed25519 through libsodium, which checks about twice as fast (and also
// refuses keys and signature points of small order, which no honest signer makes).
bool signatureHolds(EVP_PKEY* pkey, const EVP_MD* md, std::string_view sig, std::string_view input) {
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  const auto* s = reinterpret_cast<const unsigned char*>(sig.data());
  // A null digest selects Ed25519, which does its own hashing; VerifyJWT leaves `md` null for
  // EdDSA alone.
  if (md == nullptr) {
    // Set once, even with several threads arriving together. sodium_init gives 0 at first start, 1
    // if already started and -1 on failure; a failure sticks and refuses each later Ed25519 check.
    static const bool ready = sodium_init() >= 0;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    size_t pk_len = sizeof pk;
    // The signature size must be tested here: the libsodium call takes no signature length and
    // reads a full 64 bytes. `pk_len` goes in as the buffer's size and comes back as the key's
    // length.
    if (!ready || sig.size() != crypto_sign_BYTES || EVP_PKEY_get_raw_public_key(pkey, pk, &pk_len) != 1 ||
        pk_len != sizeof pk) {
      return false;
    }
    return crypto_sign_verify_detached(s, in, input.size(), pk) == 0;
  }
  using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, transport::OpenSSLFree<EVP_MD_CTX_free>>;
  MDCtxPtr mctx(EVP_MD_CTX_new());
  // EVP_DigestVerify gives 0 for a mismatch and may give a negative value for other errors, so
  // only exactly 1 counts as a good signature.
  return mctx && EVP_DigestVerifyInit(mctx.get(), nullptr, md, nullptr, pkey) == 1 &&
         EVP_DigestVerify(mctx.get(), s, sig.size(), in, input.size()) == 1;
}

}  // namespace

// Both values are decoded before either is tested for emptiness, so an undecodable "e" is reported
// ahead of an empty "n".
base::Result<JWTKey> RSAKeyFromJWK(std::string_view n, std::string_view e) {
  auto nb = decodePart(n);
  if (!nb) return std::unexpected(base::Wrap("bad n", nb.error()));
  auto eb = decodePart(e);
  if (!eb) return std::unexpected(base::Wrap("bad e", eb.error()));
  if (nb->empty()) return std::unexpected(Error::New("bad n: empty"));
  if (eb->empty()) return std::unexpected(Error::New("bad e: empty"));
  // 2048 bytes allow a modulus of up to 16384 bits, and the limit keeps the cast to int below in
  // range.
  if (nb->size() > 2048) return std::unexpected(Error::New("bad n: too long"));
  // Only the exponent's last 8 bytes count.
  std::string_view ev = *eb;
  // For example, eight zero bytes followed by 01 00 01 shrink to 00 00 00 00 00 01 00 01, which is
  // still 65537.
  if (ev.size() > 8) ev = ev.substr(ev.size() - 8);

  using BNPtr = std::unique_ptr<BIGNUM, transport::OpenSSLFree<BN_free>>;
  BNPtr bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(nb->data()), static_cast<int>(nb->size()), nullptr));
  BNPtr bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(ev.data()), static_cast<int>(ev.size()), nullptr));
  using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, transport::OpenSSLFree<OSSL_PARAM_BLD_free>>;
  using ParamPtr = std::unique_ptr<OSSL_PARAM, transport::OpenSSLFree<OSSL_PARAM_free>>;
  using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, transport::OpenSSLFree<EVP_PKEY_CTX_free>>;
  BldPtr bld(OSSL_PARAM_BLD_new());
  // The builder keeps only pointers to the two numbers, so both must stay alive until
  // OSSL_PARAM_BLD_to_param has copied their values.
  if (!bn_n || !bn_e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
    return std::unexpected(Error::New("rsa key: out of memory"));
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0 || key == nullptr) {
    return std::unexpected(Error::New("rsa key: not usable"));
  }
  // From here the shared pointer owns the key; the builder, parameters and context are freed on
  // return.
  return share(key);
}

base::Result<JWTKey> Ed25519Key(std::string_view raw) {
  if (raw.size() != 32) return std::unexpected(base::Errorf("bad ed25519 key length {}", raw.size()));
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  if (key == nullptr) return std::unexpected(Error::New("ed25519 key: not usable"));
  return share(key);
}

base::Result<std::string> HeaderKid(const nlohmann::json& header) {
  auto it = header.find("kid");
  if (it == header.end()) return std::unexpected(Error::New("missing kid header"));
  // A null "kid" is present but not a string, so it is malformed here, unlike a null time claim,
  // which counts as absent.
  if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::unexpected(Error::New("malformed kid header"));
  }
  return it->get<std::string>();
}

base::Result<nlohmann::json> VerifyJWT(std::string_view token, const JWTOptions& opt, const JWTKeyFunc& keyfn) {
  auto malformed = [](std::string_view why) {
    return std::unexpected(Error::New(fmt::format("token is malformed: {}", why)));
  };
  // Without a first dot `b` becomes npos as well, so one test covers zero and one dot; the search
  // after `b` refuses a third.
  size_t a = token.find('.');
  size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) {
    return malformed("token contains an invalid number of segments");
  }
  auto header_bytes = decodePart(token.substr(0, a));
  if (!header_bytes) return malformed("could not base64 decode header");
  auto header = parseObject(*header_bytes);
  if (!header) return malformed("could not JSON decode header");
  // In "h.cc.s" the dots are at 1 and 4, so the claims start at 2 and have length 4 - 1 - 1 = 2.
  auto claim_bytes = decodePart(token.substr(a + 1, b - a - 1));
  if (!claim_bytes) return malformed("could not base64 decode claim");
  auto claims = parseObject(*claim_bytes);
  if (!claims) return malformed("could not JSON decode claim");
  auto sig = decodePart(token.substr(b + 1));
  if (!sig) return malformed("could not base64 decode signature");

  // An "alg" that is absent or not a string stays empty, which no branch below accepts.
  std::string alg;
  if (auto it = header->find("alg"); it != header->end() && it->is_string()) alg = it->get<std::string>();
  // The key function runs before the "alg" comparison, so its own error wins. The header's fields
  // are passed by reference to a local, so the function must not keep that reference after it
  // returns.
  auto key = keyfn(JWTHeader{.alg = alg, .fields = *header});
  if (!key) return std::unexpected(key.error());
  if (alg != opt.alg) return std::unexpected(base::Errorf("unexpected alg {}", base::Quote(alg)));

  // The key must be of the algorithm's kind: an RSA key never checks an EdDSA token, and so on.
  EVP_PKEY* pkey = const_cast<EVP_PKEY*>(key->get());
  const EVP_MD* md = nullptr;
  if (alg == "RS256") {
    if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
      return std::unexpected(Error::New("token signature is invalid: key is of invalid type"));
    }
    md = EVP_sha256();
  } else if (alg == "EdDSA") {
    if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_ED25519) {
      return std::unexpected(Error::New("token signature is invalid: key is of invalid type"));
    }
  } else {
    // Reached when the options themselves name an algorithm other than the two handled above.
    return std::unexpected(base::Errorf("unexpected alg {}", base::Quote(alg)));
  }
  // The signature covers the first two parts as they were sent, still encoded and with the dot
  // between them. Writing the parsed JSON out again could change the bytes.
  std::string_view signing_input = token.substr(0, b);
  if (!signatureHolds(pkey, md, *sig, signing_input)) return std::unexpected(Error::New("token signature is invalid"));

  int64_t now = opt.now != 0 ? opt.now
                             : std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  // Both dates are read before either is judged, so an "nbf" of the wrong type is reported even
  // for an expired token.
  auto exp = numericDate(*claims, "exp");
  if (!exp) return std::unexpected(exp.error());
  auto nbf = numericDate(*claims, "nbf");
  if (!nbf) return std::unexpected(nbf.error());
  if (!*exp && opt.require_exp) return std::unexpected(Error::New("token is missing required claim: exp"));
  // Expired once the current second reaches "exp"; not valid while "nbf" lies ahead.
  if (*exp && static_cast<double>(now) >= **exp) return std::unexpected(Error::New("token is expired"));
  // There is no leeway for clock drift: at second 1000 an "nbf" of 1000 passes and 1001 fails,
  // while an "exp" of 1000 has expired.
  if (*nbf && static_cast<double>(now) < **nbf) return std::unexpected(Error::New("token is not valid yet"));
  // Without a wanted audience in the options, "aud" is not looked at and any audience rule is left
  // to the caller.
  if (opt.aud && !audienceHolds(*claims, *opt.aud)) return std::unexpected(Error::New("token has invalid audience"));
  return std::move(*claims);
}

}  // namespace tarnwick::webui
