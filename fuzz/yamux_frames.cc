// The yamux frame decoder and the client session's handling of what a broker sends: any byte
// sequence ends the session without a crash, no stream buffers more than its window, and every
// header that decodes encodes back to the same bytes.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "agent/internal/tunnel/yamux.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::tunnel;

// Hands out the input in small pieces, then the end; writes go nowhere.
class InputConn final : public yamux::Conn {
 public:
  InputConn(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  base::Result<size_t> ReadSome(char* p, size_t n) override {
    if (closed_.load() || off_ >= n_) return size_t{0};
    size_t k = std::min({n, n_ - off_, size_t{7} + off_ % 13});
    std::memcpy(p, d_ + off_, k);
    off_ += k;
    return k;
  }
  base::Error WriteAll(std::string_view, base::TimePoint) override { return base::Error(); }
  void Close() override { closed_.store(true); }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t off_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (size_t i = 0; i + yamux::kHeaderSize <= size && i < 64 * yamux::kHeaderSize; i += yamux::kHeaderSize) {
    std::span<const uint8_t, yamux::kHeaderSize> raw(data + i, yamux::kHeaderSize);
    if (auto h = yamux::DecodeHeader(raw)) {
      auto back = yamux::EncodeHeader(*h);
      FUZZ_CHECK(std::equal(back.begin(), back.end(), raw.begin()), "header round trip");
    }
  }

  yamux::Config cfg;
  cfg.keepalive = false;
  cfg.accept_backlog = 8;
  auto s = yamux::Session::Client(std::make_unique<InputConn>(data, size), cfg);
  std::vector<char> buf(yamux::kInitialWindow + 1);
  for (;;) {
    auto st = s->Accept(base::Context::Background());
    if (!st) break;
    // What one stream holds never passes its window.
    size_t held = 0;
    for (;;) {
      auto n = (*st)->Read(buf.data(), buf.size(), base::Clock::now());
      if (!n || *n == 0) break;
      held += *n;
    }
    FUZZ_CHECK(held <= yamux::kInitialWindow, "stream buffered past its window");
    (void)(*st)->Close();
  }
  FUZZ_CHECK(s->IsClosed(), "session ends with its input");
  s->Close();
  return 0;
}
