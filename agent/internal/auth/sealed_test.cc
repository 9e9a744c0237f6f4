/*
 * Exercises the sealing of a router credentials file: a plain YAML file is encrypted into a second
 * YAML file under a key held in a third, then opened again and compared. The fixture supplies the
 * three paths in a test directory and collects warnings, and the tests drive the library by
 * creating, altering or removing those files between calls. A second sealer built straight on
 * OpenSSL checks that the format itself is honoured, not just that sealing and opening agree with
 * each other. Further tests pin exact error texts, file modes and owners, and the choice between
 * sealed and plain files.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <yaml-cpp/yaml.h>

#include "agent/internal/auth/auth.h"
#include "agent/internal/auth/auth_testing.h"
#include "agent/internal/base/files.h"

namespace tarnwick::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Ne;
using ::testing::SizeIs;

// The quoted password holds both ": " and " #", which unquoted YAML would take as a mapping and
// the start of a comment, so a round trip also proves that such text survives. The first record
// uses a password and the second a key file, which leaves different fields empty.
const char kPlain[] = R"(routers:
  - router_id: r1
    username: admin
    password: "s3cret: #1"
  - router_id: r2
    username: ops
    ssh_key_file: /etc/tarnwick-agent/id_r2
)";

// Must be kept in step with kPlain, since tests compare opened files with it. Fields absent from
// the YAML are expected as empty strings.
AuthFile PlainRecords() {
  return AuthFile{{RouterCredential{"r1", "admin", "s3cret: #1", "", ""},
                   RouterCredential{"r2", "ops", "", "/etc/tarnwick-agent/id_r2", ""}}};
}

std::string B64(const std::string& raw) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminating NUL, hence the extra byte. For a 32-byte salt that is 4 * 11 + 1 = 45 bytes, and
  // the returned length of 44 then trims the NUL.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string UnB64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they must be cut off here. A 32-byte
  // salt arrives as 44 characters, decodes to 33 bytes and loses one for its single "=". A 12-byte
  // nonce takes 16 characters without padding and loses none.
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Seals `plain` the way the format says, with OpenSSL's KDF interface, for files the agent must open.
std::string SealIndependently(const std::string& material, const std::string& salt, const std::string& nonce,
                              const std::string& plain, int version = 2) {
  unsigned char ikm[32];
  // Hashing the key material first gives HKDF a 32-byte input whatever the length of the key file,
  // which is why even a one-byte key can be used.
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), ikm);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  const std::string info = "tarnwick-agent-auth-v2";
  // The parameters only point at ikm, salt and info, so those buffers must stay alive until
  // EVP_KDF_derive has run. The zero length for the digest name makes OpenSSL measure the string
  // itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm, sizeof ikm),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  unsigned char key[32];
  EXPECT_EQ(EVP_KDF_derive(kctx, key, sizeof key, params), 1);
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);

  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // Sixteen bytes beyond the plain text leave room for the GCM tag, which the format keeps at the
  // end of the ciphertext.
  std::string ct(plain.size() + 16, '\0');
  int n = 0, fin = 0;
  // No nonce length is set, so GCM uses its default and reads exactly 12 bytes; the caller's nonce
  // must be at least that long.
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(ct.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(ct.data()) + n, &fin);
  // The tag exists only after EVP_EncryptFinal_ex, so this call must follow it. GCM adds no
  // padding, so n equals the plain size, fin is 0 and the tag lands right behind the encrypted
  // text.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + n + fin);
  EVP_CIPHER_CTX_free(c);
  return "version: " + std::to_string(version) + "\nsalt: " + B64(salt) + "\nnonce: " + B64(nonce) +
         "\nciphertext: " + B64(ct) + "\n";
}

// A recorded warning: the message and its attributes as JSON.
struct Warning {
  std::string msg;
  // The ordered variant keeps attributes in the order in which they were reported.
  nlohmann::ordered_json attrs;
};

// Holds the three paths and the recorded warnings for one test. LoadPreferEncrypted and
// LookupCredential are given only the plain and key paths, so sealed_ comes from EncryptedPath to
// match the place where they look for the sealed file.
class SealedTest : public TestDir {
 protected:
  void SetUp() override {
    TestDir::SetUp();
    plain_ = Path("auth.yaml");
    sealed_ = EncryptedPath(plain_);
    key_ = EncryptionKeyPath(plain_);
  }
  // A failed ASSERT in this helper, as in WriteSealed, records the failure but returns only from
  // the helper; the calling test carries on.
  void WritePlain(const std::string& text = kPlain) { ASSERT_TRUE(base::WriteFile(plain_, text, 0600).ok()); }
  // The callback captures this and appends to warnings_, so it must not outlive the fixture. Tests
  // that load more than once clear warnings_ before the load they check.
  WarnFunc Recorder() {
    return [this](std::string_view msg, const std::vector<base::Attr>& attrs) {
      Warning w{std::string(msg), nlohmann::ordered_json::object()};
      for (const auto& a : attrs) w.attrs[a.key] = a.value;
      warnings_.push_back(std::move(w));
    };
  }
  YAML::Node SealedYAML() { return YAML::LoadFile(sealed_); }
  // Writes the node back through the emitter, so a test can change one field and leave the rest
  // valid.
  void WriteSealed(const YAML::Node& n) {
    YAML::Emitter out;
    out << n;
    ASSERT_TRUE(base::WriteFile(sealed_, out.c_str(), 0600).ok());
  }

  std::string plain_, sealed_, key_;
  std::vector<Warning> warnings_;
};

TEST_F(SealedTest, SealAndOpenRoundTrip) {
  WritePlain();
  EncryptResult r = EncryptAuthFile(plain_, sealed_, key_);
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(ModeOf(sealed_), 0600u);
  EXPECT_EQ(ModeOf(key_), 0600u);
  EXPECT_THAT(*base::ReadFile(key_), SizeIs(64));
  EXPECT_TRUE(base::FileExists(plain_)) << "sealing keeps the plain file";

  YAML::Node doc = SealedYAML();
  std::vector<std::string> keys;
  // Iteration follows the order in the document, so the check below fixes the order of the fields
  // as well as their names.
  for (const auto& kv : doc) keys.push_back(kv.first.Scalar());
  EXPECT_THAT(keys, ElementsAre("version", "salt", "nonce", "ciphertext"));
  EXPECT_EQ(doc["version"].as<int>(), 2);
  EXPECT_THAT(UnB64(doc["salt"].Scalar()), SizeIs(32));
  EXPECT_THAT(UnB64(doc["nonce"].Scalar()), SizeIs(12));

  auto opened = LoadEncrypted(sealed_, key_);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(*opened, PlainRecords());
  EXPECT_EQ(base::ReadFile(sealed_)->find("s3cret"), std::string::npos) << "no credential in the clear";
}

TEST_F(SealedTest, OpensFilesSealedToTheFormat) {
  // A one-byte key file opens when it is the material the file was sealed with.
  ASSERT_TRUE(base::WriteFile(key_, "k", 0600).ok());
  // This record carries an api_token, a field that kPlain does not use. The key here is far below
  // the 32 bytes demanded when sealing: that minimum does not apply to opening.
  std::string plain = "routers:\n  - router_id: r7\n    api_token: abc\n";
  ASSERT_TRUE(base::WriteFile(sealed_, SealIndependently("k", std::string(32, 's'), std::string(12, 'n'), plain),
                              0600).ok());
  auto opened = LoadEncrypted(sealed_, key_);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(*opened, (AuthFile{{RouterCredential{.router_id = "r7", .api_token = "abc"}}}));
}

TEST_F(SealedTest, ResealingReplacesTheRecordsUnderTheSameKey) {
  WritePlain();
  ASSERT_TRUE(EncryptAuthFile(plain_, sealed_, key_).err.ok());
  std::string salt = SealedYAML()["salt"].Scalar();
  AuthFile changed = PlainRecords();
  changed.Upsert("r9", "ops", "n3w-pass", "", "");
  // SaveEncrypted overwrites an existing sealed file, whereas EncryptAuthFile refuses to. The new
  // salt checked below shows that the file was sealed anew.
  ASSERT_TRUE(SaveEncrypted(sealed_, key_, changed).ok());
  EXPECT_EQ(ModeOf(sealed_), 0600u);
  EXPECT_NE(SealedYAML()["salt"].Scalar(), salt);
  EXPECT_EQ(base::ReadFile(sealed_)->find("n3w-pass"), std::string::npos);
  auto opened = LoadEncrypted(sealed_, key_);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(*opened, changed);
  EXPECT_EQ(*base::ReadFile(plain_), kPlain) << "the plain file is left alone";
  // Saving needs an existing key: a missing key file is an error and not a reason to make a new
  // one.
  EXPECT_THAT(SaveEncrypted(sealed_, Path("missing.key"), changed).Message(),
              ::testing::StartsWith("reading encryption key file "));
}

TEST_F(SealedTest, FreshSaltAndNonceAtEachSealing) {
  WritePlain();
  std::set<std::string> salts, nonces, texts;
  for (int i = 0; i < 3; ++i) {
    // EncryptAuthFile refuses to overwrite, so the sealed file has to go first; on the first pass
    // there is none, and removal must still succeed. The key file stays, so all three sealings
    // share one key, and reusing a nonce under the same derived key would break GCM. Sets of size
    // 3 mean that no value was repeated.
    ASSERT_TRUE(base::RemoveFile(sealed_).ok());
    ASSERT_TRUE(EncryptAuthFile(plain_, sealed_, key_).err.ok());
    YAML::Node doc = SealedYAML();
    salts.insert(doc["salt"].Scalar());
    nonces.insert(doc["nonce"].Scalar());
    texts.insert(doc["ciphertext"].Scalar());
  }
  EXPECT_THAT(salts, SizeIs(3));
  EXPECT_THAT(nonces, SizeIs(3));
  EXPECT_THAT(texts, SizeIs(3));
}

TEST_F(SealedTest, SealingRefusals) {
  // No plain file: nothing to seal, and no key file is made.
  EncryptResult r = EncryptAuthFile(plain_, sealed_, key_);
  EXPECT_EQ(r.err.Message(), "plaintext auth file " + plain_ + " has no router entries — nothing to encrypt");
  EXPECT_FALSE(base::FileExists(key_));

  WritePlain();
  // 31 bytes is one short of the minimum. The 32-byte key written further down is accepted, which
  // pins the limit from both sides.
  ASSERT_TRUE(base::WriteFile(key_, std::string(31, 'x'), 0600).ok());
  r = EncryptAuthFile(plain_, sealed_, key_);
  EXPECT_EQ(r.err.Message(), "encryption key file " + key_ +
                                 " is shorter than 32 bytes — refuse to use it (delete and re-mint with "
                                 "--encrypt-auth if intentional)");
  EXPECT_FALSE(base::FileExists(sealed_));

  ASSERT_TRUE(base::WriteFile(key_, std::string(32, 'x'), 0600).ok());
  ASSERT_TRUE(EncryptAuthFile(plain_, sealed_, key_).err.ok());
  std::string first = *base::ReadFile(sealed_);
  // The refusal must also leave the existing file untouched, so its bytes are compared with those
  // saved before the call.
  r = EncryptAuthFile(plain_, sealed_, key_);
  EXPECT_EQ(r.err.Message(),
            "encrypted file already exists at " + sealed_ + " — remove it first if you want to re-encrypt");
  EXPECT_EQ(*base::ReadFile(sealed_), first);
}

TEST_F(SealedTest, NewKeyAndSealedFileTakeThePlainFilesOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  WritePlain();
  // The plain file is given to another user while the process stays root, so the new files would
  // belong to root unless sealing handed them over.
  ASSERT_EQ(chown(plain_.c_str(), 65534, 65534), 0);
  EncryptResult r = EncryptAuthFile(plain_, sealed_, key_);
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  EXPECT_EQ(OwnerOf(sealed_), 65534u);
  EXPECT_EQ(OwnerOf(key_), 65534u);
  EXPECT_EQ(ModeOf(key_), 0600u);
}

TEST_F(SealedTest, ChownFailureReportsCountAndKeepsFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  WritePlain();
  // Sets up a chown that must fail after everything before it has worked: the open directory lets
  // the unprivileged user create files, mode 0644 lets it read the plain file, and root's
  // ownership of that file makes 0:0 the owner to copy.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  ASSERT_EQ(chown(plain_.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(plain_.c_str(), 0644), 0);
  EncryptResult r;
  {
    AsNobody nobody;  // may not give its files to root
    ASSERT_TRUE(nobody.ok());
    r = EncryptAuthFile(plain_, sealed_, key_);
  }
  // The count is filled in although err is set, because the records were already sealed when the
  // chown failed. A caller must therefore not take an error to mean that nothing was written.
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.err.Message(), "encrypted file written, but chown of " + sealed_ +
                                 " failed (the agent service user may not be able to read it): chown " + sealed_ +
                                 " to 0:0: operation not permitted");
  EXPECT_TRUE(base::FileExists(sealed_));
  EXPECT_TRUE(base::FileExists(key_));
}

TEST_F(SealedTest, OpeningFailures) {
  WritePlain();
  ASSERT_TRUE(EncryptAuthFile(plain_, sealed_, key_).err.ok());
  const YAML::Node good = SealedYAML();
  const std::string good_key = *base::ReadFile(key_);
  // Damaged data, a wrong key and a wrong salt all end in the same message, as GCM reports only
  // that the tag does not match.
  const std::string auth_failed = "decrypting auth file " + sealed_ +
                                  ": authentication failed (likely cause: encryption key at " + key_ +
                                  " differs from the one used for encryption — restore the matching .key, or remove " +
                                  sealed_ +
                                  " and re-run `tarnwick-agent --encrypt-auth` to re-seal the plaintext): cipher: "
                                  "message authentication failed";
  struct Case {
    const char* name;
    // Changes the parsed sealed file, the key bytes or both, in place, before they are written to
    // disk.
    std::function<void(YAML::Node&, std::string& key)> mutate;
    std::string want;
  };
  const Case cases[] = {
      {"one ciphertext byte altered",
       [](YAML::Node& n, std::string&) {
         std::string ct = UnB64(n["ciphertext"].Scalar());
         ct[3] ^= 0x01;
         n["ciphertext"] = B64(ct);
       },
       auth_failed},
      {"tag altered",
       [](YAML::Node& n, std::string&) {
         std::string ct = UnB64(n["ciphertext"].Scalar());
         // The last 16 bytes are the tag, so this damages the tag alone and leaves the encrypted
         // text intact.
         ct.back() ^= 0x80;
         n["ciphertext"] = B64(ct);
       },
       auth_failed},
      {"salt altered",
       [](YAML::Node& n, std::string&) { n["salt"] = B64(std::string(32, 'z')); }, auth_failed},
      {"wrong key", [](YAML::Node&, std::string& key) { key = std::string(64, 'w'); }, auth_failed},
      {"ciphertext shorter than the tag", [](YAML::Node& n, std::string&) { n["ciphertext"] = B64("abcd"); },
       auth_failed},
      {"empty ciphertext", [](YAML::Node& n, std::string&) { n["ciphertext"] = ""; }, auth_failed},
      {"short nonce", [](YAML::Node& n, std::string&) { n["nonce"] = B64("12345678"); },
       "decoding nonce: nonce is 8 bytes, want 12"},
      {"long nonce",
       [](YAML::Node& n, std::string&) { n["nonce"] = B64(UnB64(n["nonce"].Scalar()) + std::string(4, '\0')); },
       "decoding nonce: nonce is 16 bytes, want 12"},
      {"missing nonce", [](YAML::Node& n, std::string&) { n.remove("nonce"); },
       "decoding nonce: nonce is 0 bytes, want 12"},
      {"salt not Base64", [](YAML::Node& n, std::string&) { n["salt"] = "ab$d"; },
       "decoding salt: illegal base64 data at input byte 2"},
      {"ciphertext without padding", [](YAML::Node& n, std::string&) { n["ciphertext"] = "abcde"; },
       "decoding ciphertext: illegal base64 data at input byte 4"},
      {"empty key file", [](YAML::Node&, std::string& key) { key.clear(); }, "encryption key is empty"},
      {"version 1", [](YAML::Node& n, std::string&) { n["version"] = 1; },
       "encrypted auth file " + sealed_ +
           " is in v1 format (mTLS-key-derived, pre-#630). Cert rotation invalidates v1 files; please re-encrypt: 1) "
           "move " +
           sealed_ +
           " aside or delete it, 2) restore the plaintext auth.yaml, 3) run `tarnwick-agent --encrypt-auth` to "
           "re-seal under the new persistent-key scheme"},
      {"version 3", [](YAML::Node& n, std::string&) { n["version"] = 3; },
       "encrypted auth file " + sealed_ + ": unsupported version 3"},
      {"no version", [](YAML::Node& n, std::string&) { n.remove("version"); },
       "encrypted auth file " + sealed_ + ": unsupported version 0"},
      {"version not a number", [](YAML::Node& n, std::string&) { n["version"] = "two"; },
       "parsing encrypted auth file " + sealed_ + ": line 1, column 10: version: cannot read \"two\" as an integer"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Copying a YAML::Node shares the underlying data, so without Clone one case's damage would
    // carry over into the next.
    YAML::Node n = YAML::Clone(good);
    std::string key = good_key;
    tc.mutate(n, key);
    WriteSealed(n);
    ASSERT_TRUE(base::WriteFile(key_, key, 0600).ok());
    auto got = LoadEncrypted(sealed_, key_);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), tc.want);
    // No fallback to the plain file for a sealed file that is there but does not open.
    warnings_.clear();
    auto pref = LoadPreferEncrypted(plain_, key_, Recorder());
    ASSERT_FALSE(pref.has_value());
    EXPECT_EQ(pref.error().Message(), tc.want);
    // The failure is reported through the returned error alone, with no warning besides.
    EXPECT_THAT(warnings_, IsEmpty());
  }
}

TEST_F(SealedTest, MissingFilesStayRecognisable) {
  auto got = LoadEncrypted(sealed_, key_);
  ASSERT_FALSE(got.has_value());
  // The "not found" kind must survive the added context, so that callers can tell a missing file
  // from a damaged one; the same is checked below for the key file.
  EXPECT_TRUE(base::IsNotExist(got.error()));
  EXPECT_EQ(got.error().Message(), "open " + sealed_ + ": no such file or directory");

  WritePlain();
  ASSERT_TRUE(EncryptAuthFile(plain_, sealed_, key_).err.ok());
  ASSERT_TRUE(base::RemoveFile(key_).ok());
  got = LoadEncrypted(sealed_, key_);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::IsNotExist(got.error()));
  EXPECT_EQ(got.error().Message(), "reading encryption key file " + key_ + ": open " + key_ +
                                       ": no such file or directory (did you `--encrypt-auth` first?)");
}

TEST_F(SealedTest, LoadPreferEncryptedChoosesAndWarns) {
  // The sealed file holds an ID that the plain file lacks, so the IDs returned show which of the
  // two was read.
  const std::string other = "routers:\n  - router_id: sealed-only\n";
  const nlohmann::ordered_json plain_warning = {{"path", plain_}, {"router_credentials", 2}};
  const char kPlaintextMsg[] =
      "auth.yaml is plaintext — run `tarnwick-agent --encrypt-auth` to seal it (halvernstead/tarnwick#546)";
  const char kKeyMissingMsg[] =
      "sealed auth file present but its key file is missing — using the plaintext auth file instead";
  struct Case {
    const char* name;
    bool plain;
    bool sealed;
    bool key;
    std::vector<std::string> want_ids;
    // Order matters: when the key is missing, that warning comes before the one about plain text.
    std::vector<std::string> want_msgs;
  };
  // Having no file at all is a success with no routers, and so is a sealed file with neither key
  // nor plain file, though that one warns.
  const Case cases[] = {
      {"neither file", false, false, false, {}, {}},
      {"plain only", true, false, false, {"r1", "r2"}, {kPlaintextMsg}},
      {"sealed preferred", true, true, true, {"sealed-only"}, {}},
      {"sealed without key falls back to plain", true, true, false, {"r1", "r2"}, {kKeyMissingMsg, kPlaintextMsg}},
      {"sealed without key and no plain", false, true, false, {}, {kKeyMissingMsg}},
      {"key without sealed file", true, false, true, {"r1", "r2"}, {kPlaintextMsg}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const auto& p : {plain_, sealed_, key_}) ASSERT_TRUE(base::RemoveFile(p).ok());
    if (tc.sealed) {
      // The plain path is borrowed to build the sealed file and then cleared. The case's own plain
      // file is written only after this block, or it would be overwritten and removed here.
      ASSERT_TRUE(base::WriteFile(plain_, other, 0600).ok());
      ASSERT_TRUE(EncryptAuthFile(plain_, sealed_, key_).err.ok());
      ASSERT_TRUE(base::RemoveFile(plain_).ok());
      if (!tc.key) {
        // Sealing creates the key, so a case without one has to delete it afterwards.
        ASSERT_TRUE(base::RemoveFile(key_).ok());
      }
    } else if (tc.key) {
      ASSERT_TRUE(EnsureEncryptionKey(key_).has_value());
    }
    if (tc.plain) WritePlain();

    warnings_.clear();
    auto got = LoadPreferEncrypted(plain_, key_, Recorder());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->ConfiguredRouterIDs(), tc.want_ids);
    std::vector<std::string> msgs;
    for (const auto& w : warnings_) {
      msgs.push_back(w.msg);
      if (w.msg == kPlaintextMsg) {
        EXPECT_EQ(w.attrs, plain_warning);
      }
      if (w.msg == kKeyMissingMsg) {
        EXPECT_EQ(w.attrs, (nlohmann::ordered_json{{"path", sealed_}, {"key_path", key_}}));
      }
    }
    EXPECT_EQ(msgs, tc.want_msgs);
    // Without a callback the same result, quietly.
    auto quiet = LoadPreferEncrypted(plain_, key_, nullptr);
    ASSERT_TRUE(quiet.has_value());
    EXPECT_EQ(*quiet, *got);
  }
}

TEST_F(SealedTest, LookupReadsTheFilesAfreshEachTime) {
  WritePlain();
  auto c = LookupCredential(plain_, key_, "r1", nullptr);
  ASSERT_TRUE(c.has_value());
  // There are two layers: the outer one says whether the files could be read, the inner one
  // whether the router was found. An unknown router such as r3 is an empty inner value, not an
  // error.
  ASSERT_TRUE(c->has_value());
  EXPECT_EQ((*c)->password, "s3cret: #1");
  EXPECT_FALSE(LookupCredential(plain_, key_, "r3", nullptr)->has_value());

  // The second lookup must see the new password, so a result cached from the first would fail
  // here.
  WritePlain("routers:\n  - router_id: r1\n    password: rotated\n");
  EXPECT_EQ((*LookupCredential(plain_, key_, "r1", nullptr))->password, "rotated");

  ASSERT_TRUE(EncryptAuthFile(plain_, sealed_, key_).err.ok());
  ASSERT_TRUE(base::RemoveFile(plain_).ok());
  // With the plain file gone, the answer can come only from the sealed one, which was made after
  // the password changed.
  EXPECT_EQ((*LookupCredential(plain_, key_, "r1", nullptr))->password, "rotated");
}

TEST_F(SealedTest, EnsureEncryptionKey) {
  auto made = EnsureEncryptionKey(key_);
  ASSERT_TRUE(made.has_value());
  EXPECT_THAT(*made, SizeIs(64));
  EXPECT_EQ(ModeOf(key_), 0600u);
  auto again = EnsureEncryptionKey(key_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *made) << "an existing key is kept";
  // A different path must yield a different key, which shows that the equality above comes from
  // reading the file and not from a fixed value.
  EXPECT_THAT(*EnsureEncryptionKey(Path("other.key")), Ne(*made));
}

}  // namespace
}  // namespace tarnwick::auth
