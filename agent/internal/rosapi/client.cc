/*
 * Opens connections to a router's API service over plain TCP or TLS, logs in, and runs commands
 * one exchange at a time. Dialling yields a descriptor that a TCP stream takes over, and for TLS a
 * handshake wraps that stream in a second one with the same interface, so login and exchanges
 * never know which they use. Both command entry points go through one exchange routine, which
 * writes a sentence, reads the reply and records the first failure as the reason the connection is
 * no longer usable. Streams are non-blocking underneath and wait in poll, so that a shutdown from
 * another thread can wake a blocked read or write.
 */
#include "agent/internal/rosapi/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "agent/internal/base/text.h"
#include "agent/internal/transport/http.h"
#include "agent/internal/transport/openssl_ptr.h"
#include "agent/internal/transport/tcp_dial.h"

namespace tarnwick::rosapi {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using Clock = std::chrono::steady_clock;

namespace {

// Turns an absolute deadline into poll's millisecond argument. A passed deadline must give 0,
// because poll takes a negative timeout as "wait forever". Fractions are cut off, so 0.4 ms left
// also gives 0. The upper cap keeps the value well inside int.
int pollTimeout(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

Error errnoError(int e) { return Error::WithPayload(base::ErrnoText(e), base::Errno{e}); }

// Waits until fd is ready for `events` or the deadline passes; a shut-down socket wakes it.
Error waitFD(int fd, short events, std::optional<Clock::time_point> deadline) {
  // The timeout is computed afresh on each pass, so repeated signals (EINTR) cannot stretch the
  // wait beyond the deadline. Without a deadline the wait is unlimited.
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, deadline ? pollTimeout(*deadline) : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError(errno);
    if (n == 0) return Error::New("i/o timeout");
    // Error and hang-up events count as ready too; the caller's next socket call then reports the
    // actual cause.
    return Error();
  }
}

// A TCP socket in non-blocking mode.
class TCPStream final : public Stream {
 public:
  // Takes ownership of fd, which the destructor closes. The descriptor may arrive in blocking
  // mode, so O_NONBLOCK is added to the flags it already has; the read and write loops rely on
  // EAGAIN to reach poll.
  explicit TCPStream(int fd) : fd_(fd) {
    int fl = ::fcntl(fd_, F_GETFL, 0);
    ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
  }
  ~TCPStream() override { ::close(fd_); }

  // Tries recv before waiting, so bytes already received are returned even when the deadline has
  // passed. n must not be 0: recv would then return 0, which is taken for the end of the stream.
  Result<size_t> ReadSome(char* p, size_t n, Clock::time_point deadline) override {
    for (;;) {
      if (shut_.load()) return Fail(Error::New("use of closed network connection"));
      ssize_t k = ::recv(fd_, p, n, 0);
      if (k > 0) return static_cast<size_t>(k);
      // A local shutdown also makes recv return 0, so the flag decides whether this was our own
      // close or the peer's.
      if (k == 0) return Fail(Error::New(shut_.load() ? "use of closed network connection" : "EOF"));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errnoError(errno));
      if (Error err = waitFD(fd_, POLLIN, deadline); !err.ok()) return Fail(err);
    }
  }

  // Sends all of data or returns an error, after which part of it may already be on the wire.
  // There is no deadline: a peer that stops reading blocks this call until the connection fails or
  // Shutdown wakes it.
  Error WriteAll(std::string_view data) override {
    while (!data.empty()) {
      if (shut_.load()) return Error::New("use of closed network connection");
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
      // SIGPIPE, which would end the process by default.
      ssize_t k = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (k > 0) {
        data.remove_prefix(static_cast<size_t>(k));
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errnoError(errno);
      if (Error err = waitFD(fd_, POLLOUT, std::nullopt); !err.ok()) return err;
    }
    return Error();
  }

  void Shutdown() override {
    // The flag is set before the socket is shut down, so a thread woken by the shutdown already
    // sees it. The descriptor stays open until the destructor; closing it here could let its
    // number be reused while another thread still polls it.
    shut_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
  }

  int fd() const { return fd_; }
  bool shut() const { return shut_.load(); }

 private:
  int fd_;
  std::atomic<bool> shut_{false};
};


using CtxPtr = std::unique_ptr<SSL_CTX, transport::OpenSSLFree<SSL_CTX_free>>;
using SSLPtr = std::unique_ptr<SSL, transport::OpenSSLFree<SSL_free>>;

// A TLS session over a TCP stream; one thread reads and writes, Shutdown may come from another.
class TLSStream final : public Stream {
 public:
  TLSStream(std::unique_ptr<TCPStream> tcp, CtxPtr ctx, SSLPtr ssl)
      : tcp_(std::move(tcp)), ctx_(std::move(ctx)), ssl_holder_(std::move(ssl)), ssl_(ssl_holder_.get()) {}

