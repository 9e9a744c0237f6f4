#include "agent/internal/tunnel/tls_conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "agent/internal/base/text.h"
#include "agent/internal/transport/openssl_ptr.h"
#include "agent/internal/transport/tcp_dial.h"
#include "agent/internal/tunnel/client.h"

namespace tarnwick::tunnel {

using base::Error;
using base::Fail;
using base::Result;
using Clock = base::Clock;

namespace {

using CtxPtr = std::unique_ptr<SSL_CTX, transport::OpenSSLFree<SSL_CTX_free>>;
using SSLPtr = std::unique_ptr<SSL, transport::OpenSSLFree<SSL_free>>;


int msLeft(base::TimePoint deadline) {
  if (deadline == base::TimePoint::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left) + 1;
}

// False at the deadline.
bool waitFD(int fd, short events, base::TimePoint deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, msLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    return n != 0;
  }
}

// A write BIO that appends the records OpenSSL seals to a std::string (its data pointer).
int sinkWrite(BIO* b, const char* p, int n) {
  static_cast<std::string*>(BIO_get_data(b))->append(p, static_cast<size_t>(n));
  return n;
}

long sinkCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int sinkCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* sinkMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "record sink");
    BIO_meth_set_write(bm, sinkWrite);
    BIO_meth_set_ctrl(bm, sinkCtrl);
    BIO_meth_set_create(bm, sinkCreate);
    return bm;
  }();
  return m;
}

// The TLS record payload limit: plaintext is sealed in pieces of this size.
constexpr size_t kMaxRecord = 16 * 1024;

class TLSConn final : public yamux::Conn {
 public:
  // After the handshake, both directions go through memory: records are sealed into a buffer
  // and sent after the lock (see WriteParts), and what the socket delivers is received outside
  // the lock and handed to OpenSSL under it (see ReadSome), so that neither direction holds the
  // other up while it waits on the socket.
  TLSConn(int fd, CtxPtr ctx, SSLPtr ssl) : fd_(fd), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {
    BIO* out = BIO_new(sinkMethod());
    BIO_set_data(out, &records_);
    SSL_set0_wbio(ssl_.get(), out);
    SSL_set0_rbio(ssl_.get(), BIO_new(BIO_s_mem()));  // empty: reads want more (retry), not EOF
  }
  ~TLSConn() override {
    ssl_.reset();
    ::close(fd_);
  }

