// SSH client: the dial, the connection's waits and its exec, subsystem and shell channels.
#include "agent/internal/transport/ssh.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"
#include "agent/internal/transport/ssh_internal.h"
#include "agent/internal/transport/tcp_dial.h"

namespace tarnwick::transport {
namespace internal {

// call_once makes concurrent first callers wait until ssh_init has returned, so no dial gets past
// this point with libssh half set up.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

Error ClosedError() { return Error::New("ssh connection closed"); }

// A local shutdown or close wins over libssh's own text, because whatever libssh reports after
// that is only a consequence of it. The fallback serves when libssh recorded no message.
Error SessionError(SSHConn& c, std::string_view fallback) {
  if (c.shut.load() || c.closed) return ClosedError();
  const char* e = ssh_get_error(c.session);
  if (e != nullptr && *e != '\0') return Error::New(e);
  return Error::New(std::string(fallback));
}

// Lets libssh process what the socket has ready, through a throwaway event polled with a zero
// timeout, so it does not sleep while the caller holds c.mu. If the event cannot be made or
// joined, nothing is processed and nothing is reported; callers find out by trying their operation
// again.
void Pump(SSHConn& c) {
  ssh_event ev = ssh_event_new();
  if (ev == nullptr) return;
  if (ssh_event_add_session(ev, c.session) == SSH_OK) {
    ssh_event_dopoll(ev, 0);
    ssh_event_remove_session(ev, c.session);
  }
  ssh_event_free(ev);
}

// Waits, with `lock` (on c.mu) held on entry and on return, until the socket is readable (or
// writable when libssh has output pending or `want_write`), another thread made progress on the
// connection, the connection was shut down, or `ctx` ended.
Error WaitIO(SSHConn& c, std::unique_lock<std::mutex>& lock, const Context& ctx, bool want_write) {
  if (c.shut.load() || c.closed) return ClosedError();
  if (ctx.Done()) return ctx.Err();
  short events = POLLIN;
  if (want_write || (ssh_get_poll_flags(c.session) & SSH_WRITE_PENDING) != 0) events |= POLLOUT;
  CancelFD wake(ctx);
  if (wake.fd() < 0) return base::Errorf("eventfd: {}", base::ErrnoText(errno));
  // Registered while the lock is still held, so progress made by another thread right after the
  // unlock finds this descriptor in the list.
  c.waiters.push_back(wake.fd());
  lock.unlock();
  pollfd p[2] = {{c.fd, events, 0}, {wake.fd(), POLLIN, 0}};
  // A signal restarts the poll, and the timeout is worked out afresh from the context each time,
  // so interruptions do not stretch the deadline.
  while (::poll(p, 2, PollTimeout(ctx)) < 0 && errno == EINTR) {
  }
  lock.lock();
  // The entry is searched for by value because other waiters may have come and gone while the lock
  // was free. It must go before `wake` is destroyed, or the list would name a dead descriptor.
  c.waiters.erase(std::find(c.waiters.begin(), c.waiters.end(), wake.fd()));
  if (c.shut.load() || c.closed) return ClosedError();
  if (ctx.Done()) return ctx.Err();
  // Runs for errors and hang-ups too, since poll reports those unasked. The packets taken in may
  // belong to other channels, hence the notification. A wake through the other descriptor skips
  // the pump. Success therefore only means "try again", not that the caller's own data has
  // arrived.
  if (p[0].revents != 0) {
    Pump(c);
    c.NotifyWaiters();
  }
  return Error();
}


}  // namespace internal

using namespace internal;

namespace {

// 1 << 20 is 1,048,576 bytes, the most Dial reads from a private key file.
constexpr size_t kMaxKeyFile = 1 << 20;

// Accepts ASCII letters, digits, '-', '.' and '_', up to 253 characters, with no leading '-' or
// '.'. An IPv6 literal fails here on its colons, which is why Dial tries ParseIP first.
bool ValidHostName(std::string_view h) {
  if (h.empty() || h.size() > 253 || h.front() == '-' || h.front() == '.') return false;
  return std::all_of(h.begin(), h.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == '.' || ch == '_';
  });
}


}  // namespace

// A colon marks an IPv6 literal, whose own colons would run into the port: "::1" with 22 gives
// "[::1]:22", while "db1" gives "db1:22". The host must come without brackets.
std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// ---- SSHClient ----

SSHClient::SSHClient(std::shared_ptr<SSHConn> conn) : conn_(std::move(conn)) {}

SSHClient::~SSHClient() {
  // An explicit Close beforehand makes this one return an error, which is dropped on purpose.
  if (conn_) (void)Close();
}