  Result<size_t> ReadSome(char* p, size_t n, Clock::time_point deadline) override {
    for (;;) {
      if (tcp_->shut()) return Fail(Error::New("use of closed network connection"));
      // SSL_get_error also looks at this thread's OpenSSL error queue, so a stale entry from an
      // earlier call would be taken for a failure of this one.
      ERR_clear_error();
      // SSL_read comes before any poll because the session may already hold decrypted bytes, which
      // poll on the socket cannot see. The length is capped at 2^30 to fit OpenSSL's int.
      int k = SSL_read(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (k > 0) return static_cast<size_t>(k);
      int e = SSL_get_error(ssl_, k);
      if (e == SSL_ERROR_WANT_READ) {
        if (Error err = waitFD(tcp_->fd(), POLLIN, deadline); !err.ok()) return Fail(err);
        continue;
      }
      // A TLS read may need to send protocol data first, so the wait follows the direction OpenSSL
      // asks for, not the direction of the call.
      if (e == SSL_ERROR_WANT_WRITE) {
        if (Error err = waitFD(tcp_->fd(), POLLOUT, deadline); !err.ok()) return Fail(err);
        continue;
      }
      // Either the peer closed the TLS session properly, or the transport ended with nothing in
      // the error queue; both are reported as the end of the stream.
      if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
        return Fail(Error::New(tcp_->shut() ? "use of closed network connection" : "EOF"));
      }
      return Fail(Error::New(transport::SSLErrors()));
    }
  }

  Error WriteAll(std::string_view data) override {
    while (!data.empty()) {
      if (tcp_->shut()) return Error::New("use of closed network connection");
      ERR_clear_error();
      int k = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (k > 0) {
        data.remove_prefix(static_cast<size_t>(k));
        continue;
      }
      int e = SSL_get_error(ssl_, k);
      // OpenSSL requires an interrupted write to be repeated with the same buffer and length. data
      // is shortened only after a success, so the next pass repeats the call exactly.
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (Error err = waitFD(tcp_->fd(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, std::nullopt); !err.ok()) {
          return err;
        }
        continue;
      }
      return Error::New(transport::SSLErrors());
    }
    return Error();
  }

  // Only the socket is shut down and no TLS close message is sent, because an SSL object must not
  // be used by two threads at once and another may be inside SSL_read.
  void Shutdown() override { tcp_->Shutdown(); }

 private:
  // Members are destroyed in reverse order, so the session goes first, then its context, and the
  // descriptor is closed last.
  std::unique_ptr<TCPStream> tcp_;
  CtxPtr ctx_;
  SSLPtr ssl_holder_;
  SSL* ssl_;
};

// The returned descriptor belongs to the caller. A custom dial function receives the context that
// already carries dial_timeout.
Result<int> dialTCP(const Context& ctx, const Options& opts, const std::string& host, int port) {
  auto [dctx, cancel] = base::WithTimeout(ctx, opts.dial_timeout);
  base::ScopedCancel sc(cancel);
  if (opts.dial) return opts.dial(dctx, host, port);
  return transport::DialTCP(dctx, host, port, base::ParseIP(host).has_value());
}

// The hint for a router whose api-ssl service has no certificate: it then offers only anonymous
// cipher suites, which a verifying client never accepts.
constexpr std::string_view kNoCertHint =
    " (a RouterOS api-ssl service without a certificate offers only anonymous ciphers: give the "
    "service a certificate the agent trusts, or use the plain API port 8728)";

Result<std::unique_ptr<Stream>> handshake(const Context& ctx, const Options& opts, const std::string& host,
                                          std::unique_ptr<TCPStream> tcp) {
  std::shared_ptr<const transport::TLSSettings> tls = opts.tls;
  if (!tls) {
    auto sys = transport::SystemRootsTLSSettings();
    if (!sys) return Fail(sys.error());
    tls = *sys;
  }
  CtxPtr sctx(SSL_CTX_new(TLS_client_method()));
  if (!sctx) return Fail(Error::New(transport::SSLErrors()));
  // The context must be configured before SSL_new, since a session takes its settings from the
  // context when it is created.
  if (Error err = transport::ConfigureSSLContext(sctx.get(), tls); !err.ok()) return Fail(err);
  SSLPtr holder(SSL_new(sctx.get()));
  if (!holder) return Fail(Error::New(transport::SSLErrors()));
  SSL* ssl = holder.get();
  // An address is checked against the certificate's IP entries and a name against its DNS names.
  // Server name indication is sent for names only, as TLS does not allow address literals there.
  if (base::ParseIP(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set1_host(ssl, host.c_str());
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  // SSL_set_fd does not hand over the descriptor: SSL_free leaves it open, and tcp remains its
  // owner.
  SSL_set_fd(ssl, tcp->fd());
  Clock::time_point deadline = Clock::now() + opts.dial_timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) break;
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (ctx.Done()) return Fail(ctx.Err());
      // Waits in steps of at most 100 ms so that a cancelled ctx is noticed soon. A step that
      // times out early is no failure; its error counts only once the real deadline has passed.
      Clock::time_point step = std::min(deadline, Clock::now() + std::chrono::milliseconds(100));
      Error err = waitFD(tcp->fd(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, step);
      if (!err.ok() && Clock::now() >= deadline) return Fail(err);
      continue;
    }
    // The verify result is checked first because it names the certificate problem, where the error
    // queue gives only a general handshake failure.
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK) return Fail(base::Errorf("certificate verify failed: {}", X509_verify_cert_error_string(vr)));
    std::string text = transport::SSLErrors();
    if (text.find("handshake failure") != std::string::npos || text.find("no shared cipher") != std::string::npos ||
        text.find("no cipher") != std::string::npos) {
      text += kNoCertHint;
    }
    return Fail(Error::New(text));
  }
  return std::unique_ptr<Stream>(new TLSStream(std::move(tcp), std::move(sctx), std::move(holder)));
}

// A "!fatal" answer to a login step is a refused login, not a success.
Error loginExchangeError(const Reply& r, const Error& err) {
  if (!r.sentences.empty() && r.sentences.back().tag == "!fatal") {
    return base::Errorf("login failed: {}", r.sentences.back().Get("message"));
  }
  return err;
}

}  // namespace

