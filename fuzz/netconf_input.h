// A NETCONF transport that plays a fuzz input as the router's byte stream: handed out in pieces
// of a size the input chooses (so messages split anywhere), then the end of the stream. What
// the client writes is kept. Never blocks.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "agent/internal/netconf/transport.h"

namespace tarnwick::fuzz {

class InputTransport : public netconf::Transport {
 public:
  // `piece`: most bytes per Read (0: as many as asked).
  InputTransport(std::string_view input, size_t piece) : input_(input), piece_(piece) {}

  base::Result<size_t> Read(const base::Context&, char* buf, size_t n) override {
    if (shut_) return base::Fail(base::Error::New("transport shut down"));
    size_t k = std::min(n, input_.size());
    if (piece_ > 0) k = std::min(k, piece_);
    std::memcpy(buf, input_.data(), k);
    input_.remove_prefix(k);
    return k;
  }
  base::Error Write(const base::Context&, std::string_view data) override {
    if (shut_) return base::Error::New("transport shut down");
    written_.append(data);
    return {};
  }
  void Shutdown() override { shut_ = true; }
  base::Error Close() override {
    shut_ = true;
    return {};
  }

  const std::string& written() const { return written_; }

 private:
  std::string_view input_;
  size_t piece_;
  bool shut_ = false;
  std::string written_;
};

// The piece size a first input byte chooses: 0 (whole reads) or 1..63.
inline size_t PieceOf(uint8_t b) { return b % 64; }

}  // namespace tarnwick::fuzz