  // Bytes the socket delivered go into OpenSSL's input under the lock; reading the socket and
  // waiting for it happen outside it.
  Result<size_t> ReadSome(char* p, size_t n) override {
    size_t received = 0;  // in raw_, not yet handed over
    for (;;) {
      if (closed_.load()) return Fail(Error::New("use of closed network connection"));
      int k, e;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (received > 0 && BIO_write(SSL_get_rbio(ssl_.get()), raw_.get(), static_cast<int>(received)) != static_cast<int>(received)) {
          return Fail(Error::New("TLS failure"));
        }
        received = 0;
        ERR_clear_error();
        k = SSL_read(ssl_.get(), p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        e = k > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), k);
        if (e == SSL_ERROR_SSL) return Fail(Error::New(transport::SSLErrors()));
      }
      if (k > 0) return static_cast<size_t>(k);
      if (e != SSL_ERROR_WANT_READ) {
        if (closed_.load()) return Fail(Error::New("use of closed network connection"));
        if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL) return size_t{0};
        return Fail(Error::New("TLS failure"));
      }
      ssize_t r = ::recv(fd_, raw_.get(), kRawRead, 0);
      if (r > 0) {
        received = static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        waitFD(fd_, POLLIN, base::TimePoint::max());
        continue;
      }
      if (closed_.load()) return Fail(Error::New("use of closed network connection"));
      return size_t{0};  // the peer closed (or the connection broke) without a close_notify
    }
  }

  Error WriteAll(std::string_view data, base::TimePoint deadline) override {
    return WriteParts(std::span<const std::string_view>(&data, 1), deadline);
  }

  // Records are sealed into memory under the lock and sent after it, in one send per write:
  // reading is held up only while the bytes are encrypted, not while the socket drains. Small
  // parts are gathered into full records (a frame's header rides with its payload); large ones
  // are sealed where they lie.
  Error WriteParts(std::span<const std::string_view> parts, base::TimePoint deadline) override {
    if (closed_.load()) return Error::New("use of closed network connection");
    {
      std::lock_guard<std::mutex> g(mu_);
      for (std::string_view d : parts) {
        while (!d.empty()) {
          if (stage_.empty() && d.size() >= kMaxRecord) {
            size_t n = d.size() - d.size() % kMaxRecord;
            if (Error e = sealLocked(d.substr(0, n)); !e.ok()) return e;
            d.remove_prefix(n);
            continue;
          }
          size_t n = std::min(kMaxRecord - stage_.size(), d.size());
          stage_.append(d.substr(0, n));
          d.remove_prefix(n);
          if (stage_.size() == kMaxRecord) {
            if (Error e = sealLocked(stage_); !e.ok()) return e;
            stage_.clear();
          }
        }
      }
      if (!stage_.empty()) {
        Error e = sealLocked(stage_);
        stage_.clear();
        if (!e.ok()) return e;
      }
      // What the reader sealed meanwhile (a key-update reply) goes out with this write.
      sealed_.clear();
      sealed_.swap(records_);
    }
    std::string_view out = sealed_;
    while (!out.empty()) {
      if (closed_.load()) return Error::New("use of closed network connection");
      ssize_t k = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
      if (k > 0) {
        out.remove_prefix(static_cast<size_t>(k));
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitFD(fd_, POLLOUT, deadline)) return Error::New("i/o timeout");
        continue;
      }
      if (closed_.load()) return Error::New("use of closed network connection");
      return Error::New(base::ErrnoText(k < 0 ? errno : EPIPE));
    }
    return Error();
  }

  void Close() override {
    closed_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  Error sealLocked(std::string_view d) {
    while (!d.empty()) {
      ERR_clear_error();
      int k = SSL_write(ssl_.get(), d.data(), static_cast<int>(std::min<size_t>(d.size(), 1 << 30)));
      if (k <= 0) {
        if (SSL_get_error(ssl_.get(), k) == SSL_ERROR_SSL) return Error::New(transport::SSLErrors());
        return Error::New("TLS failure");
      }
      d.remove_prefix(static_cast<size_t>(k));
    }
    return Error();
  }

  int fd_;
  CtxPtr ctx_;
  SSLPtr ssl_;
  std::string records_;  // sealed, not yet sent (under mu_)
  std::string stage_;    // plaintext gathered into a record (under mu_)
  std::string sealed_;   // the records of the write under way (the writing thread's)
  static constexpr size_t kRawRead = 64 * 1024;
  std::unique_ptr<char[]> raw_{new char[kRawRead]};  // received from the socket (the reading thread's)
  std::mutex mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<yamux::Conn>> DialTLS(const DialTarget& target, std::shared_ptr<const transport::TLSSettings> tls,
                                             base::Duration timeout) {
  auto hp = splitHostPort(target.addr);
  if (!hp) return Fail(base::Errorf("dial tcp {}: missing port in address", target.addr));
  auto& [host, port_text] = *hp;
  int port = 0;
  if (int64_t p = 0; base::ParseInt64(port_text, &p) && p > 0 && p < 65536) port = static_cast<int>(p);
  if (port == 0) return Fail(base::Errorf("dial tcp {}: invalid port", target.addr));
  if (!tls) {
    auto sys = transport::SystemRootsTLSSettings();
    if (!sys) return Fail(sys.error());
    tls = *sys;
  }
  // The attempt runs to its own limit: cancelling the tunnel does not cut a dial short.
  auto [dctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  base::ScopedCancel sc(cancel);
  base::TimePoint deadline = Clock::now() + timeout;
  auto fd = transport::DialTCP(dctx, host, port, base::ParseIP(host).has_value());
  if (!fd) return Fail(base::Wrap(fmt::format("dial tcp {}", target.addr), fd.error()));
  int sock = *fd;

  auto fail = [&](Error e) -> Result<std::unique_ptr<yamux::Conn>> {
    ::close(sock);
    return Fail(base::Wrap(fmt::format("tls handshake with {}", target.addr), e));
  };
  CtxPtr sctx(SSL_CTX_new(TLS_client_method()));
  if (!sctx) return fail(Error::New(transport::SSLErrors()));
  if (Error err = transport::ConfigureSSLContext(sctx.get(), tls); !err.ok()) return fail(err);
  SSLPtr ssl(SSL_new(sctx.get()));
  if (!ssl) return fail(Error::New(transport::SSLErrors()));
  SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Reads take whatever the socket holds, not one record header and body at a time.
  SSL_set_read_ahead(ssl.get(), 1);
  const std::string name = target.server_name.empty() ? host : target.server_name;
  if (base::ParseIP(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str());
  } else {
    SSL_set1_host(ssl.get(), name.c_str());
    SSL_set_tlsext_host_name(ssl.get(), name.c_str());
  }
  SSL_set_fd(ssl.get(), sock);
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl.get());
    if (r == 1) break;
    int e = SSL_get_error(ssl.get(), r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!waitFD(sock, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return fail(Error::New("i/o timeout"));
      continue;
    }
    long vr = SSL_get_verify_result(ssl.get());
    if (vr != X509_V_OK) return fail(base::Errorf("certificate verify failed: {}", X509_verify_cert_error_string(vr)));
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return fail(Error::New("EOF"));
    return fail(Error::New(transport::SSLErrors()));
  }
  return std::unique_ptr<yamux::Conn>(new TLSConn(sock, std::move(sctx), std::move(ssl)));
}

}  // namespace tarnwick::tunnel
