// Inside the SSH client: the connection and channel records and the steps the dial, the
// authentication and the channels share. Only the transport's SSH files include it.
#pragma once

#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent/internal/transport/ssh.h"

namespace tarnwick::transport::internal {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;

inline constexpr size_t kMaxWriteChunk = 1 << 20;
inline constexpr size_t kReadChunk = 32 * 1024;

// One SSH connection. Every libssh call on `session` (and its channels) is made with `mu` held;
// waits for the network happen with it released (WaitIO).
struct SSHConn {
  std::mutex mu;
  ssh_session session = nullptr;
  // Our own descriptor of the socket; libssh works on a duplicate of it. Polled by waiters and
  // shut down by Shutdown(), so it stays valid until this object goes.
  int fd = -1;
  // The duplicate handed to libssh. libssh closes it itself (when the socket fails, or in
  // ssh_free) except after ssh_disconnect, which leaves a descriptor given as an option open.
  int lib_fd = -1;
  bool lib_fd_ours = true;
  std::atomic<bool> shut{false};
  bool closed = false;
  // Channels whose SSHChan still exists: ssh_disconnect frees every channel, so it is only
  // called when there are none.
  int live_channels = 0;
  // Eventfds of the threads waiting in WaitIO, woken whenever another thread let libssh process
  // packets (the data they wait for may have been read off the socket by that thread).
  std::vector<int> waiters;

  ~SSHConn() {
    if (session != nullptr) ssh_free(session);
    if (lib_fd_ours && lib_fd >= 0) ::close(lib_fd);
    if (fd >= 0) ::close(fd);
  }

  void NotifyWaiters() {
    for (int w : waiters) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t r = ::write(w, &one, sizeof one);
    }
  }

  void ShutdownSocket() {
    shut.store(true);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  // The connection can carry nothing more.
  bool Broken() {
    if (shut.load() || closed) return true;
    return ssh_is_connected(session) == 0 || (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
  }
};

// One session channel and what the server told about its end.
struct SSHChan {
  std::shared_ptr<SSHConn> conn;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  int exit_status = -1;
  std::string exit_signal;
  bool local_closed = false;
  std::string stderr_tail;

  ~SSHChan() {
    std::lock_guard<std::mutex> g(conn->mu);
    --conn->live_channels;
    if (ch == nullptr) return;
    ssh_remove_channel_callbacks(ch, &cb);
    ssh_channel_free(ch);
    conn->NotifyWaiters();
  }
};


// libssh's own start-up, once per process.
void InitLibrary();

// "ssh connection closed".
Error ClosedError();
// libssh's last error on the connection (ClosedError once shut down), else `fallback`.
Error SessionError(SSHConn& c, std::string_view fallback);

// Lets libssh read and write whatever the socket has ready, without waiting. Channel reads only
// look at the socket while their own stream is empty and not at its end, so without this the
// packets after an end of file (exit status, close) would sit unread while poll(2) says readable.
void Pump(SSHConn& c);

// Waits, with `lock` (on c.mu) held on entry and on return, until the socket is readable (or
// writable when libssh has output pending or `want_write`), another thread made progress on the
// connection, the connection was shut down, or `ctx` ended.
Error WaitIO(SSHConn& c, std::unique_lock<std::mutex>& lock, const Context& ctx, bool want_write = false);

// Repeats `op` (a non-blocking libssh call) while it returns `again`, waiting between tries.
template <class Op>
Result<int> Retry(SSHConn& c, std::unique_lock<std::mutex>& lock, const Context& ctx, int again, Op&& op) {
  for (;;) {
    int rc = op();
    c.NotifyWaiters();
    if (rc != again) return rc;
    if (Error err = WaitIO(c, lock, ctx); !err.ok()) return Fail(err);
  }
}

// ---- keys, host keys, authentication (ssh_auth.cc) ----

struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

// The private key in `pem` (with `passphrase` when it is encrypted).
Result<KeyPtr> ImportKey(std::string_view pem, std::string_view passphrase);
// The name the host goes by in a known-hosts file: "host" on port 22, else "[host]:port".
std::string KnownHostsName(std::string_view host, int port);
// libssh expands "%x" escapes and a leading "~" in file options: keep the path as given.
std::string LiteralPath(std::string_view path);
// A host-key failure with its HostKeyError payload.
Error HostKeyFailure(HostKeyProblem problem, std::string text);
// Checks the server's key against the known-hosts file (the only one libssh is given).
Error CheckHostKey(SSHConn& c, const std::string& name, const std::string& file);
// Authenticates with the configured methods in order; the error lists what each one met.
Error Authenticate(SSHConn& c, std::unique_lock<std::mutex>& lock, const Context& ctx, const SSHAuth& auth,
                   ssh_key key);

// ---- channels (ssh_channel.cc) ----

// Opens a session channel (c.mu held via `lock`).
Result<std::unique_ptr<SSHChan>> OpenChannel(const std::shared_ptr<SSHConn>& conn, std::unique_lock<std::mutex>& lock,
                                             const Context& ctx);

// Runs a channel request (pty, shell, subsystem, exec) to its answer.
template <class Op>
Error ChannelRequest(SSHConn& c, std::unique_lock<std::mutex>& lock, const Context& ctx, Op&& op) {
  auto rc = Retry(c, lock, ctx, SSH_AGAIN, op);
  if (!rc) return rc.error();
  if (*rc != SSH_OK) return SessionError(c, "refused");
  return Error();
}

// How the channel ended, as the server told.
SSHExit ExitOf(const SSHChan& chan);

// Whether standard output holds data (or, with `eof`, its end) that a read would return at once.
// Every libssh call that reads the socket, a standard-error read too, can move a packet that has
// just arrived into the channel's buffers: look there again before waiting on the socket, where
// nothing more may come.
bool StdoutReady(ssh_channel ch, bool eof);

}  // namespace tarnwick::transport::internal
