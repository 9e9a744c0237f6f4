#include "agent/internal/transport/tcp_dial.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/internal/base/text.h"

namespace tarnwick::transport {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;

int PollTimeout(const Context& ctx) {
  auto rem = ctx.Remaining();
  if (!rem) return -1;
  if (*rem <= base::Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*rem).count();
  return static_cast<int>(std::min<int64_t>(ms, 24 * 3600 * 1000));
}


CancelFD::CancelFD(const Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ >= 0) {
    int fd = fd_;
    reg_ = ctx.OnCancel([fd] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t r = ::write(fd, &one, sizeof one);
    });
  }
}

CancelFD::~CancelFD() {
  reg_.Release();
  if (fd_ >= 0) ::close(fd_);
}

namespace {

Error ErrnoError(int code) { return Error::WithPayload(base::ErrnoText(code), base::Errno{code}); }

struct Lookup {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  int gai = 0;
  int sys_errno = 0;
  addrinfo* res = nullptr;
  ~Lookup() {
    if (res != nullptr) ::freeaddrinfo(res);
  }
};

Result<std::shared_ptr<Lookup>> Resolve(const Context& ctx, const std::string& host, int port, bool numeric) {
  auto lk = std::make_shared<Lookup>();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (numeric ? AI_NUMERICHOST : 0);
  std::string service = std::to_string(port);
  auto run = [lk, host, service, hints] {
    addrinfo* res = nullptr;
    int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    int e = errno;
    std::lock_guard<std::mutex> g(lk->mu);
    lk->gai = gai;
    lk->sys_errno = e;
    lk->res = res;
    lk->done = true;
    lk->cv.notify_all();
  };
  if (numeric) {
    run();
  } else {
    std::thread(run).detach();
    std::unique_lock<std::mutex> l(lk->mu);
    if (!ctx.WaitFor(lk->cv, l, [&] { return lk->done; })) return Fail(ctx.Err());
  }
  std::lock_guard<std::mutex> g(lk->mu);
  if (lk->gai != 0) {
    return Fail(base::Errorf("lookup {}: {}", host,
                             lk->gai == EAI_SYSTEM ? base::ErrnoText(lk->sys_errno) : gai_strerror(lk->gai)));
  }
  return lk;
}

}  // namespace

Result<int> DialTCP(const Context& ctx, const std::string& host, int port, bool numeric) {
  auto lookup = Resolve(ctx, host, port, numeric);
  if (!lookup) return Fail(lookup.error());
  Error last = Error::New("no address");
  for (addrinfo* ai = (*lookup)->res; ai != nullptr; ai = ai->ai_next) {
    if (ctx.Done()) return Fail(ctx.Err());
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = ErrnoError(errno);
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = ErrnoError(errno);
        ::close(fd);
        continue;
      }
      CancelFD wake(ctx);
      pollfd p[2] = {{fd, POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
      int n;
      while ((n = ::poll(p, wake.fd() >= 0 ? 2 : 1, PollTimeout(ctx))) < 0 && errno == EINTR) {
      }
      if (ctx.Done() || n == 0) {
        ::close(fd);
        return Fail(ctx.Done() ? ctx.Err() : base::DeadlineExceededError());
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
      if (soerr != 0) {
        last = ErrnoError(soerr);
        ::close(fd);
        continue;
      }
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return Fail(last);
}

}  // namespace tarnwick::transport
