/*
 * Checks DialTCP against real loopback sockets: a listening port, a bound port that does not
 * listen, and a context cancelled before the call.
 */
#include "agent/internal/transport/tcp_dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tarnwick::transport {
namespace {

// A loopback listener on a free port; `listening` false leaves the port closed.
struct Port {
  explicit Port(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in a is still 0, so the kernel picks a free one and getsockname reads it back.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Without listen the socket still holds the port, so no other program can take it and a
    // connect is refused.
    if (listening) ::listen(fd, 4);
  }
  ~Port() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

TEST(DialTCP, ConnectsRefusesAndHonoursTheContext) {
  Port open(true), closed(false);
  auto fd = DialTCP(base::Context::Background(), "127.0.0.1", open.port, true);
  ASSERT_TRUE(fd) << fd.error().Message();
  ::close(*fd);
  auto by_name = DialTCP(base::Context::Background(), "localhost", open.port, false);
  // Success is not required, as what localhost resolves to depends on the machine.
  if (by_name) ::close(*by_name);

  auto refused = DialTCP(base::Context::Background(), "127.0.0.1", closed.port, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "connection refused");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto cancelled = DialTCP(ctx, "localhost", open.port, false);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Message(), ctx.Err().Message());
}

}  // namespace
}  // namespace tarnwick::transport