// A colon in the host marks an IPv6 literal: "::1" with port 8728 gives "[::1]:8728".
std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string decodeHex(std::string_view hex) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  // Testing i + 1 < size, not i < size - 1, keeps empty input from wrapping around. For "0aFg7"
  // the pairs give 0x0a and 0x00, and the 7 is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = nib(hex[i]), lo = nib(hex[i + 1]);
    out.push_back(static_cast<char>(hi < 0 || lo < 0 ? 0 : hi * 16 + lo));
  }
  return out;
}

std::string challengeResponse(std::string_view password, std::string_view challenge_hex) {
  // The leading zero byte is part of the hashed input. It needs the count constructor, since a
  // string built from the literal "\0" would be empty.
  std::string input(1, '\0');
  input.append(password);
  input.append(decodeHex(challenge_hex));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(input.data(), input.size(), md, &n, EVP_md5(), nullptr);
  std::string out = "00";
  // The zero padding matters: byte 0x0a must become "0a". MD5's 16 bytes give 32 digits, 34
  // characters with the prefix.
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// reader_ is built from *stream_ and opts_, so both must stay declared before it in the class.
Client::Client(std::unique_ptr<Stream> stream, const Options& opts)
    : stream_(std::move(stream)), opts_(opts), reader_(*stream_, opts_.limits) {}

Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::Open(std::unique_ptr<Stream> stream, const std::string& user,
                                             const std::string& password, const Options& opts) {
  std::unique_ptr<Client> c(new Client(std::move(stream), opts));
  if (Error err = c->login(user, password); !err.ok()) {
    (void)c->Close();
    return Fail(base::Wrap("login", err));
  }
  return c;
}

Result<std::unique_ptr<Client>> Client::Dial(const Context& ctx, const std::string& host, int port,
                                             const std::string& user, const std::string& password,
                                             const Options& opts) {
  std::string addr = joinHostPort(host, port);
  Result<int> fd = dialTCP(ctx, opts, host, port);
  if (!fd) return Fail(base::Wrap("connect to " + addr, fd.error()));
  // The descriptor goes straight into a TCPStream, so it is closed on each later failure path.
  return Open(std::make_unique<TCPStream>(*fd), user, password, opts);
}

Result<std::unique_ptr<Client>> Client::DialTLS(const Context& ctx, const std::string& host, int port,
                                                const std::string& user, const std::string& password,
                                                const Options& opts) {
  std::string addr = joinHostPort(host, port);
  Result<int> fd = dialTCP(ctx, opts, host, port);
  if (!fd) return Fail(base::Wrap("tls connect to " + addr, fd.error()));
  Result<std::unique_ptr<Stream>> s = handshake(ctx, opts, host, std::make_unique<TCPStream>(*fd));
  if (!s) return Fail(base::Wrap("tls connect to " + addr, s.error()));
  return Open(std::move(*s), user, password, opts);
}

// Touches only the atomic flag, the briefly held mutex and the stream's Shutdown, so it does not
// wait for a blocked exchange. An earlier failure stays recorded as the cause. The stream itself
// is freed only with the client.
Error Client::Close() {
  broken_.store(true);
  {
    std::lock_guard<std::mutex> g(broken_mu_);
    if (broken_cause_.ok()) broken_cause_ = Error::New("connection closed");
  }
  stream_->Shutdown();
  return Error();
}

// Exactly one of out and fn must be set: out collects the reply, otherwise fn is called for each
// sentence. No lock covers the stream or reader, so callers must not overlap exchanges on one
// client.
Error Client::exchange(std::string_view command, std::span<const std::string> args, Reply* out,
                       const std::function<void(const Sentence&)>* fn) {
  if (out) out->Clear();
  if (broken_.load()) {
    std::lock_guard<std::mutex> g(broken_mu_);
    return base::Wrap("connection unusable after an earlier failure", broken_cause_);
  }
  // Stores the cause before raising the flag and keeps only the first one, yet returns the current
  // error to the caller.
  auto fail = [&](Error err) {
    std::lock_guard<std::mutex> g(broken_mu_);
    if (broken_cause_.ok()) broken_cause_ = err;
    broken_.store(true);
    return err;
  };
  // The length prefix ends at 0x0FFFFFFF bytes: a longer word cannot be sent at all.
  for (size_t i = 0; i <= args.size(); ++i) {
    size_t n = i == 0 ? command.size() : args[i - 1].size();
    if (n > kMaxEncodableWord) {
      // Returned without fail(): nothing has been written yet, so the connection stays usable.
      return base::Errorf("word of {} bytes exceeds the API's longest word ({} bytes)", n, kMaxEncodableWord);
    }
  }
  std::string buf = encodeSentence(command, args);
  if (Error err = stream_->WriteAll(buf); !err.ok()) return fail(base::Wrap("write", err));
  WordReader& rd = reader_;
  bool fatal = false;
  std::string fatal_msg;
  Error err;
  if (out) {
    err = rd.ReadReply(*out);
    if (err.ok() && !out->sentences.empty() && out->sentences.back().tag == "!fatal") {
      fatal = true;
      fatal_msg = std::string(out->sentences.back().Get("message"));
    }
  } else {
    err = rd.StreamReply([&](const Sentence& s) {
      // The "!fatal" sentence is noted here and still handed to fn; the error follows once the
      // reply has ended.
      if (s.tag == "!fatal") {
        fatal = true;
        fatal_msg = std::string(s.Get("message"));
      }
      (*fn)(s);
    });
  }
  if (!err.ok()) return fail(err);
  // The router closes the session after "!fatal".
  if (fatal) return fail(base::Errorf("router ended the session: {}", fatal_msg));
  return Error();
}

Error Client::RunArgs(std::string_view command, std::span<const std::string> args, Reply& out) {
  return exchange(command, args, &out, nullptr);
}

Error Client::RunEach(std::string_view command, std::span<const std::string> args,
                      const std::function<void(const Sentence&)>& fn) {
  return exchange(command, args, nullptr, &fn);
}

// Sends name and password directly; a router using the older scheme answers with a challenge in
// "ret", which starts a second step. A trap refuses the login but does not mark the connection
// broken by itself.
Error Client::login(const std::string& user, const std::string& password) {
  std::vector<std::string> args{"=name=" + user, "=password=" + password};
  Reply r;
  if (Error err = RunArgs("/login", args, r); !err.ok()) return loginExchangeError(r, err);
  for (const Sentence& s : r.sentences) {
    // Must come before the plain "!done" test: a challenge can arrive on "!done" itself, which
    // would otherwise pass for a successful login.
    if ((s.tag == "!re" || s.tag == "!done") && s.Has("ret")) return loginChallenge(user, password, s.Get("ret"));
    if (s.tag == "!trap") return base::Errorf("login failed: {}", s.Get("message"));
    if (s.tag == "!done") return Error();
  }
  return Error::New("login failed: no answer to /login");
}

// Second login step: sends the hash in place of the password. Here "!done" is success whatever it
// carries, so a router cannot cause an endless run of challenges.
Error Client::loginChallenge(const std::string& user, const std::string& password, std::string_view challenge) {
  std::vector<std::string> args{"=name=" + user, "=response=" + challengeResponse(password, challenge)};
  Reply r;
  if (Error err = RunArgs("/login", args, r); !err.ok()) return loginExchangeError(r, err);
  for (const Sentence& s : r.sentences) {
    if (s.tag == "!done") return Error();
    if (s.tag == "!trap") return base::Errorf("login failed: {}", s.Get("message"));
  }
  return Error::New("login failed: no answer to the challenge response");
}

}  // namespace tarnwick::rosapi
