// The SSH command line of a router: commands run on exec channels, or typed into an interactive
// shell whose prompt the reader learns. Dials go through the process's dial gate and report to it.
//
//   base::Result<drivers::SSHLogin> login = drivers::ReadSSHLogin(auth, target.host);
//   if (!login) return login.error();
//   auto cli = sshcli::Client::Dial(ctx, {.host = target.host, .port = 22, .login = *login});
//   if (!cli) return cli.error();                        // "ssh connect to h:22: <cause>"
//   drivers::CancelWatch watch = drivers::CloseOnCancel(ctx, {(*cli)->Closer()});
//   auto out = (*cli)->Exec(ctx, "vtysh -c 'show version'", &watch);
//   if (!out) return out.error();                        // out->stdout_text, out->exit
//
//   auto sh = (*cli)->OpenShell(ctx, &watch);            // learns the prompt ("r1#")
//   auto text = (*sh)->Run(ctx, "show running-config");  // the output between echo and prompt
//
// Exec runs on a fresh channel of the client's connection; when that fails because the
// connection is gone (not because of the command, the output bound or the context), it dials
// once more and runs the command again on the new connection. A connection dialled after the
// watcher was armed is added to it, so a cancelled context also closes that one.
//
// A Client is used by one task at a time; Closer() may be called from the watcher's thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/drivers/base_driver.h"
#include "agent/internal/drivers/close_on_cancel.h"
#include "agent/internal/drivers/dial_gate.h"
#include "agent/internal/transport/ssh.h"

namespace tarnwick::drivers::sshcli {

struct Options {
  std::string host{};
  int port = 22;
  SSHLogin login{};
  base::Duration dial_timeout = std::chrono::seconds(30);
  // Bound of each of standard output and standard error of one Exec, and of one shell command's
  // output.
  size_t max_output = 32 << 20;
  // The gate dials wait at; nullptr: SharedDialGate().
  DialGate* gate = nullptr;
  // Exec dials once more when the connection went away; off for callers that retry themselves.
  bool exec_retry = true;
};

class Shell;

// The bytes of an interactive shell as the prompt reader sees them: the SSH channel's, or a
// stream in memory for tests.
class ShellStream {
 public:
  virtual ~ShellStream() = default;
  // Up to `n` bytes, at least one; 0 once the far end closed; the context's error when it ends.
  virtual base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) = 0;
  virtual base::Error Write(const base::Context& ctx, std::string_view data) = 0;
  // Ends the sending direction.
  virtual void CloseWrite() = 0;
  // Waits, bounded by `ctx`, for the far end to end the shell; false when it did not.
  virtual bool Wait(const base::Context& ctx) = 0;
  // Ends a shell that is still running.
  virtual void Kill() = 0;
  virtual void Close() = 0;
};

class Client {
 public:
  // Acquires the gate for the host, dials, reports the outcome to the gate.
  [[nodiscard]] static base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs `command` (see the header comment for the one retry). `watch`, when given, receives a
  // connection dialled for the retry. The exit status is in the result, not an error.
  // `max_output`, when not 0, bounds this command's output instead of Options::max_output (an
  // answer known to be large, such as a full routing table).
  [[nodiscard]] base::Result<transport::SSHExecResult> Exec(const base::Context& ctx, std::string_view command,
                                                            CancelWatch* watch = nullptr,
                                                            std::string_view stdin_data = {},
                                                            size_t max_output = 0);

  // Opens an interactive shell with a PTY on the current connection and reads up to its first
  // prompt.
  // On failure `*received`, when given, holds the last bytes read (Shell::LastReceived).
  [[nodiscard]] base::Result<std::unique_ptr<Shell>> OpenShell(const base::Context& ctx,
                                                               const transport::SSHPtyOptions& pty = {},
                                                               std::string* received = nullptr);

  // Shuts the current connection's socket down; safe from any thread, also after the connection
  // was replaced or the client destroyed (then it does nothing).
  CloseFn Closer() const;

  // Ends the connection. Later calls do nothing.
  void Close();

 private:
  explicit Client(Options opts) : opts_(std::move(opts)) {}
  base::Error dial(const base::Context& ctx);

