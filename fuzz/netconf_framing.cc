// NETCONF message framing as the router's bytes arrive: both framings, any split of the stream.
// Any stream: messages never exceed the reader's budget. A framed message (end marker or chunks)
// reads back as it was sent, and the message after it too.
#include <string>

#include "agent/internal/base/text.h"
#include "agent/internal/netconf/framing.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/netconf_input.h"

namespace {

namespace netconf = tarnwick::netconf;
using tarnwick::base::TrimSpace;
using tarnwick::fuzz::InputTransport;

constexpr size_t kBudget = 1 << 16;

// Reads every message of `stream`; none is larger than the budget.
void readAll(std::string_view stream, size_t piece) {
  InputTransport t(stream, piece);
  netconf::MessageReader r(t, kBudget);
  const auto ctx = tarnwick::base::Context::Background();
  for (;;) {
    bool chunked = false;
    auto msg = r.ReadMessage(ctx, &chunked);
    if (!msg) return;
    FUZZ_CHECK(msg->size() <= kBudget, "message within the budget");
  }
}

// Whether `m` would be read as an end-marker message: it does not hold the marker and does not
// look like a chunk header.
bool endMarkerSafe(std::string_view m) {
  const std::string_view t = TrimSpace(m);
  return m.find(netconf::kEndMarker) == std::string_view::npos && !t.empty() && t[0] != '#';
}

void roundTrip(std::string_view a, std::string_view b, bool chunked, size_t piece) {
  if (TrimSpace(a).empty() || TrimSpace(b).empty()) return;
  if (!chunked && (!endMarkerSafe(a) || !endMarkerSafe(b))) return;
  const std::string stream = chunked ? netconf::FrameChunked(a) + netconf::FrameChunked(b)
                                     : netconf::FrameEndMarker(a) + netconf::FrameEndMarker(b);
  InputTransport t(stream, piece);
  netconf::MessageReader r(t, a.size() + b.size() + 64);
  const auto ctx = tarnwick::base::Context::Background();
  for (std::string_view want : {a, b}) {
    bool seen = false;
    auto got = r.ReadMessage(ctx, &seen);
    FUZZ_CHECK(got.has_value(), "a framed message reads");
    FUZZ_CHECK(TrimSpace(*got) == TrimSpace(want), "the message as it was sent");
    FUZZ_CHECK(seen == chunked, "the framing is recognised");
  }
  bool seen = false;
  FUZZ_CHECK(!r.ReadMessage(ctx, &seen).has_value(), "the end of the stream after the last message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = tarnwick::fuzz::PieceOf(data[0]);
  const bool chunked = (data[1] & 1) != 0;
  const std::string_view rest = tarnwick::fuzz::Text(data + 2, size - 2);
  readAll(rest, piece);
  const size_t half = rest.size() / 2;
  roundTrip(rest.substr(0, half), rest.substr(half), chunked, piece);
  return 0;
}
