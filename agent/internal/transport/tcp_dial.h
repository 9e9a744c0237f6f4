// TCP dial with a cancellable name lookup and connect, for every client that speaks over a plain
// socket of its own (SSH, a router's API port, the tunnel).
//
//   auto fd = transport::DialTCP(ctx, "router1.example.net", 8729);
//   if (!fd) return fd.error();     // "lookup router1.example.net: ...", "connection refused", ctx's error
//   ...                             // non-blocking, close-on-exec, TCP_NODELAY; the caller closes it
//
//   transport::CancelFD wake(ctx);  // readable once ctx ends: poll it beside the socket
//   pollfd p[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
//   ::poll(p, 2, transport::PollTimeout(ctx));
#pragma once

#include <string>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"

namespace tarnwick::transport {

// A non-blocking TCP connect to each address of host:port in turn, bounded by `ctx`. A host that
// is an address literal is not looked up (pass numeric_host); a name is looked up on a thread of
// its own that the context can give up on. Errors: "lookup <host>: <cause>", the last connect's
// errno text (with a base::Errno payload), the context's error, or a deadline error.
[[nodiscard]] base::Result<int> DialTCP(const base::Context& ctx, const std::string& host, int port,
                                        bool numeric_host);

// Milliseconds left before the context's deadline, for poll(2): -1 without one.
int PollTimeout(const base::Context& ctx);

// An eventfd written when the context ends, so that a poll(2) on it returns.
class CancelFD {
 public:
  explicit CancelFD(const base::Context& ctx);
  ~CancelFD();
  CancelFD(const CancelFD&) = delete;
  CancelFD& operator=(const CancelFD&) = delete;
  // -1 when no eventfd could be made.
  int fd() const { return fd_; }

 private:
  int fd_;
  base::CancelRegistration reg_;
};

}  // namespace tarnwick::transport