  Options opts_;
  mutable std::mutex mu_;  // guards conn_ against Closer() copies taken on other threads
  std::shared_ptr<transport::SSHClient> conn_;
};

// An interactive shell. The prompt is learned from the first one the router writes: the last
// line of the output then, without trailing blanks, ending in one of "#>$%". Later prompts
// match when the buffered output's last line starts with the learned prompt's name (its text
// before the first of "(:#>$%") and ends in one of "#>$%", so "r1(config)#" matches a learned
// "r1#" and "vyos@vyos#" a learned "vyos@vyos:~$". Lines end at "\n"; a "\r" before it is
// dropped. A pager's "--More--" is answered with a blank, and the output is rendered as a
// terminal shows it (a "\b" or "\r" moves back and later characters overwrite), so the pager's
// erasing of its own prompt leaves nothing behind.
class Shell {
 public:
  // Reads a new shell's first prompt from `stream` (see Client::OpenShell); `keep` is held as
  // long as the shell (the connection of a channel).
  [[nodiscard]] static base::Result<std::unique_ptr<Shell>> Open(const base::Context& ctx,
                                                                 std::unique_ptr<ShellStream> stream, size_t max_output,
                                                                 std::string* received = nullptr,
                                                                 std::shared_ptr<void> keep = nullptr);

  // Sends `command` and a newline, reads until the prompt comes back, and returns the lines in
  // between (the echoed command and the prompt left out), joined by "\n". Errors: the output
  // bound ("shell output exceeds N bytes"), the channel's end ("shell closed before the prompt"),
  // the context's.
  [[nodiscard]] base::Result<std::string> Run(const base::Context& ctx, std::string_view command);
  // As Run for a command after which the prompt may carry another name (a new host name, a
  // configuration restored): any prompt-shaped last line ends the wait and is learned.
  [[nodiscard]] base::Result<std::string> RunRenaming(const base::Context& ctx, std::string_view command);

  // The prompt learned ("r1#").
  const std::string& prompt() const { return prompt_; }

  // The end of what the last wait for a prompt read, for an error text: at most kReceivedShown
  // bytes, beginning at a line's start, or failing that a word's, so that a value is never shown
  // in part.
  std::string LastReceived() const { return received_; }
  static constexpr size_t kReceivedShown = 200;

  // Sends `command` and a newline (a failed write is ignored), ends the sending direction and
  // waits up to `limit` for the shell to end; a shell still running then gets the signal KILL.
  // The channel is closed in every case.
  void Exit(const base::Context& ctx, std::string_view command, base::Duration limit);

  // Closes the channel.
  void Close();

 private:
  Shell(std::unique_ptr<ShellStream> ch, std::shared_ptr<void> keep, size_t max)
      : ch_(std::move(ch)), keep_(std::move(keep)), max_(max) {}
  // Reads until the buffer's last line is a prompt (learning it, or of the learned name; with
  // `after_newline` only once a line end arrived); returns the buffer without that line.
  base::Result<std::string> readToPrompt(const base::Context& ctx, bool learning, bool after_newline);
  // Reads until the shell has been quiet for a moment, learning the last prompt seen.
  base::Result<std::string> settle(const base::Context& ctx);
  void learn(std::string_view prompt_line);
  base::Result<std::string> run(const base::Context& ctx, std::string_view command, bool relearn);

  std::unique_ptr<ShellStream> ch_;
  std::shared_ptr<void> keep_;  // keeps the connection of the channel
  size_t max_;
  std::string received_;
  std::string prompt_;
  std::string name_;  // prompt_ up to the first of "(:#>$%"
  size_t more_from_ = 0;  // where the next "--More--" of the current read is looked for
};

// Whether `line` (without its line end) is a prompt: with `name` empty any line ending in one of
// "#>$%" after trailing blanks are dropped; else one that also starts with `name`.
bool IsPrompt(std::string_view line, std::string_view name);

// The end of `text`: all of it when it has at most `max` bytes, else the last `max` bytes from
// the first line start among them, or failing that the first word start, or else nothing.
std::string_view TailAtBoundary(std::string_view text, size_t max);

}  // namespace tarnwick::drivers::sshcli
