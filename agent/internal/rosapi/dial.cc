// The TCP dial the client uses unless its options name another.
#include "agent/internal/rosapi/dial.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "agent/internal/base/text.h"

namespace tarnwick::rosapi {

// Tries the resolved addresses in order and returns the first socket that connects, which the
// caller then owns and must close.
base::Result<int> defaultDial(const base::Context& ctx, const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is already a number, so no service name is looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); gai != 0) {
    return base::Fail(base::Errorf("lookup {}: {}", host, gai_strerror(gai)));
  }
  base::Error last = base::Error::New("no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Cancellation is looked at before each attempt.
    if (ctx.Done()) break;
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      // Requests are short and wait for an answer, so they should not be held back to be merged.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::freeaddrinfo(res);
      return fd;
    }
    // errno is read before close(), which may overwrite it.
    last = base::Error::New(base::ErrnoText(errno));
    ::close(fd);
  }
  ::freeaddrinfo(res);
  // A cancelled context outranks the last connect error.
  if (ctx.Done()) return base::Fail(ctx.Err());
  return base::Fail(last);
}

}  // namespace tarnwick::rosapi