// `step` is moved on before each phase, so on failure *failed_step names the phase that was under
// way. It carries no meaning after a success.
Result<std::unique_ptr<SSHClient>> SSHClient::Dial(const Context& parent, const SSHDialOptions& o,
                                                   SSHDialStep* failed_step) {
  SSHDialStep ignored;
  SSHDialStep& step = failed_step != nullptr ? *failed_step : ignored;
  step = SSHDialStep::kOptions;
  InitLibrary();

  auto ip = base::ParseIP(o.host);
  if (!ip && !ValidHostName(o.host)) return Fail(base::Errorf("invalid host {}", base::Quote(o.host)));
  if (o.port < 1 || o.port > 65535) return Fail(base::Errorf("invalid port {}", o.port));
  if (o.auth.username.empty()) return Fail(Error::New("no user name given"));
  // The user name reaches libssh as a C string, so a NUL would silently cut it short.
  if (o.auth.username.find('\0') != std::string::npos || o.auth.password.find('\0') != std::string::npos) {
    return Fail(Error::New("user name or password holds a NUL byte"));
  }
  const std::string name = KnownHostsName(o.host, o.port);

  KeyPtr key;
  if (!o.auth.private_key_pem.empty() || !o.auth.private_key_file.empty()) {
    // Key text given inline wins; the file is read only when there is none.
    std::string pem = o.auth.private_key_pem;
    if (pem.empty()) {
      auto text = base::ReadFileLimited(o.auth.private_key_file, kMaxKeyFile);
      if (!text) {
        return Fail(base::Wrap(fmt::format("read private key file {}", base::Quote(o.auth.private_key_file)),
                               text.error()));
      }
      pem = std::move(*text);
    }
    auto k = ImportKey(pem, o.auth.passphrase);
    if (!k) return Fail(base::Wrap("parse private key", k.error()));
    key = std::move(*k);
  }

  step = SSHDialStep::kHandshake;
  // The known-hosts file is examined before any connection is made, so a missing one fails without
  // network traffic, though it is reported as a handshake failure.
  if (o.known_hosts_file.empty()) {
    return Fail(HostKeyFailure(HostKeyProblem::kNoFile,
                               fmt::format("host key verification failed for {}: no known-hosts file configured", name)));
  }
  struct stat st{};
  if (::stat(o.known_hosts_file.c_str(), &st) != 0) {
    // Saved at once, because the formatting below may change errno.
    int e = errno;
    return Fail(HostKeyFailure(HostKeyProblem::kNoFile,
                               fmt::format("host key verification failed for {}: known-hosts file {}: {}", name,
                                           o.known_hosts_file, base::ErrnoText(e))));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(HostKeyFailure(HostKeyProblem::kNoFile,
                               fmt::format("host key verification failed for {}: known-hosts file {} is not a "
                                           "regular file", name, o.known_hosts_file)));
  }

  // One deadline covers the connect, handshake, host key check and login together. With a zero or
  // negative timeout only the parent context limits them.
  auto [ctx, cancel] = o.timeout > base::Duration::zero() ? base::WithTimeout(parent, o.timeout) : base::WithCancel(parent);
  base::ScopedCancel cancel_guard(cancel);

  step = SSHDialStep::kConnect;
  auto fd = DialTCP(ctx, o.host, o.port, ip.has_value());
  if (!fd) return Fail(fd.error());

  step = SSHDialStep::kHandshake;
  auto conn = std::make_shared<SSHConn>();
  conn->fd = *fd;
  conn->session = ssh_new();
  if (conn->session == nullptr) return Fail(Error::New("cannot make an ssh session"));
  ssh_session s = conn->session;

  std::string host_opt = ip && !ip->v4 ? "[" + o.host + "]" : o.host;
  std::string kh = LiteralPath(o.known_hosts_file);
  int port = o.port;
  bool no = false;
  int verbosity = SSH_LOG_NOLOG;
  // Config processing is turned off and the global known-hosts file is pointed at /dev/null, so
  // neither ssh config files nor a system-wide host list can alter what is set here.
  if (ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) != 0 ||
      ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) != 0 ||
      ssh_options_set(s, SSH_OPTIONS_HOST, host_opt.c_str()) != 0 ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) != 0 ||
      ssh_options_set(s, SSH_OPTIONS_USER, o.auth.username.c_str()) != 0 ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, kh.c_str()) != 0 ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != 0) {
    step = SSHDialStep::kOptions;
    return Fail(base::Wrap("ssh options", SessionError(*conn, "rejected")));
  }
  // libssh gets a duplicate of the socket's descriptor, so conn->fd, which WaitIO polls, stays
  // valid even after libssh closes its own.
  conn->lib_fd = ::fcntl(conn->fd, F_DUPFD_CLOEXEC, 0);
  if (conn->lib_fd < 0) return Fail(base::Errorf("dup: {}", base::ErrnoText(errno)));
  socket_t lib_fd = conn->lib_fd;
  if (ssh_options_set(s, SSH_OPTIONS_FD, &lib_fd) != 0) {
    return Fail(base::Wrap("ssh options", SessionError(*conn, "rejected")));
  }
  ssh_set_blocking(s, 0);

  // Declared after `conn`, so an early return releases the mutex before the connection holding it
  // can be destroyed.
  std::unique_lock<std::mutex> lock(conn->mu);
  auto rc = Retry(*conn, lock, ctx, SSH_AGAIN, [&] {
    // The session is non-blocking, so this runs again for as long as it yields SSH_AGAIN.
    // Ownership is checked after each attempt, failed ones included, since libssh may take the
    // descriptor and then fail.
    int r = ssh_connect(s);
    // Once libssh's socket holds the descriptor, libssh closes it.
    if (ssh_get_fd(s) == conn->lib_fd) conn->lib_fd_ours = false;
    return r;
  });
  if (!rc) return Fail(rc.error());
  if (*rc != SSH_OK) return Fail(SessionError(*conn, "handshake failed"));
  // The host key must be accepted before Authenticate runs, or the password could go to an
  // unverified server.
  if (Error err = CheckHostKey(*conn, name, o.known_hosts_file); !err.ok()) return Fail(err);
  if (Error err = Authenticate(*conn, lock, ctx, o.auth, key.get()); !err.ok()) return Fail(err);
  lock.unlock();
  return std::unique_ptr<SSHClient>(new SSHClient(std::move(conn)));
}

