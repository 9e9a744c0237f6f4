// The percent-encoding of IDs placed into Core request paths: the result is one path segment
// (only unreserved characters and %XX, never "." or ".."), and decoding it gives the ID back.
#include <string>

#include "agent/internal/client/client.h"
#include "fuzz/fuzz_check.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view id = tarnwick::fuzz::Text(data, size);
  const std::string seg = tarnwick::client::EscapePathSegment(id);
  FUZZ_CHECK(seg != "." && seg != "..", "never a dot segment");
  std::string decoded;
  for (size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] == '%') {
      FUZZ_CHECK(i + 2 < seg.size(), "complete escape");
      const int hi = hexValue(seg[i + 1]);
      const int lo = hexValue(seg[i + 2]);
      FUZZ_CHECK(hi >= 0 && lo >= 0, "upper-case hex escape");
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      FUZZ_CHECK(unreserved(seg[i]), "only unreserved characters stay as they are");
      decoded.push_back(seg[i]);
    }
  }
  FUZZ_CHECK(decoded == id, "decoding gives the ID back");
  return 0;
}
