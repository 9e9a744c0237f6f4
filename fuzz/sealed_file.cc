// The sealed credential file. The first byte picks the case: open a sealed file from the input
// under a fixed key (an error or records, never a crash), or seal a plain file from the input and
// open it again (the same records).
#include <string>

#include "agent/internal/auth/auth.h"
#include "fuzz/fuzz_check.h"

namespace {

namespace auth = tarnwick::auth;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view input = tarnwick::fuzz::Text(data + 1, size - 1);
  const std::string dir = tarnwick::fuzz::TempDir();
  const std::string plain = dir + "/auth.yaml";
  const std::string sealed = auth::EncryptedPath(plain);
  const std::string key = auth::EncryptionKeyPath(plain);
  // One key for the whole run: the seeds' sealed files were made with these 32 bytes.
  tarnwick::fuzz::WriteFile(key, "0123456789abcdef0123456789abcdef");

  if (data[0] % 2 == 0) {
    tarnwick::fuzz::WriteFile(sealed, input);
    (void)auth::LoadEncrypted(sealed, key);
    return 0;
  }
  tarnwick::fuzz::WriteFile(plain, input);
  auto want = auth::Load(plain);
  // A file without records is refused ("nothing to encrypt").
  if (!want || want->routers.empty()) return 0;
  std::remove(sealed.c_str());
  const auth::EncryptResult r = auth::EncryptAuthFile(plain, sealed, key);
  if (!r.err.ok()) std::fprintf(stderr, "%s\n", r.err.Message().c_str());
  FUZZ_CHECK(r.err.ok(), "a readable file can be sealed");
  FUZZ_CHECK(r.count == static_cast<int>(want->routers.size()), "every record sealed");
  auto got = auth::LoadEncrypted(sealed, key);
  FUZZ_CHECK(got.has_value(), "the sealed file opens");
  FUZZ_CHECK(*got == *want, "the same records");
  return 0;
}
