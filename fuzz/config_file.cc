// The configuration file as an operator (or the setup wizard) writes it: load, rewrite, reload.
// A loaded file written back by Marshal loads to the same record; persisting a new token (its
// bytes from the input) changes the token and keeps every other value.
#include <algorithm>
#include <string>

#include "agent/internal/config/config.h"
#include "fuzz/fuzz_check.h"

namespace {

namespace config = tarnwick::config;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t token_len = std::min<size_t>(data[0] % 64, size - 1);
  const std::string token(tarnwick::fuzz::Text(data + 1, token_len));
  const std::string_view file = tarnwick::fuzz::Text(data + 1 + token_len, size - 1 - token_len);
  const std::string path = tarnwick::fuzz::TempDir() + "/config.yaml";
  tarnwick::fuzz::WriteFile(path, file);

  auto first = config::Load(path);
  if (!first) return 0;
  auto text = config::Marshal(*first);
  FUZZ_CHECK(text.has_value(), "a loaded record can be written");
  tarnwick::fuzz::WriteFile(path, *text);
  auto again = config::Load(path);
  FUZZ_CHECK(again.has_value(), "the rewritten file loads");
  FUZZ_CHECK(*again == *first, "the rewrite keeps every value");

  if (config::PersistAgentToken(path, token).ok()) {
    auto persisted = config::Load(path);
    FUZZ_CHECK(persisted.has_value(), "the file with the new token loads");
    config::Config want = *first;
    want.agent_token = token;
    FUZZ_CHECK(*persisted == want, "only the token changed");
  }
  return 0;
}
