/*
 * Turns FRR operations into shell commands run over one SSH connection. Open resolves the login,
 * checks a private key locally and only then dials; the resulting client is shared by the later
 * calls. vtysh, vtyshApply and writePrivateFile each build a command line and pass it to run,
 * which applies the time limit, trims the output and shapes the errors. writePrivateFile needs two
 * runs in order, since the second writes into the folder whose name the first printed.
 */
#include "agent/internal/drivers/frr/transport.h"

#include <cctype>

#include <fmt/format.h>

#include "agent/internal/base/codec.h"
#include "agent/internal/base/text.h"

namespace tarnwick::drivers::frr {
namespace {

constexpr std::string_view kPrivateDirPrefix = "/tmp/tarnwick-frr.";

// A folder name as "mktemp -d /tmp/tarnwick-frr.XXXXXXXXXX" prints it, and nothing else.
bool isPrivateDir(std::string_view dir) {
  // The exact length matters as much as the prefix: 18 characters plus 10 random ones, so a
  // 28-character name passes and a name followed by further output does not.
  if (!dir.starts_with(kPrivateDirPrefix) || dir.size() != kPrivateDirPrefix.size() + 10) return false;
  for (char c : dir.substr(kPrivateDirPrefix.size())) {
    // The cast is needed because std::isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<vtyshRunner>> vtyshRunner::Open(const base::Context& ctx, const Target& target,
                                                             const AuthProfile& auth) {
  const int port = static_cast<int>(target.port == 0 ? 22 : target.port);
  base::Result<SSHLogin> login = ReadSSHLogin(auth, target.host);
  if (!login) return base::Fail(login.error());
  if (!login->private_key.empty()) {
    // A key that cannot be used fails before the gate is asked.
    if (base::Error err = transport::ParsePrivateKey(login->private_key); !err.ok()) {
      return base::Fail(base::Wrap(fmt::format("ssh connect to {}:{}", target.host, port),
                                   base::Wrap("parse private key", err)));
    }
  }
  // The login is moved away here, so the key check has to come before this call.
  auto client = sshcli::Client::Dial(ctx, {.host = target.host, .port = port, .login = std::move(*login)});
  if (!client) return base::Fail(client.error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<vtyshRunner>(new vtyshRunner(std::move(*client)));
}

Outcome<std::string> vtyshRunner::run(const base::Context& ctx, CancelWatch& watch, const std::string& command,
                                      std::string_view input, size_t max_output) {
  auto [limited, cancel] = base::WithTimeout(ctx, kCommandLimit);
  base::Result<transport::SSHExecResult> r = client_->Exec(limited, command, &watch, input, max_output);
  cancel();
  const std::string quoted = base::Quote(command);
  if (!r) {
    // Both the caller's deadline and the 25 s limit can surface as a deadline error. Only when the
    // caller's context is still live is the local limit blamed; otherwise the error takes the
    // general path below.
    if (!ctx.Done() && base::IsDeadlineExceeded(r.error())) {
      return {"", base::Errorf("command {} did not finish within {}", quoted, base::FormatDuration(kCommandLimit))};
    }
    return {"", base::WrapOpaque(fmt::format("command {}: {}\n", quoted, r.error().Message()), r.error())};
  }
  if (base::Error status = r->exit.Err(); !status.ok()) {
    std::string out(base::TrimSpace(r->stdout_text + "\n" + r->stderr_text));
    return {out, base::WrapOpaque(fmt::format("command {}: {}\n{}", quoted, status.Message(), out), status)};
  }
  std::string_view out = base::TrimSpace(r->stdout_text);
  // An unchanged size means nothing was trimmed, so the buffer is moved rather than copied, which
  // matters for very large route dumps. Otherwise `out` is a view into that buffer and must be
  // copied before it goes away.
  if (out.size() == r->stdout_text.size()) return {std::move(r->stdout_text), {}};
  return {std::string(out), {}};
}

Outcome<std::string> vtyshRunner::vtysh(const base::Context& ctx, CancelWatch& watch, std::string_view command,
                                        size_t max_output) {
  return run(ctx, watch, "sudo vtysh -c " + base::ShellQuote(command), {}, max_output);
}

Outcome<std::string> vtyshRunner::vtyshApply(const base::Context& ctx, CancelWatch& watch, std::string_view config) {
  return run(ctx, watch, "sudo vtysh -f /dev/stdin", config);
}

base::Result<std::string> vtyshRunner::writePrivateFile(const base::Context& ctx, CancelWatch& watch,
                                                        std::string_view name, std::string_view content) {
  Outcome<std::string> dir = run(ctx, watch, fmt::format("sudo mktemp -d {}XXXXXXXXXX", kPrivateDirPrefix));
  if (!dir.ok()) return base::Fail(dir.error);
  // The name goes into the next command, run as root, so any other output stops the write here.
  if (!isPrivateDir(dir.value)) return base::Fail(base::Errorf("unexpected mktemp output {}", base::Quote(dir.value)));
  std::string path = dir.value + "/" + std::string(name);
  // The content travels on standard input, which keeps it out of the command text that run quotes
  // in errors. tee runs under sudo because a plain redirect would be opened by the login user, and
  // /dev/null drops the copy tee would send back.
  Outcome<std::string> wrote = run(
      ctx, watch, fmt::format("umask 077; base64 -d | sudo tee {} > /dev/null", base::ShellQuote(path)),
      base::Base64Encode(content));
  if (!wrote.ok()) return base::Fail(wrote.error);
  return path;
}

}  // namespace tarnwick::drivers::frr