// Each round drains both output streams, offers one chunk of input and then sleeps if nothing
// moved, until the channel closes. max_output limits each stream separately, and going over it
// fails the call instead of truncating.
Result<SSHExecResult> SSHClient::Exec(const Context& ctx, std::string_view command, std::string_view stdin_data,
                                      size_t max_output) {
  if (command.find('\0') != std::string_view::npos) return Fail(Error::New("command holds a NUL byte"));
  SSHConn& c = *conn_;
  std::unique_lock<std::mutex> lock(c.mu);
  auto opened = OpenChannel(conn_, lock, ctx);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<SSHChan> chan = std::move(*opened);
  ssh_channel ch = chan->ch;
  // Frees the channel on every way out, outside the lock (the destructor takes it).
  struct Release {
    std::unique_lock<std::mutex>& lock;
    std::unique_ptr<SSHChan>& chan;
    ~Release() {
      if (lock.owns_lock()) lock.unlock();
      chan.reset();
    }
  } release{lock, chan};

  std::string cmd(command);
  if (Error err = ChannelRequest(c, lock, ctx, [&] { return ssh_channel_request_exec(ch, cmd.c_str()); }); !err.ok()) {
    return Fail(base::Wrap("request exec", err));
  }

  SSHExecResult out;
  size_t off = 0;
  bool input_done = false;
  if (stdin_data.empty()) {
    // Without this a command that reads its input to the end would never finish.
    ssh_channel_send_eof(ch);
    input_done = true;
  }
  char buf[kReadChunk];
  for (;;) {
    bool progress = false;
    // Both streams share the channel's receive window, so leaving one unread could stall the
    // command while the other is awaited.
    for (int is_err = 0; is_err < 2; ++is_err) {
      std::string& dst = is_err ? out.stderr_text : out.stdout_text;
      for (;;) {
        int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, is_err);
        if (n == SSH_ERROR) return Fail(base::Wrap("read command output", SessionError(c, "read failed")));
        if (n <= 0) break;
        // Exactly max_output bytes are allowed: with a limit of 10 and 8 held, 2 more pass and 3
        // more fail.
        if (dst.size() + static_cast<size_t>(n) > max_output) {
          ssh_channel_close(ch);
          return Fail(base::Errorf("command {} exceeds {} bytes", is_err ? "error output" : "output", max_output));
        }
        dst.append(buf, static_cast<size_t>(n));
        progress = true;
      }
    }
    if (!input_done) {
      if (ssh_channel_is_closed(ch)) {
        input_done = true;  // the command stopped listening
      } else {
        // At most one chunk per round, so large input cannot keep the output from being read. The
        // write may accept fewer bytes, even none, and `off` advances only by what was taken.
        size_t len = std::min(stdin_data.size() - off, kMaxWriteChunk);
        int w = ssh_channel_write(ch, stdin_data.data() + off, static_cast<uint32_t>(len));
        if (w < 0) {
          // A failed write on a closed channel just ends the input, so the command's output and
          // exit status still count. A broken connection is reported by the check below.
          if (!ssh_channel_is_closed(ch) && !c.Broken()) {
            return Fail(base::Wrap("write command input", SessionError(c, "write failed")));
          }
          input_done = true;
        } else {
          off += static_cast<size_t>(w);
          progress = progress || w > 0;
          if (off == stdin_data.size()) {
            ssh_channel_send_eof(ch);
            input_done = true;
          }
        }
      }
    }
    c.NotifyWaiters();
    if (c.Broken()) return Fail(base::Wrap("read command output", SessionError(c, "connection lost")));
    if (ssh_channel_is_closed(ch)) break;
    // The error-output read may have moved output into its buffer after the output read, and the
    // look into that buffer may itself take in the channel's close: wait only when neither came.
    if (!progress && !StdoutReady(ch, /*eof=*/false) && !ssh_channel_is_closed(ch)) {
      if (Error err = WaitIO(c, lock, ctx); !err.ok()) {
        ssh_channel_close(ch);
        return Fail(err);
      }
    }
  }
  out.exit = ExitOf(*chan);
  return out;
}

