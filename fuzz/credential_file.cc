// The router credential file as an operator writes it: load, then save and reload. A loaded file
// written back by Save loads to the same records, every byte of every value kept; an upsert of a
// record (its values from the input) replaces or appends exactly that record.
#include <algorithm>
#include <string>

#include "agent/internal/auth/auth.h"
#include "fuzz/fuzz_check.h"

namespace {

namespace auth = tarnwick::auth;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte: how many of the next bytes are the upserted record's password.
  const size_t secret_len = std::min<size_t>(data[0] % 32, size - 1);
  const std::string secret(tarnwick::fuzz::Text(data + 1, secret_len));
  const std::string_view file = tarnwick::fuzz::Text(data + 1 + secret_len, size - 1 - secret_len);
  const std::string path = tarnwick::fuzz::TempDir() + "/auth.yaml";
  tarnwick::fuzz::WriteFile(path, file);

  auto first = auth::Load(path);
  if (!first) return 0;
  FUZZ_CHECK(auth::Save(path, *first).ok(), "a loaded file can be saved");
  auto again = auth::Load(path);
  FUZZ_CHECK(again.has_value(), "the saved file loads");
  FUZZ_CHECK(*again == *first, "saving keeps every record");

  auth::AuthFile edited = *first;
  const auth::RouterCredential cred{.router_id = "r1", .username = "admin", .password = secret,
                                    .ssh_key_file = "", .api_token = secret};
  edited.Upsert(cred);
  FUZZ_CHECK(auth::Save(path, edited).ok(), "an edited file can be saved");
  auto edited_again = auth::Load(path);
  FUZZ_CHECK(edited_again.has_value() && *edited_again == edited, "the edit reads back");
  const auth::RouterCredential* found = edited_again->Find("r1");
  FUZZ_CHECK(found != nullptr && *found == cred, "the upserted record");
  return 0;
}
