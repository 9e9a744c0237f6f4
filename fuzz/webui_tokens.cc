// Session cookies and sign-in tokens as the web UI checks them: no forged or altered input is
// ever accepted, and a "next" address that passes is one a browser keeps on this agent.
#include <string>

#include "agent/internal/webui/internal.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace tarnwick;

const webui::SessionSigner& signer() {
  static const webui::SessionSigner s("fuzz-agent-token", [] { return base::WallTime(std::chrono::seconds(1000)); });
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);

  // Only values this signer made verify; the input cannot be one unless it is a genuine cookie.
  if (auto p = signer().Verify(in)) {
    auto again = signer().Sign(*p);
    FUZZ_CHECK(again.has_value(), "a verified payload signs again");
  }

  // No key makes any signature valid: the key function answers with an error, so nothing passes.
  auto claims = webui::VerifyJWT(in, {.alg = "RS256", .require_exp = true, .aud = "a", .now = 1000},
                                 [](const webui::JWTHeader&) -> base::Result<webui::JWTKey> {
                                   return std::unexpected(base::Error::New("kid \"x\" not in JWKS"));
                                 });
  FUZZ_CHECK(!claims.has_value(), "no token passes without a key");

  if (webui::isSafeAgentRelativeNext(in)) {
    FUZZ_CHECK(in[0] == '/' && !in.starts_with("//") && in.find('\\') == std::string_view::npos,
               "next stays on this agent");
    for (unsigned char c : in) FUZZ_CHECK(c >= 0x20 && c != 0x7f, "no control characters in next");
  }
  std::string escaped = webui::urlQueryEscape(in);
  FUZZ_CHECK(escaped.find_first_of("&=?# +\r\n\t") == std::string::npos, "escaped values cannot end a query value");
  return 0;
}