Result<std::unique_ptr<SSHChannel>> SSHClient::OpenSubsystem(const Context& ctx, std::string_view name) {
  std::string sub(name);
  if (sub.empty() || sub.find('\0') != std::string::npos) return Fail(Error::New("invalid subsystem name"));
  SSHConn& c = *conn_;
  std::unique_lock<std::mutex> lock(c.mu);
  auto opened = OpenChannel(conn_, lock, ctx);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<SSHChan> chan = std::move(*opened);
  ssh_channel ch = chan->ch;
  Error err = ChannelRequest(c, lock, ctx, [&] { return ssh_channel_request_subsystem(ch, sub.c_str()); });
  // The lock is released before either return, because on failure `chan` is destroyed here and its
  // destructor takes the same mutex.
  lock.unlock();
  if (!err.ok()) return Fail(base::Wrap(fmt::format("request subsystem {}", base::Quote(sub)), err));
  return std::unique_ptr<SSHChannel>(new SSHChannel(std::move(chan)));
}

Result<std::unique_ptr<SSHChannel>> SSHClient::OpenShell(const Context& ctx, const SSHPtyOptions& pty) {
  if (pty.term.empty() || pty.term.find('\0') != std::string::npos) return Fail(Error::New("invalid terminal type"));
  SSHConn& c = *conn_;
  std::unique_lock<std::mutex> lock(c.mu);
  auto opened = OpenChannel(conn_, lock, ctx);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<SSHChan> chan = std::move(*opened);
  ssh_channel ch = chan->ch;
  // The terminal is requested before the shell, so that the shell starts attached to it.
  Error err = ChannelRequest(c, lock, ctx, [&] {
    return ssh_channel_request_pty_size(ch, pty.term.c_str(), pty.cols, pty.rows);
  });
  if (!err.ok()) {
    lock.unlock();
    return Fail(base::Wrap("request pty", err));
  }
  err = ChannelRequest(c, lock, ctx, [&] { return ssh_channel_request_shell(ch); });
  lock.unlock();
  if (!err.ok()) return Fail(base::Wrap("start shell", err));
  return std::unique_ptr<SSHChannel>(new SSHChannel(std::move(chan)));
}

// Does not wait for c.mu, so it can interrupt a connection another thread is using.
void SSHClient::Shutdown() {
  if (conn_) conn_->ShutdownSocket();
}

Error SSHClient::Close() {
  SSHConn& c = *conn_;
  std::lock_guard<std::mutex> g(c.mu);
  if (c.closed) return Error::New("ssh connection already closed");
  c.closed = true;
  // Say goodbye when the socket still works and no channel object would be freed under its owner.
  if (!c.shut.load() && c.live_channels == 0 && !c.lib_fd_ours && ssh_get_fd(c.session) == c.lib_fd) {
    ssh_disconnect(c.session);
    c.lib_fd_ours = true;
  }
  // Comes after the disconnect, whose message still needs a working socket. The waiters woken next
  // find `closed` set and return ClosedError.
  c.ShutdownSocket();
  c.NotifyWaiters();
  return Error();
}

bool SSHClient::IsOpen() const {
  std::lock_guard<std::mutex> g(conn_->mu);
  return !conn_->Broken();
}

}  // namespace tarnwick::transport
